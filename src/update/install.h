#pragma once
// Installing a verified update archive: a gzip tar holding one top-level
// directory, the new install, which replaces the running install directory
// in one rename.
//
// Linux layout: the application lives in its own directory, the install
// directory, normally `<dir>/bin/merivane` with `<dir>/share/merivane/...`
// beside it (the executable's prefix). The archive's top-level directory is
// the new `<dir>`; it must hold the running executable's relative path.
//
// Only a directory that carries the install marker, a file the installer
// writes at its top, is ever replaced: a prefix that other programs share
// (or a package manager owns) never carries it.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/archive_paths.h"
#include "util/result.h"

namespace merivane {

namespace fs = std::filesystem;

// The install marker's file name and the one line it holds.
inline constexpr const char* kInstallMarker = ".merivane-install";
inline constexpr const char* kInstallMarkerText = "application=merivane";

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

// locate_install() for this process (own_executable() and $HOME).
[[nodiscard]] Result<InstallLocation> locate_running_install();

// Succeeds when `dir` holds the install marker (a regular file, not a link)
// naming this application.
[[nodiscard]] Status check_install_marker(const fs::path& dir);

struct InstallOptions {
  InstallLocation target;
  // Runs a program with administrator rights when a plain move is refused;
  // started with an argument list, never through a shell. Empty: never
  // started; such an install fails with is_administrator_needed() instead.
  std::string privileged_runner = "pkexec";
};

// safe_archive_path and link_stays_inside: util/archive_paths.h.

// What an archive unpacks to: the data its entries carry and how many
// entries there are. Reads the headers only; nothing is written.
struct UnpackedSize {
  uint64_t bytes = 0;
  uint64_t entries = 0;
};
[[nodiscard]] Result<UnpackedSize> measure_archive(std::string_view archive);

// The room unpacking needs on a file system with `block` bytes per block:
// the data, a block per entry (a file's last partial block, a directory's
// own), and a margin for the file system's own records. No I/O.
uint64_t space_needed(const UnpackedSize& size, uint64_t block);

// Unpacks `archive` into `dest`, an existing empty directory whose path holds
// no symbolic link. Member names and links are checked first (see above).
// Any write the file system did not take whole fails the unpack, whatever
// libarchive calls it: a failed write() (ENOSPC, EDQUOT, EIO) comes back as
// a warning, and the file is padded to its size with zeros. Every regular
// file must also receive exactly the bytes its header announces.
[[nodiscard]] Status unpack_archive(std::string_view archive, const fs::path& dest);

// The staging folders an update makes: ".<install name>.update-XXXXXX"
// beside the install, "merivane-update-XXXXXX" in the temporary directory
// (XXXXXX as mkdtemp fills it in). No I/O.
bool is_staging_name(std::string_view name, std::string_view install_name);
bool is_temp_staging_name(std::string_view name);

// Removes what an interrupted update left behind (a kill or a power cut
// during unpacking): folders with exactly a staging name above, beside
// `install` and in `temp_dir`, that are directories (not links) owned by
// this user. Only while `install` carries the install marker: then the old
// install is in place and nothing in them is needed. Returns what it
// removed.
std::vector<fs::path> remove_stale_staging(const fs::path& install, const fs::path& temp_dir);

// The previous install, kept after a successful update so that the user
// can go back to it: one folder beside the install, ".<install name>.previous",
// recognised by that name and the install marker it carries, whose
// `version=` line names its version. Nothing is written into it: it may
// belong to another user than the one who moves it. The next successful
// update replaces it.
// Where `install`'s previous version is kept. No I/O.
fs::path kept_install_path(const fs::path& install);

// The version an install marker's text names on its `version=` line (the
// first line must name the application); nothing when it names none or the
// text is not a marker. No I/O.
std::optional<std::string> install_marker_version(std::string_view marker_text);

// The kept install beside `install`, recognised: a directory (not a link)
// owned by this user or by root, carrying the install marker with a
// version, holding the
// executable at `required_entry` (when given). Its version, or why not.
[[nodiscard]] Result<std::string> check_kept_install(const fs::path& install, const fs::path& required_entry = {});

// Puts the kept install back in place of `install` with the update's own
// swap (one atomic exchange, or two renames that undo themselves), the
// privileged runner where the install's folder needs one (same checks of
// the folders above it as for an update). The install it replaces is
// removed afterwards: it is the version the user turned away from. On any
// failure `install` is left runnable where it was (or the error says where
// the previous one is).
[[nodiscard]] Status swap_back_install(const InstallOptions& options);

// One folder above an install: its owner and mode as lstat() reports them.
struct FolderOwnership {
  fs::path path;
  uid_t owner = 0;
  mode_t mode = 0;
};

// Succeeds when every folder is owned by root, is a directory (not a link)
// and is writable by neither its group nor others: then no other user can
// swap a folder or a program under the privileged install. No I/O.
[[nodiscard]] Status check_folders_locked(const std::vector<FolderOwnership>& folders);

// check_folders_locked() for every folder from `install`'s parent up to /.
[[nodiscard]] Status check_install_ancestors(const fs::path& install);

// Unpacks `archive` beside the install directory, flushes the unpacked files
// to disk and swaps them in with one atomic exchange (two renames where the
// file system cannot exchange). Staging folders of an interrupted update go
// first (remove_stale_staging), and an archive that would not fit in the
// free space is refused before anything is written. When the install's
// parent is not writable, the archive goes to the privileged runner
// instead. On any failure the old
// install is left whole where it was and the unpacked files are removed;
// nothing outside the install directory is moved or deleted.
[[nodiscard]] Status install_archive(std::string_view archive, const InstallOptions& options);

// True when install_archive() would hand `install` to the privileged
// runner: the user cannot create or enter a folder beside it, cannot move
// it (a directory that changes folders must be writable itself), or its
// folder is sticky and neither it nor the folder is the user's. Asked
// before anything is written, so that a copy that needs an administrator
// can say so first rather than bring up a password prompt unannounced.
[[nodiscard]] bool install_needs_administrator(const fs::path& install);

// install_archive() with the privileged runner: for an update the user has
// chosen to install with an administrator's password. The same checks of the
// archive and of the folders above the install come first.
[[nodiscard]] Status install_archive_as_administrator(std::string_view archive, const InstallOptions& options);

// The error install_archive() and swap_back_install() give, with
// `privileged_runner` empty, where only an administrator could install:
// nothing was written or started. Told by its code, which no system call
// gives (errno values are positive), never by its words.
inline constexpr int kAdministratorNeeded = -1;
[[nodiscard]] bool is_administrator_needed(const Error& error);

// The SHA-256 of `data`, as lower-case hex. No I/O.
std::string sha256_hex(std::string_view data);

// The privileged install on its own: `runner` /bin/sh -c <fixed script> with
// the paths and the checksum as positional parameters (never spliced into
// the script). Refused before the runner starts unless
// check_install_ancestors() passes; root checks the same again, with its
// tools called by absolute path under a fixed PATH. As root, it checks the
// install marker, copies `archive` into
// a new root-owned directory beside `install`, checks the copy's SHA-256
// against `sha256_hex`, unpacks it there without taking owners or set-id
// bits from the archive, gives the tree the install's owner, flushes it and
// swaps it in by rename on the same file system, moving the old install back
// if the second rename fails.
[[nodiscard]] Status privileged_install(const std::string& runner, const fs::path& archive,
                                        const std::string& sha256_hex, const fs::path& install);

}  // namespace merivane
