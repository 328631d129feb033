#include "update/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/files.h"
#include "platform/proc_info.h"
#include "platform/process.h"
#include "update/version.h"
#include "util/fs.h"
#include "util/home.h"
#include "util/log.h"
#include "update/install_steps.h"

namespace merivane {

using namespace install_steps;

namespace {

// The unpacked archive's one top-level directory, checked to hold the file
// the new install needs and the install marker, so that the next update can
// replace it in turn.
Result<fs::path> new_install_root(const fs::path& unpacked, const fs::path& required) {
  std::error_code ec;
  std::vector<fs::path> tops;
  for (auto it = fs::directory_iterator(unpacked, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    tops.push_back(it->path());
  if (ec) return fail("The unpacked update could not be read: " + ec.message());
  if (tops.size() != 1 || !fs::is_directory(fs::symlink_status(tops[0], ec)))
    return fail("The update archive must hold exactly one top-level directory");
  if (!required.empty() && !fs::is_regular_file(fs::symlink_status(tops[0] / required, ec)))
    return fail("The update archive does not hold " + printable(required.string()));
  if (!check_install_marker(tops[0])) return fail(std::string("The update archive does not hold the install marker"));
  return tops[0];
}

// Writes every unpacked file and directory to disk, so that a crash or power
// cut right after the swap cannot leave an install of empty files.
Status flush_tree(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    auto type = it->symlink_status(ec).type();
    if (type != fs::file_type::regular && type != fs::file_type::directory) continue;
    if (auto st = fsync_path(it->path(), type == fs::file_type::directory ? O_DIRECTORY : 0); !st)
      return fail("The update could not be written to disk: ", st.error());
  }
  if (ec) return fail("The update could not be written to disk: " + ec.message());
  if (auto st = fsync_path(root, O_DIRECTORY); !st)
    return fail("The update could not be written to disk: ", st.error());
  return {};
}

struct Staged {
  fs::path root;      // the temporary directory
  fs::path new_root;  // the unpacked top-level directory inside it
};

// Unpacks into `staging` and checks the result; the caller's Cleanup
// removes it.
Result<Staged> unpack_checked(std::string_view archive_bytes, const fs::path& staging, const fs::path& required) {
  std::error_code ec;
  // libarchive refuses to write through any symbolic link in the path, the
  // temporary directory's own ancestors included.
  fs::path root = fs::canonical(staging, ec);
  if (ec) return fail("Could not create a temporary directory: " + ec.message());
  fs::path unpacked = root / "new";
  if (::mkdir(unpacked.c_str(), 0700) != 0) return fail("Could not create a temporary directory: " + errno_text(errno));
  if (auto st = unpack_archive(archive_bytes, unpacked); !st) return fail(st.error());
  auto new_root = new_install_root(unpacked, required);
  if (!new_root) return fail(new_root.error());
  return Staged{root, *new_root};
}

// The update is in place; the install it replaced becomes the kept one,
// and an older kept one goes into the staging folder, which the caller
// removes. One exchange where there is a kept one already, so that no
// moment lacks either. A failure here costs only the way back, never the
// update: it is logged and the replaced install goes with the staging
// folder.
void keep_replaced(const fs::path& replaced, const fs::path& install, const fs::path& staging) {
  const fs::path kept = kept_install_path(install);
  std::error_code ec;
  int rc = 0;
  if (fs::exists(fs::symlink_status(kept, ec))) {
    if (int err = exchange_paths(replaced, kept); err != 0) {
      errno = err;
      rc = -1;
    }
  } else {
    rc = ::rename(replaced.c_str(), kept.c_str());
  }
  if (rc != 0 && fs::exists(fs::symlink_status(kept, ec))) {
    // No exchange on this file system: the older one goes first.
    if (::rename(kept.c_str(), (staging / "older").c_str()) == 0) rc = ::rename(replaced.c_str(), kept.c_str());
  }
  if (rc != 0) {
    diag("The previous version could not be kept beside " + printable(install.string()) + ": " +
         errno_text(errno));
    return;
  }
  (void)fsync_path(install.parent_path(), O_DIRECTORY);
}

std::string megabytes(uint64_t bytes) { return std::to_string((bytes + 999'999) / 1'000'000) + " MB"; }

// Refused before anything is written: a file system that fills up halfway
// leaves nothing but a failed update to clean away. `extra` is room for
// files beside the unpacked tree (the archive's own copy).
Status check_free_space(const fs::path& dir, const UnpackedSize& size, uint64_t extra) {
  struct statvfs vfs {};
  // Unknown room is no reason to refuse: every write is still checked.
  if (::statvfs(dir.c_str(), &vfs) != 0) return {};
  uint64_t block = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  if (block == 0) return {};
  uint64_t needed = space_needed(size, block) + extra;
  uint64_t available = static_cast<uint64_t>(vfs.f_bavail) * block;
  if (needed > available)
    return fail(Error("There is not enough free space in " + printable(dir.string()) + " for the update: it needs " +
                          megabytes(needed) + " and " + megabytes(available) + " are free" + kOldKept,
                      ENOSPC));
  // File systems that have no fixed number of files report none.
  if (vfs.f_files > 0 && size.entries + 64 > vfs.f_favail)
    return fail(Error("There is no room for " + std::to_string(size.entries) + " more files in " +
                          printable(dir.string()) + " for the update" + kOldKept,
                      ENOSPC));
  return {};
}

// Where the parent is not writable only the privileged runner can swap. The
// archive is unpacked once as the user to check it, then handed over with
// its checksum; root unpacks its own copy.
Status install_privileged(std::string_view archive_bytes, const UnpackedSize& size, const InstallOptions& options) {
  if (options.privileged_runner.empty()) return fail(Error(kNeedsAdministrator, kAdministratorNeeded));
  if (auto st = check_install_ancestors(options.target.dir); !st) return st;
  std::error_code ec;
  fs::path temp_dir = fs::temp_directory_path(ec);
  if (auto st = check_free_space(temp_dir, size, archive_bytes.size()); !st) return st;
  if (auto st = check_free_space(options.target.dir.parent_path(), size, archive_bytes.size()); !st) return st;
  auto staging = make_temp_dir(temp_dir / (std::string(kStagingPrefix) + "XXXXXX"));
  if (!staging) return fail("Could not create a temporary directory: ", staging.error());
  Cleanup cleanup{*staging};
  if (auto staged = unpack_checked(archive_bytes, *staging, options.target.required_entry); !staged)
    return fail(staged.error());
  fs::path archive = *staging / "update.tar.gz";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(archive_bytes.data(), static_cast<std::streamsize>(archive_bytes.size()));
    out.close();
    if (!out) return fail("Could not write the update for installation" + std::string(kOldKept));
  }
  return privileged_install(options.privileged_runner, archive, sha256_hex(archive_bytes), options.target.dir);
}

}  // namespace

Result<InstallLocation> locate_install(const fs::path& exe, const fs::path& home) {
  if (!exe.is_absolute() || !exe.has_filename()) return fail("The running program's location is unknown");
  fs::path exe_dir = exe.lexically_normal().parent_path();
  fs::path dir = exe_dir.filename() == "bin" ? exe_dir.parent_path() : exe_dir;
  dir = without_trailing_slash(dir);
  std::vector<fs::path> shared = {"/", "/usr", "/usr/local", "/opt", "/home", "/bin", "/sbin", "/lib",
                                  "/lib64", "/etc", "/var", "/srv", "/tmp", "/usr/lib", "/usr/libexec"};
  if (!home.empty()) {
    shared.push_back(without_trailing_slash(home));
    shared.push_back(without_trailing_slash(home / ".local"));
  }
  size_t depth = 0;
  for (const auto& part : dir.relative_path()) depth += !part.empty();
  bool is_shared = false;
  for (const auto& s : shared) is_shared = is_shared || s == dir;
  if (is_shared || depth < 2)
    return fail("This copy is installed in " + printable(dir.string()) +
                ", a shared directory, and cannot replace itself there; update it through the system's package "
                "manager");
  return InstallLocation{dir, exe.lexically_normal().lexically_relative(dir)};
}

Result<InstallLocation> locate_running_install() {
  auto exe = own_executable();
  if (!exe) return fail("The running program's location is unknown: " + exe.error().text);
  return locate_install(*exe, home_dir().value_or(fs::path()));
}

Status check_install_marker(const fs::path& dir) {
  auto refuse = [&] {
    return fail("The folder " + printable(dir.string()) + " does not carry the install marker " + kInstallMarker +
                " naming Merivane; only a folder made by Merivane's installer is replaced");
  };
  std::error_code ec;
  fs::path marker = dir / kInstallMarker;
  if (!fs::is_regular_file(fs::symlink_status(marker, ec))) return refuse();
  std::ifstream in(marker);
  std::string line;
  if (!std::getline(in, line) || line != kInstallMarkerText) return refuse();
  return {};
}

Status install_archive(std::string_view archive_bytes, const InstallOptions& options) {
  const fs::path& install = options.target.dir;
  std::error_code ec;
  if (!install.is_absolute() || !fs::is_directory(fs::symlink_status(install, ec)))
    return fail("The install directory " + printable(install.string()) + " is not a directory");
  // Checked before anything is written beside it.
  if (auto st = check_install_marker(install); !st) return st;
  const fs::path parent = install.parent_path();
  const std::string name = install.filename().string();
  // What an interrupted update left goes first, and its room counts.
  fs::path temp_dir = fs::temp_directory_path(ec);
  (void)remove_stale_staging(install, ec ? fs::path() : temp_dir);
  auto size = measure_archive(archive_bytes);
  if (!size) return fail(size.error().text + kOldKept);
  if (auto st = check_free_space(parent, *size, 0); !st) return st;

  // Unpacking beside the install keeps the swap on one file system.
  auto staging = make_temp_dir(parent / ("." + name + ".update-XXXXXX"));
  if (!staging) {
    int err = staging.error().code;
    if (err == EACCES || err == EPERM || err == EROFS) return install_privileged(archive_bytes, *size, options);
    return fail("Could not create a temporary directory beside " + printable(install.string()) + ": " +
                staging.error().text + kOldKept);
  }
  Cleanup cleanup{*staging};
  auto staged = unpack_checked(archive_bytes, *staging, options.target.required_entry);
  if (!staged) return fail(staged.error().text + kOldKept);
  if (auto st = flush_tree(staged->new_root); !st) return fail(st.error().text + kOldKept);
  bool denied = false;
  fs::path replaced;
  auto swapped = swap_in(staged->new_root, install, staged->root, cleanup, denied, replaced);
  // A sticky parent refuses to move another user's install.
  if (denied) return install_privileged(archive_bytes, *size, options);
  if (swapped) keep_replaced(replaced, install, staged->root);
  return swapped;
}

bool install_needs_administrator(const fs::path& install) {
  auto refused = [](int err) { return err == EACCES || err == EPERM || err == EROFS; };
  const fs::path parent = install.parent_path();
  if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return refused(errno);
  // The swap moves the install into the staging folder: another parent.
  if (::faccessat(AT_FDCWD, install.c_str(), W_OK, AT_EACCESS) != 0) return refused(errno);
  struct stat folder {}, dir {};
  if (::stat(parent.c_str(), &folder) != 0 || ::lstat(install.c_str(), &dir) != 0) return false;
  const uid_t me = ::geteuid();
  return (folder.st_mode & S_ISVTX) && me != 0 && folder.st_uid != me && dir.st_uid != me;
}

bool is_administrator_needed(const Error& error) { return error.code == kAdministratorNeeded; }

Status install_archive_as_administrator(std::string_view archive_bytes, const InstallOptions& options) {
  if (options.privileged_runner.empty()) return fail(Error(kNeedsAdministrator, kAdministratorNeeded));
  const fs::path& install = options.target.dir;
  std::error_code ec;
  if (!install.is_absolute() || !fs::is_directory(fs::symlink_status(install, ec)))
    return fail("The install directory " + printable(install.string()) + " is not a directory");
  if (auto st = check_install_marker(install); !st) return st;
  auto size = measure_archive(archive_bytes);
  if (!size) return fail(size.error().text + kOldKept);
  return install_privileged(archive_bytes, *size, options);
}

}  // namespace merivane
