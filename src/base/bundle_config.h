#pragma once
// The application's identity and its one declared window.
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace merivane {

inline constexpr const char* kProductName = "Merivane";
inline constexpr const char* kSetupLabel = "setup";
inline constexpr const char* kPreferencesLabel = "preferences";
inline constexpr const char* kDeepLinkScheme = "merivane";
// The dashboard server's one origin and host: pages, the filter and the
// session cookie know it by its address, never by a name.
inline constexpr std::string_view kDashboardOrigin = "http://127.0.0.1:9222";
inline constexpr const char* kDashboardHost = "127.0.0.1";

const char* app_version();
const char* bundle_id();

// Who the application is, for the shell's backend: names, the id, and the
// windows whose pages get the command bridge (the setup window, the
// Preferences window and the dashboard windows).
AppIdentity app_identity();

// The hosts the build lists as the practice's own (lower case, each once):
// links to them leave the dashboard without a question.
std::vector<std::string> practice_hosts();

// The setup window as declared: hidden until start-up decides to show it.
WindowOptions setup_window_options();
// The Preferences window, made when it is first asked for.
WindowOptions preferences_window_options();

// The dashboard windows' process group: the practice's pages are one site.
inline constexpr const char* kDashboardProcessGroup = "practice";
// The setup window's own process group, so that its web process can be
// started before the window's page may load.
inline constexpr const char* kSetupProcessGroup = "setup";

// True for "main" and labels beginning "main-".
bool is_dashboard_label(std::string_view label);

}  // namespace merivane
