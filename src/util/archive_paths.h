#pragma once
// The rules an archive's member names and links must follow to stay inside
// the folder they are unpacked into: the update's archives and the practice
// data's backups alike. No I/O.
#include <string>
#include <string_view>

#include "util/result.h"

namespace merivane {

// An archive member name made relative and clean ("./a//b" -> "a/b"; "" for
// the root itself). Absolute names and ".." components are refused. No I/O.
[[nodiscard]] Result<std::string> safe_archive_path(std::string_view name);

// True when a symbolic link stored at `entry` (a clean relative path) with
// the given target stays inside the top-level directory that holds it.
// Judging ".." by a target's text alone is unsound once links chain (one
// link can make another's ".." climb further), so a target may only
// descend: absolute targets and any ".." are refused. No I/O.
bool link_stays_inside(std::string_view entry, std::string_view target);

}  // namespace merivane
