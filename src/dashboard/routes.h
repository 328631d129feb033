#pragma once
// Dashboard addresses, their routes and the saved form of the open dashboard
// windows. Pure text functions: no I/O, no locks, any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace merivane {

// The dashboard's base address. No trailing slash, so its route is "/".
inline constexpr std::string_view kDashboardBase = "http://127.0.0.1:9222";
inline constexpr std::string_view kHelpAddress = "http://127.0.0.1:9222/help";
inline constexpr std::string_view kDefaultRoute = "/workshop";
inline constexpr size_t kMaxRestoredWindows = 20;
inline constexpr size_t kMaxRouteBytes = 2048;

// The route of a dashboard address (scheme "http", host 127.0.0.1, port 9222
// given explicitly): the path, then "?" and the query when there is one, then
// "#" and the fragment when there is one. The workshop page's route is
// "/workshop" alone, whatever query or fragment it was opened with. Any other
// address has no route. Characters a browser would percent-encode are encoded,
// so a route is always printable ASCII.
std::optional<std::string> route_of(std::string_view address);

inline bool is_dashboard_address(std::string_view address) { return route_of(address).has_value(); }

// The test applied to routes read back from disk: a non-empty path on the
// dashboard that cannot be read as another host or scheme, at most 2048 bytes.
bool is_safe_route(std::string_view route);

// "main" for the first dashboard window, then "main-1", "main-2", ...
std::string dashboard_label(uint64_t n);

// The open dashboard windows, in creation order, and the focused label.
struct WindowRoutes {
  std::vector<std::pair<std::string, std::string>> entries;  // (label, route)
  std::optional<std::string> focused;
};

// The routes to save and the position of the focused entry (0 when nothing,
// or nothing known, is focused).
struct SavedRoutes {
  std::vector<std::string> routes;
  size_t focused = 0;
  // The page zoom every dashboard window shares (1.0: the pages' own size).
  double zoom = 1.0;

  bool operator==(const SavedRoutes&) const = default;
};

SavedRoutes saved_form(const WindowRoutes& routes);

// `last_route` as written: {"focused":N,"routes":[...],"zoom":Z}, keys
// sorted; "zoom" only when it is not 1. Files without it read as zoom 1.
std::string serialize_last_route(const SavedRoutes& saved);

// `last_route` as read, before any route is checked. The text is trimmed;
// empty text gives one empty route; text beginning with "{" is the JSON form
// (string elements of `routes` in order, `focused` when it is a non-negative
// integer, else 0; an unparsable object gives no routes); any other text is
// one route.
SavedRoutes parse_last_route(std::string_view text);

// The windows a restore opens for the given `last_route` text: the safe routes,
// at most 20, the default route when none is left, and `focused` clamped to the
// last of them.
SavedRoutes routes_to_restore(std::string_view text);

}  // namespace merivane
