#pragma once
// Installing a verified update archive: a gzip tar holding one top-level
// directory, the new install, which replaces the running install directory
// in one rename.
//
// Linux layout: the application lives in its own directory, the install
// directory, normally `<dir>/bin/merivane` with `<dir>/share/merivane/...`
// beside it (the executable's prefix). The archive's top-level directory is
// the new `<dir>`; it must hold the running executable's relative path.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace merivane {

namespace fs = std::filesystem;

struct InstallLocation {
  fs::path dir;             // the directory that is replaced
  fs::path required_entry;  // relative path the new tree must hold as a file
};

// Where the running executable `exe` is installed: its directory's parent
// when that directory is named "bin" (the prefix), else its own directory.
// Shared prefixes (/, /usr, /usr/local, /opt, the home directory and
// ~/.local, ...) are refused: such copies belong to the system's package
// manager and must never be swapped out wholesale. No I/O.
[[nodiscard]] Result<InstallLocation> locate_install(const fs::path& exe, const fs::path& home);

// locate_install() for this process (/proc/self/exe and $HOME).
[[nodiscard]] Result<InstallLocation> locate_running_install();

struct InstallOptions {
  InstallLocation target;
  // Runs a program with administrator rights when a plain move is refused;
  // started with an argument list, never through a shell.
  std::string privileged_runner = "pkexec";
};

// An archive member name made relative and clean ("./a//b" -> "a/b"; "" for
// the root itself). Absolute names and ".." components are refused. No I/O.
[[nodiscard]] Result<std::string> safe_archive_path(std::string_view name);

// True when a symbolic link stored at `entry` (a clean relative path) with
// the given target resolves, by its text alone, inside the top-level
// directory that holds it. Absolute targets never do. No I/O.
bool link_stays_inside(std::string_view entry, std::string_view target);

// Unpacks `archive` beside the install directory (or, when its parent is not
// writable, in the temporary directory), checks the result and swaps it in.
// A move refused for lack of permission is retried through the privileged
// runner. On any failure the old install is left whole and the unpacked
// files are removed.
[[nodiscard]] Status install_archive(std::string_view archive, const InstallOptions& options);

// The privileged swap on its own: `runner` /bin/sh -c <fixed script> with the
// three paths as positional parameters (never spliced into the script). It
// gives `new_root` the install directory's owner, moves `install` to
// `backup`, moves `new_root` to `install` (moving the backup back if that
// fails) and removes the backup.
[[nodiscard]] Status privileged_swap(const std::string& runner, const fs::path& new_root, const fs::path& install,
                                     const fs::path& backup);

}  // namespace merivane
