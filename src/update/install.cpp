#include "update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "platform/process.h"
#include "util/home.h"

namespace merivane {

namespace {

// Runs as root through the privileged runner. The paths arrive as positional
// parameters and are only ever quoted expansions, so no path can change what
// the script does. The new tree first takes the old install's owner, so a
// system-wide install does not end up writable by the user who unpacked it.
constexpr const char* kSwapScript = R"(set -eu
chown -R --reference="$2" -- "$1"
mv -T -- "$2" "$3"
if mv -T -- "$1" "$2"; then
  rm -rf -- "$3"
else
  mv -T -- "$3" "$2"
  exit 1
fi
)";

constexpr const char* kMoveFailed = "Failed to move the new app into place";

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

// `err` receives the errno of a failure, before anything can change it.
Result<fs::path> make_temp_dir(const fs::path& pattern, int& err) {
  std::string buf = pattern.string();
  if (!::mkdtemp(buf.data())) {
    err = errno;
    return fail(errno_text(err));
  }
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
// the new install needs.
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
  return tops[0];
}

std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 10; ++i) s += kChars[rd() % 36];
  return s;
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
  auto parts = components(entry);
  if (parts.empty()) return false;
  // Depth below the top-level directory of the link's own directory; the
  // top-level directory becomes the install, so nothing may climb out of it.
  long depth = static_cast<long>(parts.size()) - 2;
  if (depth < 0) return false;
  for (auto part : components(target)) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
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

Status privileged_swap(const std::string& runner, const fs::path& new_root, const fs::path& install,
                       const fs::path& backup) {
  SpawnOptions o;
  o.program = runner;
  o.args = {"/bin/sh", "-c", kSwapScript, "merivane-update", new_root.string(), install.string(), backup.string()};
  o.in = Stdio::Null;
  auto status = run_and_wait(o);
  if (!status || !status->success()) return fail(kMoveFailed);
  return {};
}

Status install_archive(std::string_view archive_bytes, const InstallOptions& options) {
  const fs::path& install = options.target.dir;
  std::error_code ec;
  if (!install.is_absolute() || !fs::is_directory(fs::symlink_status(install, ec)))
    return fail("The install directory " + printable(install.string()) + " is not a directory");
  const fs::path parent = install.parent_path();
  const std::string name = install.filename().string();

  // Unpacking beside the install keeps the final rename on one file system.
  // Where the parent is not writable only the privileged runner can swap
  // anyway, so the files are unpacked in the temporary directory instead.
  bool privileged = false;
  int err = 0;
  auto staging = make_temp_dir(parent / ("." + name + ".update-XXXXXX"), err);
  if (!staging) {
    if (err != EACCES && err != EPERM)
      return fail("Could not create a temporary directory beside " + printable(install.string()) + ": " +
                  staging.error());
    privileged = true;
    staging = make_temp_dir(fs::temp_directory_path(ec) / "merivane-update-XXXXXX", err);
    if (!staging) return fail("Could not create a temporary directory: " + staging.error());
  }
  struct Cleanup {
    fs::path dir;
    bool armed = true;
    ~Cleanup() {
      if (armed) remove_tree(dir);
    }
  } cleanup{*staging};

  // libarchive refuses to write through any symbolic link in the path, the
  // temporary directory's own ancestors included.
  fs::path root = fs::canonical(*staging, ec);
  if (ec) return fail("Could not create a temporary directory: " + ec.message());
  fs::path unpacked = root / "new";
  if (::mkdir(unpacked.c_str(), 0700) != 0) return fail("Could not create a temporary directory: " + errno_text(errno));
  if (auto st = extract(archive_bytes, unpacked); !st) return st;
  auto new_root = new_install_root(unpacked, options.target.required_entry);
  if (!new_root) return fail(new_root.error());

  if (!privileged) {
    fs::path backup = root / "old";
    if (::rename(install.c_str(), backup.c_str()) == 0) {
      if (::rename(new_root->c_str(), install.c_str()) == 0) return {};
      err = errno;
      if (::rename(backup.c_str(), install.c_str()) != 0) {
        // The old install now lives only in the temporary directory: keep it
        // and say where, rather than delete the only copy.
        cleanup.armed = false;
        return fail(std::string(kMoveFailed) + ": " + errno_text(err) + "; the previous install is in " +
                    printable(backup.string()));
      }
      return fail(std::string(kMoveFailed) + ": " + errno_text(err));
    }
    err = errno;
    if (err != EACCES && err != EPERM) return fail(std::string(kMoveFailed) + ": " + errno_text(err));
  }
  return privileged_swap(options.privileged_runner, *new_root, install,
                         parent / ("." + name + ".old-" + random_suffix()));
}

}  // namespace merivane
