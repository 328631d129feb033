#include "update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/process.h"
#include "util/home.h"

namespace merivane {

namespace {

// Runs as root through the privileged runner. The paths and the checksum
// arrive as positional parameters and are only ever quoted expansions, so no
// path can change what the script does. The files are unpacked in a folder
// only root can enter, beside the install so that the final renames stay on
// one file system, from a copy whose checksum is checked after it is
// root's; nobody else can change the tree between its checks and the swap.
// Exit codes: 2 no marker, 3 checksum mismatch, 4 unusable archive, 5 the
// old install was moved back, 6 it could not be moved back (it stays in the
// folder printed on standard output).
constexpr const char* kPrivilegedScript = R"SH(set -eu
archive=$1 sum=$2 install=$3
case $install in /*) ;; *) exit 2 ;; esac
if [ -L "$install" ] || [ ! -d "$install" ] || [ -L "$install/.merivane-install" ] ||
   [ ! -f "$install/.merivane-install" ] ||
   [ "$(head -n 1 -- "$install/.merivane-install")" != application=merivane ]; then
  exit 2
fi
parent=$(dirname -- "$install")
name=$(basename -- "$install")
umask 077
stage=$(mktemp -d -- "$parent/.$name.update-XXXXXX")
trap 'rm -rf -- "$stage"' EXIT
cp -- "$archive" "$stage/update.tar.gz"
printf '%s  %s\n' "$sum" "$stage/update.tar.gz" | sha256sum -c --status - || exit 3
mkdir -- "$stage/new"
umask 022
tar -xzf "$stage/update.tar.gz" -C "$stage/new" --no-same-owner --no-same-permissions || exit 4
find "$stage/new" -perm /6000 -exec chmod ug-s -- {} + || exit 4
set -- "$stage"/new/*
if [ $# -ne 1 ] || [ -L "$1" ] || [ ! -d "$1" ] || [ ! -f "$1/.merivane-install" ]; then exit 4; fi
new=$1
chown -R --reference="$install" -- "$new"
chmod --reference="$install" -- "$new"
sync -f -- "$new"
mv -T -- "$install" "$stage/old"
if ! mv -T -- "$new" "$install"; then
  if mv -T -- "$stage/old" "$install"; then exit 5; fi
  trap - EXIT
  printf '%s\n' "$stage/old"
  exit 6
fi
sync -f -- "$install"
)SH";

constexpr const char* kMoveFailed = "Failed to move the new app into place";
constexpr const char* kOldKept = "; the previous install is unchanged";

// Archive member names end up in updater.log; keep them on one line.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 200)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  if (s.size() > 200) out += "...";
  return out;
}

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

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_error(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown error";
}

Status copy_entry_data(archive* in, archive* out) {
  const void* buf;
  size_t size;
  la_int64_t offset;
  while (true) {
    int r = archive_read_data_block(in, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return fail("The update archive could not be read: " + archive_error(in));
    if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN)
      return fail("The update archive could not be unpacked: " + archive_error(out));
  }
}

// Unpacks into `dest` (an empty directory, its path free of symbolic links).
// Every member name is checked here before libarchive sees it, then rewritten
// under `dest`; libarchive's own guards against ".." and writing through
// symbolic links stay on as a second line.
Status extract(std::string_view data, const fs::path& dest) {
  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
  if (!in || !out) return fail("The update archive could not be read: out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_memory(in.get(), data.data(), data.size()) != ARCHIVE_OK)
    return fail("The update archive could not be read: " + archive_error(in.get()));
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  while (true) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail("The update archive could not be read: " + archive_error(in.get()));
    const char* name = archive_entry_pathname(entry);
    if (!name) return fail("The update archive holds an entry without a readable name");
    auto rel = safe_archive_path(name);
    if (!rel) return fail("The update archive holds an unsafe entry: " + printable(name));
    if (rel->empty()) {
      archive_read_data_skip(in.get());
      continue;
    }
    if (const char* hard = archive_entry_hardlink(entry)) {
      auto target = safe_archive_path(hard);
      if (!target || target->empty())
        return fail("The update archive holds an unsafe link: " + printable(name) + " -> " + printable(hard));
      archive_entry_set_hardlink(entry, (dest / *target).c_str());
    } else {
      auto type = archive_entry_filetype(entry);
      if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        if (!target || !link_stays_inside(*rel, target))
          return fail("The update archive holds an unsafe link: " + printable(name) + " -> " +
                      printable(target ? target : ""));
      } else if (type != AE_IFREG && type != AE_IFDIR) {
        return fail("The update archive holds an entry of an unsupported type: " + printable(name));
      }
    }
    archive_entry_set_pathname(entry, (dest / *rel).c_str());
    r = archive_write_header(out.get(), entry);
    if (r < ARCHIVE_WARN) return fail("The update archive could not be unpacked: " + archive_error(out.get()));
    if (archive_entry_size(entry) > 0) {
      if (auto st = copy_entry_data(in.get(), out.get()); !st) return st;
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
      return fail("The update archive could not be unpacked: " + archive_error(out.get()));
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN)
    return fail("The update archive could not be unpacked: " + archive_error(out.get()));
  return {};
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
  if (auto st = extract(archive_bytes, unpacked); !st) return fail(st.error());
  auto new_root = new_install_root(unpacked, required);
  if (!new_root) return fail(new_root.error());
  return Staged{root, *new_root};
}

// The swap for an install the user may change: one atomic exchange, or two
// renames where the file system has no exchange. Afterwards the old install
// is inside the staging directory, which the caller removes.
Status swap_in(const fs::path& new_root, const fs::path& install, const fs::path& staging, Cleanup& cleanup,
              bool& denied) {
  if (::renameat2(AT_FDCWD, new_root.c_str(), AT_FDCWD, install.c_str(), RENAME_EXCHANGE) == 0) {
    (void)fsync_path(install.parent_path(), O_DIRECTORY);
    return {};
  }
  int err = errno;
  denied = err == EACCES || err == EPERM;
  if (denied) return fail(kMoveFailed);
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP)
    return fail(std::string(kMoveFailed) + ": " + errno_text(err) + kOldKept);
  fs::path backup = staging / "old";
  if (::rename(install.c_str(), backup.c_str()) != 0)
    return fail(std::string(kMoveFailed) + ": " + errno_text(errno) + kOldKept);
  if (::rename(new_root.c_str(), install.c_str()) == 0) {
    (void)fsync_path(install.parent_path(), O_DIRECTORY);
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

// Where the parent is not writable only the privileged runner can swap. The
// archive is unpacked once as the user to check it, then handed over with
// its checksum; root unpacks its own copy.
Status install_privileged(std::string_view archive_bytes, const InstallOptions& options) {
  std::error_code ec;
  auto staging = make_temp_dir(fs::temp_directory_path(ec) / "merivane-update-XXXXXX");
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

Result<std::string> safe_archive_path(std::string_view name) {
  if (name.starts_with('/')) return fail("absolute path");
  std::string out;
  for (auto part : components(name)) {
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
  return !components(target).empty();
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
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("The running program's location is unknown: " + ec.message());
  return locate_install(exe, home_dir().value_or(fs::path()));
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

Status privileged_install(const std::string& runner, const fs::path& archive, const std::string& sha256_hex,
                          const fs::path& install) {
  SpawnOptions o;
  o.program = runner;
  o.args = {"/bin/sh", "-c", kPrivilegedScript, "merivane-update", archive.string(), sha256_hex, install.string()};
  o.in = Stdio::Null;
  // The administrator may take a while over the password prompt; a root
  // process could not be stopped from here anyway.
  auto r = run_captured(o, std::chrono::hours(2));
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

  // Unpacking beside the install keeps the swap on one file system.
  auto staging = make_temp_dir(parent / ("." + name + ".update-XXXXXX"));
  if (!staging) {
    int err = staging.error().code;
    if (err == EACCES || err == EPERM || err == EROFS) return install_privileged(archive_bytes, options);
    return fail("Could not create a temporary directory beside " + printable(install.string()) + ": " +
                staging.error().text + kOldKept);
  }
  Cleanup cleanup{*staging};
  auto staged = unpack_checked(archive_bytes, *staging, options.target.required_entry);
  if (!staged) return fail(staged.error().text + kOldKept);
  if (auto st = flush_tree(staged->new_root); !st) return fail(st.error().text + kOldKept);
  bool denied = false;
  auto swapped = swap_in(staged->new_root, install, staged->root, cleanup, denied);
  // A sticky parent refuses to move another user's install.
  if (denied) return install_privileged(archive_bytes, options);
  return swapped;
}

}  // namespace merivane
