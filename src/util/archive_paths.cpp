/*
 * Judges archive member names and link targets purely as text, one path component at a time.
 */
#include "util/archive_paths.h"

#include <vector>

namespace merivane {

namespace {

// Drops empty and "." components, so "a//./b/" gives "a" and "b". The views point into `path`.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

}  // namespace

Result<std::string> safe_archive_path(std::string_view name) {
  if (name.starts_with('/')) return fail("absolute path");
  std::string out;
  for (auto part : components(name)) {
    // Matches the whole component: "a/../b" is refused, "a..b" passes.
    if (part == "..") return fail("parent reference");
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

bool link_stays_inside(std::string_view entry, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  // A link right at the top (or the top-level directory itself as a link)
  // has nowhere inside to point.
  if (components(entry).size() < 2) return false;
  for (auto part : components(target))
    if (part == "..") return false;
  // A target such as "." names no component and is refused.
  return !components(target).empty();
}

}  // namespace merivane
