/*
 * Carries window sizes and states into the last_route text and back out. Saving parses the
 * serialized routes, adds the array and dumps the object again; reading takes the routes from
 * parse_last_route and the array from a second parse, pairing them by position. The restore step
 * then filters both together, so index i of its result belongs to the i-th route kept.
 */
#include "dashboard/window_geometry.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "dashboard/routes.h"

namespace merivane {

namespace {

using Json = nlohmann::json;

constexpr int kMinSide = 100;
constexpr int kMaxSide = 100000;

// Parsing runs with exceptions off, so malformed text yields nullopt instead of a throw.
std::optional<Json> object_of(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// The range is checked as long long before narrowing to int, so an oversized number is rejected
// rather than truncated. A fractional value such as 1280.0 is not an integer here and counts as
// missing.
std::optional<int> side(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
  auto v = it->get<long long>();
  if (v < kMinSide || v > kMaxSide) return std::nullopt;
  return static_cast<int>(v);
}

// An absent or non-boolean flag reads as false and does not cost the entry its size.
bool flag(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

std::optional<WindowGeometry> geometry_of(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto width = side(entry, "width");
  auto height = side(entry, "height");
  if (!width || !height) return std::nullopt;
  return WindowGeometry{*width, *height, flag(entry, "maximized"), flag(entry, "fullscreen")};
}

}  // namespace

std::string with_window_geometry(std::string_view last_route, const SavedGeometry& per_route) {
  // Nothing known adds nothing: the file stays as it always was.
  bool any = std::any_of(per_route.begin(), per_route.end(), [](const auto& g) { return g.has_value(); });
  auto j = any ? object_of(last_route) : std::nullopt;
  if (!j) return std::string(last_route);
  Json windows = Json::array();
  for (const auto& g : per_route) {
    // An unknown window still takes its place as null; leaving it out would shift later entries
    // onto the wrong routes.
    if (!g) {
      windows.push_back(nullptr);
      continue;
    }
    Json entry = Json::object();
    entry["width"] = g->width;
    entry["height"] = g->height;
    entry["maximized"] = g->maximized;
    entry["fullscreen"] = g->fullscreen;
    windows.push_back(std::move(entry));
  }
  (*j)["windows"] = std::move(windows);
  return j->dump(-1, ' ', false, Json::error_handler_t::replace);
}

SavedGeometry parse_window_geometry(std::string_view last_route) {
  size_t routes = parse_last_route(last_route).routes.size();
  SavedGeometry out(routes);
  std::string_view t = last_route;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r'))
    t.remove_prefix(1);
  if (!t.starts_with("{")) return out;
  auto j = object_of(t);
  if (!j) return out;
  auto it = j->find("windows");
  auto routes_it = j->find("routes");
  if (it == j->end() || !it->is_array() || routes_it == j->end() || !routes_it->is_array()) return out;
  // Entries follow the elements of "routes"; its string elements are the
  // routes read.
  const Json& all_routes = *routes_it;
  size_t at = 0;
  // i walks the raw array and at the string routes: with routes ["/a", 5, "/b"], entry 0 goes to
  // out[0], entry 1 is skipped and entry 2 goes to out[1].
  for (size_t i = 0; i < all_routes.size() && at < routes; ++i) {
    if (!all_routes[i].is_string()) continue;
    if (i < it->size()) out[at] = geometry_of((*it)[i]);
    ++at;
  }
  return out;
}

SavedGeometry geometry_to_restore(std::string_view last_route) {
  SavedRoutes saved = parse_last_route(last_route);
  SavedGeometry geometry = parse_window_geometry(last_route);
  SavedGeometry out;
  // The limit counts kept routes, not those examined, so a dropped route uses up no place.
  for (size_t i = 0; i < saved.routes.size() && out.size() < kMaxRestoredWindows; ++i)
    if (is_safe_route(saved.routes[i])) out.push_back(i < geometry.size() ? geometry[i] : std::nullopt);
  if (out.empty()) out.push_back(std::nullopt);
  return out;
}

void apply_geometry(WindowOptions& options, const WindowGeometry& geometry) {
  options.width = geometry.width;
  options.height = geometry.height;
  options.maximized = geometry.maximized;
  options.fullscreen = geometry.fullscreen;
}

}  // namespace merivane
