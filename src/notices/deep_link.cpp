#include "notices/deep_link.h"

#include "base/credentials.h"
#include "base/bundle_config.h"
#include "util/log.h"
#include "util/text_utf8.h"

namespace merivane {

namespace {

// URLs reach us as raw text; a URL parser would lower-case the scheme, so do
// the same before the case-sensitive comparison. Nothing when the text is not
// of our scheme.
std::optional<std::string> normalized_deep_link(std::string_view text) {
  std::string url(trim_unicode_space(text));
  std::string_view scheme = kDeepLinkScheme;
  if (url.size() <= scheme.size() || url[scheme.size()] != ':') return std::nullopt;
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return std::nullopt;
    url[i] = c;
  }
  return url;
}

}  // namespace

bool is_deep_link_url(std::string_view text) { return normalized_deep_link(text).has_value(); }

std::optional<std::string> extract_deep_link_token(std::string_view url) {
  std::string_view rest = trim_unicode_space(url);
  std::string prefix = std::string(kDeepLinkScheme) + "://";
  if (!rest.starts_with(prefix)) return std::nullopt;
  rest.remove_prefix(prefix.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.starts_with("token")) rest.remove_prefix(5);
  while (rest.starts_with('/') || rest.starts_with('?')) rest.remove_prefix(1);
  if (rest.starts_with("value=")) rest.remove_prefix(6);
  rest = trim_unicode_space(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

void handle_deep_link_token(const DeepLinkIntake& intake, const std::string& token) {
  // The same refusals as a typed token; the page would refuse it on save
  // anyway, so it is not shown at all. The token itself is never printed.
  if (auto accepted = accept_token(token); !accepted) {
    diag("deep-link token ignored: " + accepted.error().text);
    return;
  }
  SetupWindow& window = intake.setup_window;
  bool setup_done = !setup_needed(intake.paths.data_dir);
  if (!window.present()) {
    if (setup_done) diag("deep-link token dropped: the setup window is missing");
    return;
  }
  window.bring_forward();
  if (!setup_done) {
    // The practice form takes the code; it is stored when the form is saved.
    // At a cold start the page is still loading; the shell holds the event
    // until the page listens.
    window.emit("deep-link-token", Json(token));
    return;
  }
  // Any web page can fire a merivane: link, so a link must not replace the
  // practice's credential unseen: the access-code screen shows the token and
  // stores it only when the user saves it (save_api_key).
  diag("deep-link token received; waiting for the user to confirm it");
  intake.flags.setup_window_wanted = true;
  window.emit("show-api-key-form", Json{{"setup_complete", true}, {"token", token}});
}

void handle_deep_link_urls(const DeepLinkIntake& intake, const std::vector<std::string>& urls) {
  for (const auto& text : urls) {
    auto url = normalized_deep_link(text);
    if (!url) continue;
    if (auto token = extract_deep_link_token(*url)) handle_deep_link_token(intake, *token);
  }
}

}  // namespace merivane
