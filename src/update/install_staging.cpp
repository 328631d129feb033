/*
 * Makes, swaps and clears the temporary folders that an install passes through. A new tree takes
 * the install's place in swap_in, by one exchange or by two renames, and the caller learns where
 * the old tree went. Staging folders end in a six-character mkdtemp suffix, and the sweep for
 * leftovers recognises them by that shape, so the patterns used to create them and the name tests
 * must change together. Because everything moves by rename, the trees being swapped have to lie on
 * the same file system.
 */
#include "update/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/files.h"
#include "update/install_steps.h"
#include "util/fs.h"

namespace merivane {

namespace install_steps {

std::string unsafe_folder_text(std::string_view folder) {
  return "This copy of Merivane is in a folder that other users can change (" + std::string(folder) +
         "); it cannot be updated safely from here. Ask an administrator to move it into a system folder or "
         "reinstall it with install.sh in your own home.";
}

// Archive member names end up in updater.log; keep them on one line.
std::string printable(std::string_view s) {
  std::string out;
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
  // compare below 0x20 and turn into '?'.
  for (char c : s.substr(0, 200)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  if (s.size() > 200) out += "...";
  return out;
}


// Removes a tree even when some of its directories are read-only.
void remove_tree(const fs::path& root) {
  std::error_code ec;
  // remove_all reports failure both through ec and by returning the largest uintmax_t, so the
  // slower walk below runs only when the plain removal failed.
  if (fs::remove_all(root, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator opens a directory on the next increment, so the mode set here already applies
    // when it descends. Symlinks are passed over because chmod follows them and would change a
    // target outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(root.c_str(), 0700);
  fs::remove_all(root, ec);
}

Result<fs::path> make_temp_dir(const fs::path& pattern) {
  std::string buf = pattern.string();
  // mkdtemp replaces the trailing XXXXXX in the buffer itself, hence the writable copy; the
  // pattern must end in those six characters.
  if (!::mkdtemp(buf.data())) return fail_errno(errno);
  return fs::path(buf);
}

Status fsync_path(const fs::path& p, int flags) { return flush_to_disk(p, (flags & O_DIRECTORY) != 0); }

Status swap_in(const fs::path& new_root, const fs::path& install, const fs::path& staging, Cleanup& cleanup,
              bool& denied, fs::path& replaced) {
  int err = exchange_paths(new_root, install);
  if (err == 0) {
    (void)fsync_path(install.parent_path(), O_DIRECTORY);
    // After an exchange the old install sits at the path the new tree came from, which need not be
    // inside staging.
    replaced = new_root;
    return {};
  }
  // A refused permission is reported through `denied` with both trees still in place, so the
  // caller can try again with an administrator's rights.
  denied = err == EACCES || err == EPERM;
  if (denied) return fail(kMoveFailed);
  // Only these three errors lead on to the two renames; after others nothing has moved and the
  // attempt ends here.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP)
    return fail(std::string(kMoveFailed) + ": " + errno_text(err) + kOldKept);
  // Between the two renames nothing exists at the install path, and staging/old holds the only
  // copy of the old install.
  fs::path backup = staging / "old";
  if (::rename(install.c_str(), backup.c_str()) != 0)
    return fail(std::string(kMoveFailed) + ": " + errno_text(errno) + kOldKept);
  if (::rename(new_root.c_str(), install.c_str()) == 0) {
    (void)fsync_path(install.parent_path(), O_DIRECTORY);
    replaced = backup;
    return {};
  }
  // Saved at once, because the rename that restores the backup can overwrite errno.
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

fs::path without_trailing_slash(fs::path p) {
  p = p.lexically_normal();
  // Normalising "/a/b/" keeps the final slash, which leaves an empty filename, and parent_path
  // then gives "/a/b". The root "/" has no relative part and stays as it is.
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  return p;
}

}  // namespace install_steps

using namespace install_steps;

namespace {

bool is_mkdtemp_suffix(std::string_view s) {
  return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

}  // namespace

bool is_staging_name(std::string_view name, std::string_view install_name) {
  // For an install named "app" the prefix is ".app.update-", so ".app.update-aB3xY9" matches and
  // ".app.update-old" does not, its suffix being three characters long.
  std::string prefix = "." + std::string(install_name) + ".update-";
  return !install_name.empty() && name.starts_with(prefix) && is_mkdtemp_suffix(name.substr(prefix.size()));
}

bool is_temp_staging_name(std::string_view name) {
  return name.starts_with(kStagingPrefix) && is_mkdtemp_suffix(name.substr(std::string_view(kStagingPrefix).size()));
}

std::vector<fs::path> remove_stale_staging(const fs::path& install, const fs::path& temp_dir) {
  std::vector<fs::path> removed;
  // Without a valid marker at the install path nothing is swept: a run stopped between swap_in's
  // two renames leaves its only copy of the install in such a folder.
  if (!check_install_marker(install)) return removed;
  const std::string install_name = install.filename().string();
  // Matches are gathered first and deleted afterwards, so that no directory is changed while it is
  // being iterated.
  std::vector<fs::path> found;
  auto collect = [&](const fs::path& dir, auto matches) {
    if (dir.empty()) return;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (!matches(it->path().filename().string())) continue;
      struct stat sb {};
      // lstat keeps a symlink with a matching name from counting as a directory, and the owner
      // test leaves other users' folders alone, which matters in a shared temporary directory.
      if (::lstat(it->path().c_str(), &sb) == 0 && S_ISDIR(sb.st_mode) && sb.st_uid == ::geteuid())
        found.push_back(it->path());
    }
  };
  collect(install.parent_path(), [&](const std::string& n) { return is_staging_name(n, install_name); });
  collect(temp_dir, [](const std::string& n) { return is_temp_staging_name(n); });
  for (const auto& dir : found) {
    remove_tree(dir);
    std::error_code ec;
    // remove_tree returns no result, so the path is looked up again and only folders that are
    // really gone are reported.
    if (!fs::exists(fs::symlink_status(dir, ec))) removed.push_back(dir);
  }
  return removed;
}

}  // namespace merivane
