#pragma once
// File helpers shared by every part that reads or writes in the data directory.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "util/result.h"

namespace merivane {

namespace fs = std::filesystem;

// Reads a whole file. The error text is the system's text only; callers add
// what they were reading ("Could not read config.yaml: " + error).
[[nodiscard]] Result<std::string> read_file(const fs::path& path);

// The same, except that a file that is not there reads as empty. A file that
// exists but cannot be read is an error, never "empty": a writer that went on
// would replace the user's content with its own.
[[nodiscard]] Result<std::string> read_file_or_empty(const fs::path& path);

enum class FileMode : mode_t { Normal = 0644, Private = 0600 };

// Mode of the replaced file: Keep leaves an existing file's permission bits
// as they were (a new file gets `mode` as the umask allows); Set gives the
// file exactly `mode` whatever was there.
enum class ExistingMode { Keep, Set };
// Replace: a link at the path is replaced by the file. UpdateTarget: the
// file a link (chain) points at is replaced and the link stays, as a
// dotfiles checkout expects.
enum class Links { Replace, UpdateTarget };

struct WriteOptions {
  mode_t mode = 0644;
  ExistingMode existing = ExistingMode::Keep;
  Links links = Links::Replace;
  // Asked once the new content is complete and flushed, just before it
  // replaces the file. False abandons the write with kChangedMeanwhile and
  // the code EAGAIN, so a caller can read again and merge instead of
  // overwriting another program's change.
  std::function<bool()> unchanged;
};

inline constexpr std::string_view kChangedMeanwhile = "the file was changed by another program meanwhile";

// Replaces `path` with `data` in one step: writes a temporary file created
// exclusively (never through a link) in the same directory, flushes it, sets
// its mode, then renames it over the target, so a crash or a full disk never
// leaves a half-written file, and removes the temporary file when any step
// fails. The error text is the system's text only. Every file the
// application replaces goes through here.
[[nodiscard]] Status atomic_write(const fs::path& path, std::string_view data, const WriteOptions& options);

// Normal: 0644 for a new file, an existing one keeps its mode. Private: 0600
// always, and the file never exists with wider permissions.
[[nodiscard]] Status atomic_write(const fs::path& path, std::string_view data,
                                  FileMode mode = FileMode::Normal);

// Whether make_private_folder also narrows what a folder made wider before
// holds: WebKit's files follow the process's umask, the practice data's are
// the back end's to decide.
enum class FolderContents { Keep, MakePrivate };

// Makes `dir` (missing parents as the umask allows) for the user alone:
// 0700, also when it exists with a wider mode. With MakePrivate, a folder
// that was wider has group and others' permissions taken from everything
// in it too (links are not followed). Only a folder of the user's own is
// changed, through the descriptor that was checked.
[[nodiscard]] Status make_private_folder(const fs::path& dir, FolderContents contents = FolderContents::Keep);

// True when the path names something whose metadata can be read (links
// followed); any failure counts as absent.
[[nodiscard]] bool file_exists(const fs::path& path);

// Flushes a file or a folder (not through a link) to disk: fsync().
[[nodiscard]] Status flush_to_disk(const fs::path& path, bool directory = false);

}  // namespace merivane
