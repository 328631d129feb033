#include "base/bundle_config.h"

#include <algorithm>

#include "platform/page_origins.h"
#include "base/build_config.h"

namespace merivane {

const char* app_version() { return build::kVersion; }
const char* bundle_id() { return build::kBundleId; }

WindowOptions setup_window_options() {
  WindowOptions w;
  w.label = kSetupLabel;
  w.app_page = "index.html";
  w.title = "Merivane — Setup";
  w.width = 480;
  w.height = 720;
  // The Claude Code wizard's steps are laid out for a wider, shorter window;
  // the page names that screen in its title ("Merivane — Claude Code").
  w.screen_sizes = {{"Merivane — Claude Code", 560, 640}};
  w.visible = Visible::No;
  // A normal start never shows it; its page loads when it is shown or sent
  // something (a deep link, the tray's access-code item, a server error).
  w.load_when_needed = true;
  w.process_group = kSetupProcessGroup;
  return w;
}

WindowOptions preferences_window_options() {
  WindowOptions w;
  w.label = kPreferencesLabel;
  w.app_page = "preferences.html";
  w.title = "Merivane — Preferences";
  w.width = 560;
  w.height = 640;
  w.min_width = 420;
  w.min_height = 360;
  return w;
}

AppIdentity app_identity() {
  AppIdentity id;
  id.name = kProductName;
  id.version = app_version();
  id.id = bundle_id();
  id.program = "merivane";
  id.desktop_entry = "merivane";
  id.bridge_labels = {kSetupLabel, kPreferencesLabel, "main"};
  // The lock's pages ask for the passphrase through the bridge.
  id.bridge_label_prefixes = {"main-", Shell::kLockPagePrefix};
  // The dashboard server by its address only: "localhost" may resolve to
  // ::1 first, where another account can listen on the same port. Nothing
  // else unless the build names a back end's extra origins.
  id.page_origins = {std::string(kDashboardOrigin)};
  for (auto& origin : parse_origin_list(build::kExtraOrigins))
    if (std::find(id.page_origins.begin(), id.page_origins.end(), origin) == id.page_origins.end())
      id.page_origins.push_back(std::move(origin));
  return id;
}

std::vector<std::string> practice_hosts() {
  std::vector<std::string> out;
  std::string_view text = build::kPracticeHosts;
  while (!text.empty()) {
    size_t end = text.find_first_of("; \t\n");
    std::string host(text.substr(0, end));
    for (char& c : host)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!host.empty() && std::find(out.begin(), out.end(), host) == out.end()) out.push_back(std::move(host));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

bool is_dashboard_label(std::string_view label) { return label == "main" || label.starts_with("main-"); }

}  // namespace merivane
