#include "update/install.h"

#include <fcntl.h>
#include <sodium.h>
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
#include "util/tar_archive.h"

namespace merivane {

namespace {

// Runs as root through the privileged runner. The paths and the checksum
// arrive as positional parameters and are only ever quoted expansions, so no
// path can change what the script does. The files are unpacked in a folder
// only root can enter, beside the install so that the final renames stay on
// one file system, from a copy whose checksum is checked after it is
// root's; nobody else can change the tree between its checks and the swap.
// Root acts only below folders no other user can change (every folder from
// the install's parent up to / is root's and writable by nobody else), and
// calls its tools by absolute path under a fixed PATH, so no user's folder
// or program stands in for them. Staging folders of its own that an
// interrupted update left are removed first.
// Exit codes: 2 no marker, 3 checksum mismatch, 4 unusable archive, 5 the
// old install was moved back, 6 it could not be moved back (it stays in the
// folder printed on standard output), 7 a folder above the install that
// others can change (printed on standard output), 8 no kept install.
//
// The first part of both scripts: the checks, and the staging folder.
// $1 is the install; the action's own parameters follow.
constexpr const char* kPrivilegedPrelude = R"SH(set -eu
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
install=$1
shift
case $install in /*) ;; *) exit 2 ;; esac
if [ -L "$install" ] || [ ! -d "$install" ] || [ -L "$install/.merivane-install" ] ||
   [ ! -f "$install/.merivane-install" ] ||
   [ "$(/usr/bin/head -n 1 -- "$install/.merivane-install")" != application=merivane ]; then
  exit 2
fi
parent=$(/usr/bin/dirname -- "$install")
name=$(/usr/bin/basename -- "$install")
dir=$parent
while :; do
  info=$(/usr/bin/stat -c '%u:%a:%F' -- "$dir") || { printf '%s\n' "$dir"; exit 7; }
  case $info in
    0:*:directory) mode=${info#0:} mode=${mode%%:*} ;;
    *) printf '%s\n' "$dir"; exit 7 ;;
  esac
  if [ $((0$mode & 022)) -ne 0 ]; then printf '%s\n' "$dir"; exit 7; fi
  if [ "$dir" = / ]; then break; fi
  dir=$(/usr/bin/dirname -- "$dir")
done
for old in "$parent/.$name.update-"??????; do
  if [ -d "$old" ] && [ ! -L "$old" ] && [ "$(/usr/bin/stat -c %u -- "$old")" = 0 ]; then /bin/rm -rf -- "$old"; fi
done
umask 077
stage=$(/bin/mktemp -d -- "$parent/.$name.update-XXXXXX")
trap '/bin/rm -rf -- "$stage"' EXIT
kept="$parent/.$name.previous"
)SH";

// Installs the archive ($1, with its SHA-256 $2). The replaced install is
// kept beside it, in place of an older kept one, which goes with the
// staging folder.
constexpr const char* kPrivilegedInstall = R"SH(archive=$1 sum=$2
/bin/cp -- "$archive" "$stage/update.tar.gz"
printf '%s  %s\n' "$sum" "$stage/update.tar.gz" | /usr/bin/sha256sum -c --status - || exit 3
/bin/mkdir -- "$stage/new"
umask 022
/bin/tar -xzf "$stage/update.tar.gz" -C "$stage/new" --no-same-owner --no-same-permissions || exit 4
/usr/bin/find "$stage/new" -perm /6000 -exec /bin/chmod ug-s -- {} + || exit 4
set -- "$stage"/new/*
if [ $# -ne 1 ] || [ -L "$1" ] || [ ! -d "$1" ] || [ ! -f "$1/.merivane-install" ]; then exit 4; fi
new=$1
/bin/chown -R --reference="$install" -- "$new"
/bin/chmod --reference="$install" -- "$new"
/bin/sync -f -- "$new"
/bin/mv -T -- "$install" "$stage/old"
if ! /bin/mv -T -- "$new" "$install"; then
  if /bin/mv -T -- "$stage/old" "$install"; then exit 5; fi
  trap - EXIT
  printf '%s\n' "$stage/old"
  exit 6
fi
/bin/sync -f -- "$install"
if [ -e "$kept" ] || [ -L "$kept" ]; then /bin/mv -T -- "$kept" "$stage/older" || exit 0; fi
/bin/mv -T -- "$stage/old" "$kept" || exit 0
/bin/sync -f -- "$kept" || true
)SH";

// Puts the kept install back in place of the install, which goes with the
// staging folder. Exit 8: there is no kept install to put back.
constexpr const char* kPrivilegedSwapBack = R"SH(if [ -L "$kept" ] || [ ! -d "$kept" ] || [ -L "$kept/.merivane-install" ] ||
   [ ! -f "$kept/.merivane-install" ] ||
   [ "$(/usr/bin/head -n 1 -- "$kept/.merivane-install")" != application=merivane ]; then
  exit 8
fi
/bin/mv -T -- "$install" "$stage/refused"
if ! /bin/mv -T -- "$kept" "$install"; then
  if /bin/mv -T -- "$stage/refused" "$install"; then exit 5; fi
  trap - EXIT
  printf '%s\n' "$stage/refused"
  exit 6
fi
/bin/sync -f -- "$install"
)SH";

constexpr const char* kMoveFailed = "Failed to move the new app into place";
constexpr const char* kOldKept = "; the previous install is unchanged";
constexpr const char* kStagingPrefix = "merivane-update-";
constexpr const char* kNeedsAdministrator =
    "Installing this update needs an administrator password; nothing was replaced";

std::string unsafe_folder_text(std::string_view folder) {
  return "This copy of Merivane is in a folder that other users can change (" + std::string(folder) +
         "); it cannot be updated safely from here. Ask an administrator to move it into a system folder or "
         "reinstall it with install.sh in your own home.";
}

// Archive member names end up in updater.log; keep them on one line.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 200)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  if (s.size() > 200) out += "...";
  return out;
}


// Removes a tree even when some of its directories are read-only.
void remove_tree(const fs::path& root) {
  std::error_code ec;
  if (fs::remove_all(root, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(root.c_str(), 0700);
  fs::remove_all(root, ec);
}

Result<fs::path> make_temp_dir(const fs::path& pattern) {
  std::string buf = pattern.string();
  if (!::mkdtemp(buf.data())) return fail_errno(errno);
  return fs::path(buf);
}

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

Status fsync_path(const fs::path& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail_errno(errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail_errno(err);
  return {};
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

struct Cleanup {
  fs::path dir;
  bool armed = true;
  ~Cleanup() {
    if (armed && !dir.empty()) remove_tree(dir);
  }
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

// The swap for an install the user may change: one atomic exchange, or two
// renames where the file system has no exchange. Afterwards the old install
// is inside the staging directory, which the caller removes; `replaced`
// says where.
Status swap_in(const fs::path& new_root, const fs::path& install, const fs::path& staging, Cleanup& cleanup,
              bool& denied, fs::path& replaced) {
  int err = exchange_paths(new_root, install);
  if (err == 0) {
    (void)fsync_path(install.parent_path(), O_DIRECTORY);
    replaced = new_root;
    return {};
  }
  denied = err == EACCES || err == EPERM;
  if (denied) return fail(kMoveFailed);
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP)
    return fail(std::string(kMoveFailed) + ": " + errno_text(err) + kOldKept);
  fs::path backup = staging / "old";
  if (::rename(install.c_str(), backup.c_str()) != 0)
    return fail(std::string(kMoveFailed) + ": " + errno_text(errno) + kOldKept);
  if (::rename(new_root.c_str(), install.c_str()) == 0) {
    (void)fsync_path(install.parent_path(), O_DIRECTORY);
    replaced = backup;
    return {};
  }
  err = errno;
  if (::rename(backup.c_str(), install.c_str()) != 0) {
    // The old install now lives only in the staging directory: keep it and
    // say where, rather than delete the only copy.
    cleanup.armed = false;
    return fail(std::string(kMoveFailed) + ": " + errno_text(err) + "; the previous install is in " +
                printable(backup.string()));
  }
  return fail(std::string(kMoveFailed) + ": " + errno_text(err) + kOldKept);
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
  if (options.privileged_runner.empty()) return fail(Error(kNeedsAdministrator, EACCES));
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

std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> hash{};
  crypto_hash_sha256(hash.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : hash) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

namespace {

tar::Rules update_rules() {
  tar::Rules rules;
  rules.hard_links = true;
  rules.links_within = tar::Rules::LinksWithin::TopFolder;
  return rules;
}

// The update's own words for what the archive layer refused.
Error update_archive_error(const tar::ArchiveError& e) {
  switch (e.problem) {
    case tar::Problem::Unreadable:
      return Error("The update archive could not be read: " + e.detail, e.code);
    case tar::Problem::UnsafeName:
      return Error("The update archive holds an unsafe entry: " + e.name);
    case tar::Problem::UnsafeLink:
      return Error("The update archive holds an unsafe link: " + e.name + " -> " + e.target);
    case tar::Problem::UnsupportedType:
      return Error("The update archive holds an entry of an unsupported type: " + e.name);
    case tar::Problem::NotWhole:
      return Error("The update archive could not be unpacked: " + e.name + " was not written whole (" + e.detail + ")",
                   e.code);
    case tar::Problem::WriteFailed:
      return Error("The update archive could not be unpacked: " + e.detail, e.code);
    default:
      return Error("The update archive cannot be used: " + e.describe());
  }
}

}  // namespace

Status unpack_archive(std::string_view data, const fs::path& dest) {
  auto reader = tar::Reader::open(tar::memory_source(data), update_rules());
  if (!reader) return fail(update_archive_error(reader.error()));
  tar::UnpackOptions options;
  // The install is flushed whole before the swap (flush_tree).
  options.flush = false;
  if (auto st = tar::unpack(**reader, dest, options); !st) return fail(update_archive_error(st.error()));
  return {};
}

Result<UnpackedSize> measure_archive(std::string_view archive_bytes) {
  auto totals = tar::measure(tar::memory_source(archive_bytes), update_rules());
  if (!totals) return fail(update_archive_error(totals.error()));
  return UnpackedSize{totals->bytes, totals->entries};
}

uint64_t space_needed(const UnpackedSize& size, uint64_t block) {
  // A block per entry covers a file's last partial block or a directory's
  // own; the rest is for the file system's own records.
  return size.bytes + size.entries * block + size.bytes / 64 + (1u << 20);
}

namespace {

bool is_mkdtemp_suffix(std::string_view s) {
  return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

}  // namespace

bool is_staging_name(std::string_view name, std::string_view install_name) {
  std::string prefix = "." + std::string(install_name) + ".update-";
  return !install_name.empty() && name.starts_with(prefix) && is_mkdtemp_suffix(name.substr(prefix.size()));
}

bool is_temp_staging_name(std::string_view name) {
  return name.starts_with(kStagingPrefix) && is_mkdtemp_suffix(name.substr(std::string_view(kStagingPrefix).size()));
}

std::vector<fs::path> remove_stale_staging(const fs::path& install, const fs::path& temp_dir) {
  std::vector<fs::path> removed;
  if (!check_install_marker(install)) return removed;
  const std::string install_name = install.filename().string();
  std::vector<fs::path> found;
  auto collect = [&](const fs::path& dir, auto matches) {
    if (dir.empty()) return;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (!matches(it->path().filename().string())) continue;
      struct stat sb {};
      if (::lstat(it->path().c_str(), &sb) == 0 && S_ISDIR(sb.st_mode) && sb.st_uid == ::geteuid())
        found.push_back(it->path());
    }
  };
  collect(install.parent_path(), [&](const std::string& n) { return is_staging_name(n, install_name); });
  collect(temp_dir, [](const std::string& n) { return is_temp_staging_name(n); });
  for (const auto& dir : found) {
    remove_tree(dir);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec))) removed.push_back(dir);
  }
  return removed;
}

Status check_folders_locked(const std::vector<FolderOwnership>& folders) {
  for (const auto& f : folders)
    if (f.owner != 0 || !S_ISDIR(f.mode) || (f.mode & (S_IWGRP | S_IWOTH)) != 0)
      return fail(Error(unsafe_folder_text(printable(f.path.string())), EPERM));
  return {};
}

Status check_install_ancestors(const fs::path& install) {
  fs::path dir = install.lexically_normal();
  if (!dir.is_absolute()) return fail(unsafe_folder_text(printable(install.string())));
  if (!dir.has_filename()) dir = dir.parent_path();
  std::vector<FolderOwnership> folders;
  for (dir = dir.parent_path();; dir = dir.parent_path()) {
    struct stat sb {};
    if (::lstat(dir.c_str(), &sb) != 0) return fail(Error(unsafe_folder_text(printable(dir.string())), errno));
    folders.push_back({dir, sb.st_uid, sb.st_mode});
    if (dir == dir.root_path()) break;
  }
  return check_folders_locked(folders);
}

// "/a/b/" -> "/a/b", so that paths compare equal however they were written.
static fs::path without_trailing_slash(fs::path p) {
  p = p.lexically_normal();
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  return p;
}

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

namespace {

// `runner` /bin/sh -c <script> with the install and `args` as positional
// parameters, never spliced into the script.
Result<Captured> run_privileged(const std::string& runner, const std::string& script, const fs::path& install,
                                   const std::vector<std::string>& args) {
  SpawnOptions o;
  o.program = runner;
  o.args = {"/bin/sh", "-c", script, "merivane-update", install.string()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.in = Stdio::Null;
  // The administrator may take a while over the password prompt; a root
  // process could not be stopped from here anyway.
  return run_captured(o, std::chrono::hours(2));
}

}  // namespace

Status privileged_install(const std::string& runner, const fs::path& archive, const std::string& sha256_hex,
                          const fs::path& install) {
  if (auto st = check_install_ancestors(install); !st) return st;
  auto r = run_privileged(runner, std::string(kPrivilegedPrelude) + kPrivilegedInstall, install,
                          {archive.string(), sha256_hex});
  if (!r || !r->status) return fail(std::string(kMoveFailed) + kOldKept);
  if (r->status->success()) return {};
  switch (r->status->exited ? r->status->code : -1) {
    case 2:
      return fail("The folder " + printable(install.string()) + " does not carry the install marker " +
                  kInstallMarker + " naming Merivane; nothing was replaced");
    case 3:
      return fail("The update copied for installation does not match its checksum" + std::string(kOldKept));
    case 6: {
      std::string where = r->out.substr(0, r->out.find('\n'));
      return fail(std::string(kMoveFailed) + "; the previous install is in " + printable(where));
    }
    case 7:
      return fail(unsafe_folder_text(printable(r->out.substr(0, r->out.find('\n')))));
    case 126:
      // pkexec's answer when the user dismissed the password prompt: the
      // same words, but a caller may offer the install again.
      return fail(Error(std::string(kMoveFailed) + kOldKept, ECANCELED));
    default:
      return fail(std::string(kMoveFailed) + kOldKept);
  }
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

bool is_administrator_needed(const Error& error) { return error.code == EACCES && error.text == kNeedsAdministrator; }

Status install_archive_as_administrator(std::string_view archive_bytes, const InstallOptions& options) {
  if (options.privileged_runner.empty()) return fail(Error(kNeedsAdministrator, EACCES));
  const fs::path& install = options.target.dir;
  std::error_code ec;
  if (!install.is_absolute() || !fs::is_directory(fs::symlink_status(install, ec)))
    return fail("The install directory " + printable(install.string()) + " is not a directory");
  if (auto st = check_install_marker(install); !st) return st;
  auto size = measure_archive(archive_bytes);
  if (!size) return fail(size.error().text + kOldKept);
  return install_privileged(archive_bytes, *size, options);
}

fs::path kept_install_path(const fs::path& install) {
  fs::path dir = without_trailing_slash(install);
  return dir.parent_path() / ("." + dir.filename().string() + ".previous");
}

std::optional<std::string> install_marker_version(std::string_view text) {
  std::optional<std::string> version;
  bool first = true;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (first && line != kInstallMarkerText) return std::nullopt;
    if (!first && line.starts_with("version=")) {
      // A marker that names two versions says nothing reliable.
      if (version) return std::nullopt;
      version = std::string(line.substr(8));
    }
    first = false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!version || !parse_semver(*version)) return std::nullopt;
  return version;
}

Result<std::string> check_kept_install(const fs::path& install, const fs::path& required_entry) {
  const fs::path kept = kept_install_path(install);
  struct stat sb {};
  if (::lstat(kept.c_str(), &sb) != 0) return fail(Error("No previous version is kept", errno));
  if (!S_ISDIR(sb.st_mode) || (sb.st_uid != ::geteuid() && sb.st_uid != 0))
    return fail("The folder " + printable(kept.string()) + " is not a previous version Merivane kept");
  if (auto st = check_install_marker(kept); !st) return fail(st.error());
  auto text = read_file(kept / kInstallMarker);
  auto version = text ? install_marker_version(*text) : std::nullopt;
  if (!version) return fail("The previous version kept in " + printable(kept.string()) + " does not name its version");
  std::error_code ec;
  if (!required_entry.empty() && !fs::is_regular_file(fs::symlink_status(kept / required_entry, ec)))
    return fail("The previous version kept in " + printable(kept.string()) + " is incomplete");
  return *version;
}

Status swap_back_install(const InstallOptions& options) {
  const fs::path& install = options.target.dir;
  std::error_code ec;
  if (!install.is_absolute() || !fs::is_directory(fs::symlink_status(install, ec)))
    return fail("The install directory " + printable(install.string()) + " is not a directory");
  if (auto st = check_install_marker(install); !st) return st;
  if (auto kept = check_kept_install(install, options.target.required_entry); !kept) return fail(kept.error());
  const fs::path kept = kept_install_path(install);
  auto privileged = [&]() -> Status {
    if (options.privileged_runner.empty()) return fail(Error(kNeedsAdministrator, EACCES));
    if (auto st = check_install_ancestors(install); !st) return st;
    auto r = run_privileged(options.privileged_runner, std::string(kPrivilegedPrelude) + kPrivilegedSwapBack,
                            install, {});
    constexpr const char* kNotBack = "The previous version could not be put back; this version stays installed";
    if (!r || !r->status) return fail(kNotBack);
    if (r->status->success()) return {};
    switch (r->status->exited ? r->status->code : -1) {
      case 6:
        return fail("The previous version could not be put back, and this version is now in " +
                    printable(r->out.substr(0, r->out.find('\n'))));
      case 7:
        return fail(unsafe_folder_text(printable(r->out.substr(0, r->out.find('\n')))));
      case 126:
        return fail(Error(kNotBack, ECANCELED));
      default:
        return fail(kNotBack);
    }
  };
  if (install_needs_administrator(install)) return privileged();
  fs::path temp_dir = fs::temp_directory_path(ec);
  (void)remove_stale_staging(install, ec ? fs::path() : temp_dir);
  auto staging = make_temp_dir(install.parent_path() / ("." + install.filename().string() + ".update-XXXXXX"));
  if (!staging) {
    int err = staging.error().code;
    if (err == EACCES || err == EPERM || err == EROFS) return privileged();
    return fail("Could not create a temporary directory beside " + printable(install.string()) + ": " +
                staging.error().text + "; this version stays installed");
  }
  Cleanup cleanup{*staging};
  bool denied = false;
  fs::path replaced;
  auto swapped = swap_in(kept, install, *staging, cleanup, denied, replaced);
  if (denied) return privileged();
  if (!swapped) return swapped;
  // The version turned away from goes; after an exchange it sits where the
  // kept one was.
  if (replaced == kept) (void)::rename(kept.c_str(), (*staging / "refused").c_str());
  return {};
}

}  // namespace merivane
