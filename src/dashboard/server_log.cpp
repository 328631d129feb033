#include "dashboard/server_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "dashboard/dashboard.h"
#include "platform/process.h"
#include "util/fs.h"
#include "util/log.h"

namespace merivane {

namespace {

constexpr size_t kStartLines = 1000;
// What a start looks at of the old log: enough for its last lines of any
// ordinary length, and a fixed cost however big a runaway left the file.
constexpr size_t kStartTail = 256 * 1024;

int open_log(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

std::string read_tail(const std::filesystem::path& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  std::string text;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    off_t size = st.st_size;
    off_t from = size > static_cast<off_t>(limit) ? size - static_cast<off_t>(limit) : 0;
    text.resize(static_cast<size_t>(size - from));
    size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::pread(fd, text.data() + got, text.size() - got, from + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
    // A cut inside a line (or inside a character) starts at the next line.
    if (from > 0) {
      auto nl = text.find('\n');
      text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
    }
  }
  ::close(fd);
  return text;
}

// The open log file, moved aside to server.log.1 when it passes the cap.
class BoundedLog {
 public:
  BoundedLog(std::filesystem::path path, size_t cap) : path_(std::move(path)), cap_(cap) { reopen(); }
  ~BoundedLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  BoundedLog(const BoundedLog&) = delete;
  BoundedLog& operator=(const BoundedLog&) = delete;

  void write(const char* data, size_t size) {
    if (fd_ < 0) reopen();
    if (fd_ < 0) return;
    // Another writer (a previous server's copier still draining a worker)
    // may share the file: its size on disk is what counts.
    struct stat st{};
    size_t now = ::fstat(fd_, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    if (now > 0 && now + size > cap_) {
      std::error_code ec;
      std::filesystem::path old = path_;
      old += ".1";
      std::filesystem::rename(path_, old, ec);
      reopen();
      if (fd_ < 0) return;
    }
    // A single burst larger than the whole cap keeps only its end.
    if (size > cap_) {
      data += size - cap_;
      size = cap_;
    }
    while (size > 0) {
      ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk: this output is lost, the server is not held up
      data += n;
      size -= static_cast<size_t>(n);
    }
  }

 private:
  void reopen() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = open_log(path_);
  }
  std::filesystem::path path_;
  size_t cap_;
  int fd_ = -1;
};

}  // namespace

void start_server_log(const std::filesystem::path& data_dir) {
  auto path = data_dir / kServerLogName;
  std::string stamp = utc_stamp(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  (void)atomic_write(path, append_log_entry(read_tail(path, kStartTail), "--- " + stamp + "  server start", kStartLines),
                     FileMode::Private);
}

ServerPipes& ServerPipes::operator=(ServerPipes&& o) noexcept {
  if (this != &o) {
    this->~ServerPipes();
    out = std::exchange(o.out, -1);
    err = std::exchange(o.err, -1);
  }
  return *this;
}

ServerPipes::~ServerPipes() {
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  out = err = -1;
}

ServerPipes server_pipes(const Child& child) {
  ServerPipes p;
  if (child.stdout_fd() >= 0) p.out = ::fcntl(child.stdout_fd(), F_DUPFD_CLOEXEC, 3);
  if (child.stderr_fd() >= 0) p.err = ::fcntl(child.stderr_fd(), F_DUPFD_CLOEXEC, 3);
  return p;
}

void copy_server_output(ServerPipes pipes, const std::filesystem::path& data_dir, std::stop_token stop,
                        size_t cap) {
  BoundedLog log(data_dir / kServerLogName, cap);
  // Each pipe is closed when it ends; what is open at a stop closes with `pipes`.
  int* fds[2] = {&pipes.out, &pipes.err};
  char buf[64 * 1024];
  while ((*fds[0] >= 0 || *fds[1] >= 0) && !stop.stop_requested()) {
    pollfd pfds[2];
    int which[2];
    int count = 0;
    for (int i = 0; i < 2; ++i)
      if (*fds[i] >= 0) {
        pfds[count] = {*fds[i], POLLIN, 0};
        which[count++] = i;
      }
    // Short waits, so a stop request is seen soon.
    int r = ::poll(pfds, static_cast<nfds_t>(count), 200);
    if (r < 0 && errno != EINTR) break;
    for (int k = 0; k < count && r > 0; ++k) {
      if (!(pfds[k].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
      ssize_t n = ::read(pfds[k].fd, buf, sizeof buf);
      if (n > 0) {
        log.write(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(*fds[which[k]]);
        *fds[which[k]] = -1;
      }
    }
  }
}

void Dashboard::watch_server_output(ServerPipes pipes, const std::filesystem::path& data_dir) {
  if (pipes.out < 0 && pipes.err < 0) return;
  auto shared = std::make_shared<ServerPipes>(std::move(pipes));
  auto st = s_.threads.start_thread("the server log", [shared, data_dir](std::stop_token stop) {
    copy_server_output(std::move(*shared), data_dir, stop);
  });
  if (!st) shell_diag(st.error().text);
}

}  // namespace merivane
