#pragma once
// One running instance per user: the first launch listens on a Unix-domain
// socket named after the bundle identifier; a later launch hands its
// arguments over that socket and ends. No toolkit types: the entry point
// claims the instance before any window or toolkit exists.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace merivane {

// The listening end of the first instance. Movable; closing it (destructor or
// close()) also removes the socket file, so the next launch starts cleanly.
class InstanceListener {
 public:
  InstanceListener() = default;
  // Takes a bound, listening socket and the file it is bound to.
  InstanceListener(int fd, std::filesystem::path path);
  InstanceListener(InstanceListener&& other) noexcept;
  InstanceListener& operator=(InstanceListener&& other) noexcept;
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;
  ~InstanceListener();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  bool valid() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
  std::filesystem::path path_;
  // The socket file's identity when it was bound.
  unsigned long long dev_ = 0, ino_ = 0;
};

struct InstanceClaim {
  // True when a running instance took the arguments; this process should end.
  bool forwarded = false;
  InstanceListener listener;  // valid when this process is the first instance
};

// The socket's place: $XDG_RUNTIME_DIR/<bundle id>.sock, else the same name in
// the application's data directory (`data_dir`, when it is known).
Result<std::filesystem::path> instance_socket_path(const std::string& bundle_id,
                                                   const std::optional<std::filesystem::path>& data_dir);

// Connects to a running instance and hands it `args` and the launch's
// `activation_token` (the desktop's permission to raise a window: Wayland's
// XDG_ACTIVATION_TOKEN or X11's DESKTOP_STARTUP_ID; empty for none), or,
// when none answers (no socket, or a stale file left by a crash), becomes
// the first instance and listens. Two launches racing each other are
// serialised by a lock file.
[[nodiscard]] Result<InstanceClaim> claim_single_instance(const std::filesystem::path& socket_path,
                                                          const std::vector<std::string>& args,
                                                          const std::string& activation_token = {});

// The forwarded argument list as it travels: a JSON array of strings. An
// error for anything else.
[[nodiscard]] Result<std::vector<std::string>> parse_forwarded_args(const std::string& text);

// A second launch as the first instance receives it. The token travels as
// one more element of the array, kActivationTokenArg followed by the token,
// so that an instance that does not know it reads an argument it ignores.
struct Handover {
  std::vector<std::string> args;
  std::string activation_token;
};
inline constexpr std::string_view kActivationTokenArg = "--activation-token=";

// The hand-over's arguments with the token taken out of them. A token that is
// not printable ASCII, or longer than 4 KiB, is dropped.
[[nodiscard]] Result<Handover> parse_handover(const std::string& text);

// The forwarded form: a JSON array of `args`, then the token's element when
// there is a token.
[[nodiscard]] std::string handover_text(const std::vector<std::string>& args, const std::string& activation_token);

// First instance: watches the listener on the default GLib main context and
// calls `on_args` there (the main thread) with each forwarded list. Peers that
// run as another user are turned away. Returns the watch's source id.
unsigned watch_instance_listener(const InstanceListener& listener,
                                 std::function<void(std::vector<std::string>)> on_args);
// The same, with the activation token the launch brought.
unsigned watch_instance_listener(const InstanceListener& listener, std::function<void(Handover)> on_handover);

}  // namespace merivane
