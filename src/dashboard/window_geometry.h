#pragma once
// The size and state of each dashboard window, kept in `last_route` beside
// its route: a "windows" array, one entry per route, each
// {"fullscreen":b,"height":n,"maximized":b,"width":n} or null when not known.
// Files written before it are read as "nothing known". Pure text functions:
// no I/O, any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace merivane {

using SavedGeometry = std::vector<std::optional<WindowGeometry>>;

// `last_route` text (as serialize_last_route wrote it) with the "windows"
// member set from `per_route`, in route order. Text that is not a JSON
// object, or a `per_route` with nothing known, comes back as it was.
std::string with_window_geometry(std::string_view last_route, const SavedGeometry& per_route);

// The geometry saved for each route of `last_route` as written (before any
// route is checked); an entry that is missing or malformed, or a size
// outside 100..100000, is nothing.
SavedGeometry parse_window_geometry(std::string_view last_route);

// The geometry of each window a restore opens (routes_to_restore): the same
// routes dropped, the same limit; nothing for the default route that stands
// in for none.
SavedGeometry geometry_to_restore(std::string_view last_route);

// Makes a window open at `geometry`'s size and state.
void apply_geometry(WindowOptions& options, const WindowGeometry& geometry);

}  // namespace merivane
