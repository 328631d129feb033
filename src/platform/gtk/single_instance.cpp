/*
 * Lets a process either become the instance that receives later launches or pass its own arguments
 * to the one already listening. Claiming takes a lock file, then tries to connect: an answer leads
 * to sending a JSON array over the stream, no listener leads to binding and listening on the same
 * path. On the receiving side a GLib watch accepts peers and gives each its own source and buffer,
 * and the text is parsed once the peer has ended its sending half. The watch borrows the
 * listener's descriptor, so the InstanceListener has to stay open while the watch exists.
 */
#include "platform/gtk/single_instance.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib-unix.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include "util/log.h"

namespace merivane {

namespace {

// A forwarded argument list is a handful of words; anything bigger is noise.
constexpr size_t kMaxForwardBytes = 1024 * 1024;
constexpr int kAckWaitMs = 5000;

// Owns a descriptor for one scope, so the early returns in claim_single_instance close the sockets
// and, by closing the lock file, drop the lock.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives the descriptor away; the -1 left behind keeps the destructor from closing what now
  // belongs to the caller.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // The terminating zero must fit as well: with Linux's 108-byte sun_path a path of 107 bytes
  // passes and one of 108 is refused rather than cut short.
  if (p.size() >= sizeof(addr.sun_path)) return fail("instance socket path is too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// send() may take part of the data, so the loop drops what went out and sends the rest.
// MSG_NOSIGNAL turns a vanished peer into an error; without it SIGPIPE would end the process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Hands the arguments to the running instance and waits a little for its
// answer. The instance reads them on its main loop; when that loop is busy
// the list waits in the socket and is acted on later.
void forward_args(int fd, const std::vector<std::string>& args, const std::string& activation_token) {
  std::string text = handover_text(args, activation_token);
  // The half-close after this send marks the end of the message: on_connection_ready parses at end
  // of stream, while this side can still receive the answer.
  if (!send_all(fd, text)) {
    shell_diag("could not hand the launch over to the running instance: " + errno_text(errno));
    return;
  }
  ::shutdown(fd, SHUT_WR);
  pollfd p{fd, POLLIN, 0};
  int ready;
  do ready = ::poll(&p, 1, kAckWaitMs);
  while (ready < 0 && errno == EINTR);
  char ack[8];
  if (ready <= 0 || ::recv(fd, ack, sizeof ack, 0) <= 0)
    shell_diag("the running instance has not answered yet; it will act on this launch when it is free");
}

using HandoverFn = std::function<void(Handover)>;

// What one accepted peer has sent so far, kept between main-loop callbacks. Its GLib source owns
// it, and close_connection frees it.
struct Connection {
  int fd;
  std::string data;
  std::shared_ptr<HandoverFn> on_args;
};

// Drains the non-blocking socket, as a message may arrive over several calls. G_SOURCE_CONTINUE
// waits for more; G_SOURCE_REMOVE makes GLib run close_connection, so the descriptor must not be
// closed here.
gboolean on_connection_ready(gint fd, GIOCondition, gpointer user_data) {
  auto* conn = static_cast<Connection*>(user_data);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      conn->data.append(buf, static_cast<size_t>(n));
      // Exactly 1,048,576 bytes still pass; one more ends the connection with no answer and no
      // callback.
      if (conn->data.size() > kMaxForwardBytes) return G_SOURCE_REMOVE;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    break;  // end of the message, or an error
  }
  // A peer that closes without sending leaves an empty text, which is not JSON and ends in the
  // log. The answer goes out before the callback runs, so the second launch need not wait for that
  // work; it confirms receipt, not a well-formed list.
  auto args = parse_handover(conn->data);
  (void)send_all(fd, "ok\n");
  if (args) {
    (*conn->on_args)(std::move(*args));
  } else {
    shell_diag("ignored a malformed hand-over from a second launch: " + args.error().text);
  }
  return G_SOURCE_REMOVE;
}

void close_connection(gpointer user_data) {
  auto* conn = static_cast<Connection*>(user_data);
  ::close(conn->fd);
  delete conn;
}

struct ListenerWatch {
  std::shared_ptr<HandoverFn> on_args;
};

// Accepts until the queue is empty. The listening socket is non-blocking, so the last accept4
// fails with EAGAIN instead of stopping the main loop.
gboolean on_listener_ready(gint fd, GIOCondition, gpointer user_data) {
  auto* watch = static_cast<ListenerWatch*>(user_data);
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;  // EAGAIN: nothing more waiting
    }
    // Only the same user may hand over arguments; the socket's folder and
    // mode already say so, and the peer's credentials confirm it.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      shell_diag("refused a hand-over from another user");
      ::close(c);
      continue;
    }
    // The new source takes over the connection and its descriptor. Sharing the callback lets a
    // half-read connection finish even if the listener's watch is removed first.
    auto* conn = new Connection{c, {}, watch->on_args};
    g_unix_fd_add_full(G_PRIORITY_DEFAULT, c, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                       on_connection_ready, conn, close_connection);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Call it after bind(): the device and inode recorded here are what close() compares before it
// removes the file.
InstanceListener::InstanceListener(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
}

// The moved-from object keeps -1, so its destructor neither closes the descriptor nor removes the
// socket file.
InstanceListener::InstanceListener(InstanceListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), dev_(other.dev_), ino_(other.ino_) {}

InstanceListener& InstanceListener::operator=(InstanceListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

InstanceListener::~InstanceListener() { close(); }

void InstanceListener::close() {
  if (fd_ < 0) return;
  // Remove the socket file only while it is still the one this descriptor is
  // bound to; a newer instance may have replaced it.
  struct stat on_disk {};
  // A failed stat counts as not ours, so the path is then left alone.
  bool ours = ::stat(path_.c_str(), &on_disk) == 0 && S_ISSOCK(on_disk.st_mode) && on_disk.st_dev == dev_ &&
              on_disk.st_ino == ino_;
  ::close(fd_);
  fd_ = -1;
  if (ours) ::unlink(path_.c_str());
}

Result<std::filesystem::path> instance_socket_path(const std::string& bundle_id,
                                                   const std::optional<std::filesystem::path>& data_dir) {
  std::filesystem::path dir;
  // An empty or relative value is ignored and falls through to data_dir.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && runtime[0] == '/') {
    dir = runtime;
  } else if (data_dir) {
    dir = *data_dir;
  } else {
    return fail("Could not resolve a place for the single-instance socket");
  }
  return dir / (bundle_id + ".sock");
}

Result<InstanceClaim> claim_single_instance(const std::filesystem::path& socket_path,
                                            const std::vector<std::string>& args,
                                            const std::string& activation_token) {
  std::error_code ec;
  auto dir = socket_path.parent_path();
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("Could not create " + dir.string() + ": " + ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  auto addr = socket_address(socket_path);
  if (!addr) return fail(addr.error());

  // Two launches at the same moment must not both decide that nobody listens.
  std::string lock_path = socket_path.string() + ".lock";
  // The lock lasts until this function returns, through bind() and listen(), so a launch that
  // waited finds a listening socket. The file stays on disk: deleting it could let two launches
  // lock different files under one name.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) return fail("Could not open " + lock_path + ": " + errno_text(errno));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail("Could not lock " + lock_path + ": " + errno_text(errno));
  }

  Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.get() < 0) return fail("Could not create the instance socket: " + errno_text(errno));
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
    // The arguments may carry an access code: they go to this user's own
    // instance only, never to a socket another account made where the
    // folder is shared.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid())
      return fail("Another account's program answers at " + socket_path.string() +
                  ", where your own running copy of Merivane should, so nothing was handed to it. Log out and "
                  "in again, or ask the computer's administrator to remove that file.");
    forward_args(client.get(), args, activation_token);
    InstanceClaim claim;
    claim.forwarded = true;
    return claim;
  }
  // Saved at once, since later calls may change errno.
  int err = errno;
  if (err == ECONNREFUSED) {
    // A socket file nobody listens on: the previous instance crashed.
    ::unlink(socket_path.c_str());
  } else if (err != ENOENT) {
    // Other errors, such as a refused permission, do not prove the socket is dead, so its file is
    // not removed.
    return fail("Could not reach the instance socket " + socket_path.string() + ": " + errno_text(err));
  }

  Fd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (server.get() < 0) return fail("Could not create the instance socket: " + errno_text(errno));
  // The socket is created private to the user from the start.
  mode_t old_mask = ::umask(0077);
  // The mask is process-wide, so it is put back right after bind(). With 0077 a socket that would
  // get mode 0777 gets 0700.
  int bound = ::bind(server.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  int bind_err = errno;
  ::umask(old_mask);
  if (bound != 0) return fail("Could not listen on " + socket_path.string() + ": " + errno_text(bind_err));
  if (::listen(server.get(), 16) != 0) {
    int listen_err = errno;
    ::unlink(socket_path.c_str());
    return fail("Could not listen on " + socket_path.string() + ": " + errno_text(listen_err));
  }
  InstanceClaim claim;
  // The listener takes the descriptor over while the lock is still held, so its stat sees the file
  // bound above.
  claim.listener = InstanceListener(server.release(), socket_path);
  return claim;
}

