#include "dashboard/routes.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "util/text_utf8.h"

namespace merivane {

namespace {

using Json = nlohmann::json;

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

// Browsers ignore leading and trailing spaces and controls in an address and
// drop tabs and line breaks anywhere in it; a route must not differ from the
// one the web view reports for the same page because of them.
std::string strip_address(std::string_view in) {
  size_t b = 0, e = in.size();
  while (b < e && is_c0_or_space(static_cast<unsigned char>(in[b]))) ++b;
  while (e > b && is_c0_or_space(static_cast<unsigned char>(in[e - 1]))) --e;
  std::string out;
  out.reserve(e - b);
  for (size_t i = b; i < e; ++i)
    if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') out.push_back(in[i]);
  return out;
}

// Percent-encodes controls, space, non-ASCII bytes and the characters in
// `extra`, as a browser does for the part of an address they appear in. This
// keeps every route printable ASCII, which the saved JSON form relies on.
std::string percent_encode(std::string_view s, std::string_view extra) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x21 || c >= 0x7f || extra.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The port text is given and names 9222 (leading zeros allowed, as browsers
// read them).
bool is_dashboard_port(std::string_view port) {
  if (port.empty()) return false;
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  return value == 9222;
}

std::string trim_ascii_space(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// The shared page zoom in the saved form: left out at the pages' own size, so
// files stay as they were for everyone who never zooms.
void put_zoom(Json& j, double zoom) {
  if (std::abs(zoom - 1.0) > 1e-9 && std::isfinite(zoom)) j["zoom"] = zoom;
}

// A zoom that is missing or not a positive number reads as the pages' own
// size; the caller makes a usable level of the rest.
double read_zoom(const Json& j) {
  auto it = j.find("zoom");
  if (it == j.end() || !it->is_number()) return 1.0;
  double zoom = it->get<double>();
  return std::isfinite(zoom) && zoom > 0 ? zoom : 1.0;
}

}  // namespace

std::optional<std::string> route_of(std::string_view input) {
  std::string a = strip_address(input);
  size_t colon = a.find(':');
  if (colon == std::string::npos || lower_ascii(std::string_view(a).substr(0, colon)) != "http") return std::nullopt;
  std::string_view rest = std::string_view(a).substr(colon + 1);

  // For web addresses any run of slashes or backslashes introduces the host.
  size_t p = 0;
  while (p < rest.size() && (rest[p] == '/' || rest[p] == '\\')) ++p;
  rest.remove_prefix(p);
  size_t auth_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);

  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  size_t port_sep = authority.find(':');
  if (port_sep == std::string_view::npos) return std::nullopt;  // the port must be explicit
  if (authority.substr(0, port_sep) != "127.0.0.1") return std::nullopt;
  if (!is_dashboard_port(authority.substr(port_sep + 1))) return std::nullopt;

  std::optional<std::string_view> fragment, query;
  if (size_t hash = tail.find('#'); hash != std::string_view::npos) {
    fragment = tail.substr(hash + 1);
    tail = tail.substr(0, hash);
  }
  if (size_t q = tail.find('?'); q != std::string_view::npos) {
    query = tail.substr(q + 1);
    tail = tail.substr(0, q);
  }
  std::string path(tail);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty()) path = "/";
  path = percent_encode(path, "\"<>`{}");

  // The workshop page's query and fragment are one-off state (a search, a
  // selected item); reopening it later must show the page itself.
  if (path == kDefaultRoute) return path;

  std::string route = std::move(path);
  if (query) route += "?" + percent_encode(*query, "\"#<>'");
  if (fragment) route += "#" + percent_encode(*fragment, "\"<>`");
  return route;
}

bool is_safe_route(std::string_view route) {
  return !route.empty() && route.front() == '/' && !route.starts_with("//") &&
         route.find("://") == std::string_view::npos && route.size() <= kMaxRouteBytes;
}

std::string dashboard_label(uint64_t n) { return n == 0 ? std::string("main") : "main-" + std::to_string(n); }

SavedRoutes saved_form(const WindowRoutes& routes) {
  SavedRoutes out;
  bool found = false;
  for (const auto& [label, route] : routes.entries) {
    if (!found && routes.focused && label == *routes.focused) {
      out.focused = out.routes.size();
      found = true;
    }
    out.routes.push_back(route);
  }
  return out;
}

std::string serialize_last_route(const SavedRoutes& saved) {
  Json j = Json::object();
  j["focused"] = saved.focused;
  j["routes"] = saved.routes;
  put_zoom(j, saved.zoom);
  // Routes are ASCII by construction; replacing stray bytes keeps a route
  // that somehow is not UTF-8 from aborting the save.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

SavedRoutes parse_last_route(std::string_view text) {
  std::string t = trim_ascii_space(text);
  SavedRoutes out;
  if (t.empty()) {
    out.routes.emplace_back();
    return out;
  }
  if (!t.starts_with('{')) {
    out.routes.push_back(std::move(t));
    return out;
  }
  Json j = Json::parse(t, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return out;
  out.zoom = read_zoom(j);
  if (auto it = j.find("routes"); it != j.end() && it->is_array())
    for (const auto& r : *it)
      if (r.is_string()) out.routes.push_back(r.get<std::string>());
  if (auto it = j.find("focused"); it != j.end()) {
    if (it->is_number_unsigned()) {
      out.focused = static_cast<size_t>(std::min<uint64_t>(it->get<uint64_t>(), SIZE_MAX));
    } else if (it->is_number_integer() && it->get<int64_t>() >= 0) {
      out.focused = static_cast<size_t>(it->get<int64_t>());
    }
  }
  return out;
}

SavedRoutes routes_to_restore(std::string_view text) {
  SavedRoutes parsed = parse_last_route(text);
  SavedRoutes out;
  out.focused = parsed.focused;
  out.zoom = parsed.zoom;
  for (auto& r : parsed.routes)
    if (is_safe_route(r)) out.routes.push_back(std::move(r));
  if (out.routes.empty()) return SavedRoutes{{std::string(kDefaultRoute)}, 0, out.zoom};
  if (out.routes.size() > kMaxRestoredWindows) out.routes.resize(kMaxRestoredWindows);
  out.focused = std::min(out.focused, out.routes.size() - 1);
  return out;
}

}  // namespace merivane
