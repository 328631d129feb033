/*
 * Reads whole files, replaces files in one step, makes folders private and flushes paths to disk,
 * all on POSIX calls. A replacement is written to a temporary file beside its target, flushed,
 * then renamed over it, so a reader opening the name finds the old content or the new. The shorter
 * `atomic_write` only turns a file mode into options for the longer one. Failures come back as
 * errno values, saved before any cleanup call can overwrite them.
 */
#include "util/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace merivane {

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail_errno(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> read_file_or_empty(const fs::path& path) {
  auto text = read_file(path);
  // A dangling link counts as missing too: writing creates its target.
  if (!text && text.error().code == ENOENT) return std::string();
  return text;
}

namespace {

// Where the file behind `path` is: the end of its link chain, which need not
// exist yet.
Result<fs::path> link_target(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    // A path that cannot be examined ends the chain too, so a dangling link yields the name to
    // create.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    fs::path next = fs::read_symlink(path, ec);
    if (ec) return fail_errno(ec.value());
    // A relative target counts from the link's own folder: /a/b pointing to c gives /a/c.
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return fail_errno(ELOOP);
}

// 0 when everything was written, the errno otherwise.
int write_all(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take only part of the data; the next one continues from here.
    off += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

Status atomic_write(const fs::path& path, std::string_view data, const WriteOptions& options) {
  static std::atomic<unsigned> counter{0};
  fs::path target = path;
  if (options.links == Links::UpdateTarget) {
    auto resolved = link_target(path);
    if (!resolved) return fail(resolved.error());
    target = *resolved;
  }
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // Same folder as the target, because rename cannot cross file systems. Process id and counter
  // keep simultaneous writers apart, as in ".notes.tmp-812-0".
  fs::path tmp = dir / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                        std::to_string(counter.fetch_add(1)));

  mode_t mode = options.mode;
  bool set_mode = options.existing == ExistingMode::Set;
  struct stat st;
  if (!set_mode && ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
    set_mode = true;
  }
  // A mode that is set is applied after creation, and until then only the
  // owner has access: a private file is never readable by others, not even
  // for a moment. A new file otherwise gets `mode` as the umask allows.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, set_mode ? mode & 0700 : mode);
  if (fd < 0) return fail_errno(errno);
  auto give_up = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail_errno(err);
  };
  if (int err = write_all(fd, data)) return give_up(err);
  // Must precede the rename, or a crash could leave the new name on incomplete data.
  if (::fsync(fd) != 0) return give_up(errno);
  if (set_mode && ::fchmod(fd, mode) != 0) return give_up(errno);
  int closed = ::close(fd);
  // Keeps `give_up` from closing the descriptor twice; its number may already belong to another
  // thread's file.
  fd = -1;
  if (closed != 0) return give_up(errno);
  // Asked after the slow writing and flushing, right before the target is replaced.
  if (options.unchanged && !options.unchanged()) {
    ::unlink(tmp.c_str());
    return fail(Error(std::string(kChangedMeanwhile), EAGAIN));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return give_up(errno);
  // The rename itself reaches the disk with the directory.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Status atomic_write(const fs::path& path, std::string_view data, FileMode mode) {
  WriteOptions o;
  o.mode = static_cast<mode_t>(mode);
  o.existing = mode == FileMode::Private ? ExistingMode::Set : ExistingMode::Keep;
  return atomic_write(path, data, o);
}

Status make_private_folder(const fs::path& dir, FolderContents contents) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  // EEXIST may also mean a file or a link; the open below refuses both.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno(errno);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail_errno(err);
  }
  // 0755 & 077 is 055, so wide; 0500 is not, and its contents are left alone.
  bool wide = (st.st_mode & 077) != 0;
  if (st.st_uid != ::geteuid() || (st.st_mode & 07777) == 0700) {
    ::close(fd);
    return {};
  }
  int changed = ::fchmod(fd, 0700);
  int err = errno;
  ::close(fd);
  if (changed != 0) return fail_errno(err);
  if (contents == FolderContents::Keep || !wide) return {};
  // The folder itself is already 0700 here, which shuts others out while its entries are
  // tightened.
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat entry {};
    // Links are skipped because chmod would follow them and change a file elsewhere.
    if (::lstat(it->path().c_str(), &entry) != 0 || S_ISLNK(entry.st_mode) || entry.st_uid != ::geteuid()) continue;
    // Drops group and other bits only: 0644 becomes 0600, 0755 becomes 0700.
    if (entry.st_mode & 077) (void)::chmod(it->path().c_str(), entry.st_mode & 07700);
  }
  return {};
}

bool file_exists(const fs::path& path) {
  struct stat st;
  // Follows links, so a dangling one counts as absent; a folder counts as present.
  return ::stat(path.c_str(), &st) == 0;
}

Status flush_to_disk(const fs::path& path, bool directory) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (directory ? O_DIRECTORY : 0));
  if (fd < 0) return fail_errno(errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail_errno(err);
  return {};
}

}  // namespace merivane
