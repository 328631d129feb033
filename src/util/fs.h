#pragma once
// File helpers shared by every part that reads or writes in the data directory.
#include <filesystem>
#include <string>
#include <sys/types.h>

#include "util/result.h"

namespace merivane {

namespace fs = std::filesystem;

// Reads a whole file. The error text is the system's text only; callers add
// what they were reading ("Could not read config.yaml: " + error).
[[nodiscard]] Result<std::string> read_file(const fs::path& path);

enum class FileMode : mode_t { Normal = 0644, Private = 0600 };

// Replaces `path` with `data` in one step: writes a temporary file in the same
// directory, flushes it, then renames it over the target, so a crash or a full
// disk never leaves a half-written file. With FileMode::Private the file is
// created 0600 and never exists with wider permissions. The error text is the
// system's text only.
[[nodiscard]] Status atomic_write(const fs::path& path, std::string_view data,
                                  FileMode mode = FileMode::Normal);

// True when the path names something whose metadata can be read (links
// followed); any failure counts as absent.
[[nodiscard]] bool file_exists(const fs::path& path);

}  // namespace merivane
