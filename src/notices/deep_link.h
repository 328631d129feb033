#pragma once
// Access tokens that arrive by merivane: deep link.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/services.h"

namespace merivane {

// The token a merivane:// URL carries, or nothing. Accepted shapes, after
// trimming: "merivane://" then any slashes, an optional "token", any run of
// "/" and "?", an optional "value=", and the token (trimmed, not
// percent-decoded, "&..." included).
std::optional<std::string> extract_deep_link_token(std::string_view url);

// True when the text is a URL of our scheme (in any letter case), as launch
// arguments carry deep links among other arguments.
bool is_deep_link_url(std::string_view text);

// Before setup is complete the token goes to the setup page's practice form;
// afterwards the setup window shows the access-code screen filled with it,
// and nothing is stored until the user saves it there. Main thread.
//
// What intake uses: the directories (whether setup is done is read from
// the data directory at each link), the setup window the token goes to,
// and the flag that keeps that window up once the user is asked.
struct DeepLinkIntake {
  const AppPaths& paths;
  SetupWindow& setup_window;
  AppFlags& flags;
};
void handle_deep_link_token(const DeepLinkIntake& intake, const std::string& token);

// Hands every merivane: URL among `urls` (launch arguments or URLs forwarded
// by a second launch), in order, to deep-link intake; other texts are
// ignored. Main thread.
void handle_deep_link_urls(const DeepLinkIntake& intake, const std::vector<std::string>& urls);

}  // namespace merivane
