#pragma once
// What the system tells about other processes and the sockets they listen
// on. Everything here reads /proc at the moment of the call; a process can
// end right after, so every answer may be out of date by the time it is used.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace merivane {

struct PortListener {
  uid_t uid = 0;
  // Nothing when no readable process holds the socket (another user's).
  std::optional<pid_t> pid;
};

// The listeners on TCP `port` that a connection to 127.0.0.1 could reach
// (bound to a loopback address or to every address, IPv4 or IPv6).
std::vector<PortListener> loopback_listeners(uint16_t port);

// Calls `fn` with each process's id until it returns false.
void for_each_process(const std::function<bool(pid_t)>& fn);

// The executable a process runs, links resolved.
std::optional<std::filesystem::path> process_executable(pid_t pid);
// The process's short name as the kernel keeps it ("python3").
std::optional<std::string> process_name(pid_t pid);
// The process group the process belongs to.
std::optional<pid_t> process_group(pid_t pid);
// When the process started, in clock ticks since boot: with the pid, it
// names one process even after the number has been reused.
std::optional<unsigned long long> process_start_time(pid_t pid);

}  // namespace merivane
