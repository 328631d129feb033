#include "platform/page_origins.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "platform/permissions.h"
#include "util/text_utf8.h"

namespace merivane {

namespace {

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return {};
}

// A host as it may stand in an origin: a name or an IPv4 address (letters,
// digits, '-', '.'), or an IPv6 address in brackets. Anything else (percent
// escapes, spaces, a backslash) is not read as a host at all, so it never
// matches an allowed origin by accident.
bool plain_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[')
    return host.size() > 2 && host.back() == ']' &&
           std::all_of(host.begin() + 1, host.end() - 1,
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; });
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
  });
}

struct Parsed {
  std::string origin;
  std::string_view rest;  // from the first '/', '?' or '#' after the host on
};

std::optional<Parsed> parse_web_address(std::string_view address) {
  size_t colon = address.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme = lower_ascii(address.substr(0, colon));
  if (default_port(scheme).empty()) return std::nullopt;
  std::string_view rest = address.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#\\");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  size_t port_sep = authority.rfind(':');
  if (port_sep != std::string_view::npos && authority.find(']', port_sep) == std::string_view::npos) {
    host = authority.substr(0, port_sep);
    port = authority.substr(port_sep + 1);
  }
  if (!plain_host(host)) return std::nullopt;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) return std::nullopt;
  std::string origin = scheme + "://" + lower_ascii(host);
  if (!port.empty() && port != default_port(scheme)) origin += ":" + std::string(port);
  return Parsed{std::move(origin), tail};
}

// The same server reached by a web socket: ws and wss count as http and https.
std::string as_http(std::string origin) {
  if (origin.starts_with("ws://")) return "http://" + origin.substr(5);
  if (origin.starts_with("wss://")) return "https://" + origin.substr(6);
  return origin;
}

// A content-blocker url-filter for addresses that begin with `prefix`
// exactly (its regular-expression characters escaped).
std::string prefix_filter(std::string_view prefix) {
  std::string out = "^";
  for (char c : prefix) {
    if (std::string_view(".*+?()[]{}^$\\|").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<std::string> web_origin(std::string_view address) {
  auto parsed = parse_web_address(address);
  if (!parsed) return std::nullopt;
  return std::move(parsed->origin);
}

std::optional<std::string> parse_origin(std::string_view text) {
  auto parsed = parse_web_address(text);
  if (!parsed || !(parsed->rest.empty() || parsed->rest == "/")) return std::nullopt;
  // The text itself must read as an origin: no user name, nothing odd.
  std::string_view bare = text.ends_with("/") ? text.substr(0, text.size() - 1) : text;
  if (bare.find('@') != std::string_view::npos) return std::nullopt;
  return std::move(parsed->origin);
}

std::vector<std::string> parse_origin_list(std::string_view text, std::vector<std::string>* rejected) {
  std::vector<std::string> out;
  size_t i = 0;
  auto is_sep = [](char c) { return c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < text.size()) {
    while (i < text.size() && is_sep(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_sep(text[i])) ++i;
    if (start == i) continue;
    std::string_view entry = text.substr(start, i - start);
    if (auto origin = parse_origin(entry)) {
      if (std::find(out.begin(), out.end(), *origin) == out.end()) out.push_back(std::move(*origin));
    } else if (rejected) {
      rejected->emplace_back(entry);
    }
  }
  return out;
}

bool page_may_reach(std::string_view address, const std::vector<std::string>& origins) {
  if (is_app_uri(address)) return true;
  auto origin = web_origin(address);
  if (!origin) return false;
  std::string wanted = as_http(std::move(*origin));
  return std::any_of(origins.begin(), origins.end(), [&](const std::string& o) { return as_http(o) == wanted; });
}

bool is_local_document(std::string_view address) {
  std::string scheme = lower_ascii(address.substr(0, std::min(address.find(':'), address.size())));
  return address.find(':') != std::string_view::npos && (scheme == "about" || scheme == "data" || scheme == "blob");
}

std::string content_blocker_rules(const std::vector<std::string>& origins) {
  using Json = nlohmann::json;
  Json rules = Json::array();
  auto add = [&rules](std::string filter, const char* action) {
    rules.push_back({{"trigger", {{"url-filter", std::move(filter)}, {"url-filter-is-case-sensitive", true}}},
                     {"action", {{"type", action}}}});
  };
  // Everything is stopped first; the rules after it let through, in the
  // canonical form WebKit matches (scheme and host in lower case, the
  // default port left out, a path that begins with "/").
  add(".*", "block");
  add(prefix_filter(app_origin() + "/"), "ignore-previous-rules");
  // Documents the web view makes itself cost no request to anyone.
  for (const char* local : {"about:", "data:", "blob:"}) add(prefix_filter(local), "ignore-previous-rules");
  std::vector<std::string> allowed;
  for (const auto& o : origins) {
    auto origin = parse_origin(o);
    if (!origin) continue;
    std::string http = as_http(*origin);
    std::string socket = http.starts_with("https://") ? "wss://" + http.substr(8) : "ws://" + http.substr(7);
    for (auto& each : {http, socket})
      if (std::find(allowed.begin(), allowed.end(), each) == allowed.end()) allowed.push_back(each);
  }
  for (const auto& origin : allowed) add(prefix_filter(origin + "/"), "ignore-previous-rules");
  return rules.dump();
}

}  // namespace merivane