// Parsing runs without exceptions: bad text gives a discarded value. An empty array is valid and
// means a launch without arguments.
Result<std::vector<std::string>> parse_forwarded_args(const std::string& text) {
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_array()) return fail("not a JSON array");
  std::vector<std::string> out;
  for (const auto& a : json) {
    if (!a.is_string()) return fail("an argument is not a string");
    out.push_back(a.get<std::string>());
  }
  return out;
}

namespace {

// Accepts bytes 0x21 to 0x7e, so a space is refused too. The unsigned type makes bytes above 0x7f
// compare as large, not negative.
bool token_text(std::string_view token) {
  if (token.empty() || token.size() > 4096) return false;
  for (unsigned char c : token)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

}  // namespace

// ["a", "--activation-token=t1"] gives the argument "a" and the token "t1". An element with the
// prefix is taken out even when its token is unfit; of several fit tokens the last one stays.
Result<Handover> parse_handover(const std::string& text) {
  auto args = parse_forwarded_args(text);
  if (!args) return fail(args.error());
  Handover out;
  for (auto& a : *args) {
    if (std::string_view(a).starts_with(kActivationTokenArg)) {
      std::string_view token = std::string_view(a).substr(kActivationTokenArg.size());
      if (token_text(token)) out.activation_token = std::string(token);
      continue;
    }
    out.args.push_back(std::move(a));
  }
  return out;
}

std::string handover_text(const std::vector<std::string>& args, const std::string& activation_token) {
  nlohmann::json list(args);
  if (token_text(activation_token)) list.push_back(std::string(kActivationTokenArg) + activation_token);
  // Arguments need not be valid UTF-8, and dump() would throw on such bytes by default; here they
  // become the replacement character.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

unsigned watch_instance_listener(const InstanceListener& listener,
                                 std::function<void(std::vector<std::string>)> on_args) {
  return watch_instance_listener(listener, [on_args = std::move(on_args)](Handover h) { on_args(std::move(h.args)); });
}

// The source owns the ListenerWatch and deletes it when removed, but does not close the listener's
// descriptor.
unsigned watch_instance_listener(const InstanceListener& listener, std::function<void(Handover)> on_handover) {
  auto* watch = new ListenerWatch{std::make_shared<HandoverFn>(std::move(on_handover))};
  return g_unix_fd_add_full(G_PRIORITY_DEFAULT, listener.fd(), G_IO_IN, on_listener_ready, watch,
                            [](gpointer p) { delete static_cast<ListenerWatch*>(p); });
}

}  // namespace merivane
