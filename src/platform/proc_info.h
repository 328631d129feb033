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
#include <string_view>
#include <vector>

#include "util/result.h"

namespace merivane {

// One socket of /proc/net/tcp or /proc/net/tcp6.
struct ProcNetEntry {
  // The local address in its usual text form: "127.0.0.1", "::",
  // "::ffff:127.0.0.1".
  std::string address;
  uint16_t port = 0;
  bool listening = false;
  uid_t uid = 0;
  unsigned long inode = 0;
};

// Reads one line of either table. Nothing for the title line and for a line
// that does not have the table's form.
std::optional<ProcNetEntry> parse_proc_net_line(std::string_view line);

// A connection to 127.0.0.1 reaches a socket listening on this address:
// 127.0.0.1, every IPv4 address, and their IPv6-mapped forms, and `::`, which
// also takes IPv4 unless the socket is IPV6_V6ONLY (which the tables do not
// show, so it counts). Other loopback addresses (127.0.0.2, ::1) are never
// reached.
bool reached_from_ipv4_loopback(std::string_view address);

// Of the listening entries on one port, those a connection to 127.0.0.1
// reaches. `::` counts, except beside an IPv4 listener (127.0.0.1, 0.0.0.0,
// or their mapped forms) of another user: the system lets a socket on `::`
// that takes IPv4 share the port with one of those only when both belong to
// the same user, so that one must be IPV6_V6ONLY.
std::vector<ProcNetEntry> reachable_listeners(const std::vector<ProcNetEntry>& entries, uint16_t port);

struct PortListener {
  uid_t uid = 0;
  // Nothing when no readable process holds the socket (another user's).
  std::optional<pid_t> pid;
};

// The listeners on TCP `port` that a connection to 127.0.0.1:`port` can
// reach. An error when the system's tables cannot be read: then nobody can
// tell who would answer.
Result<std::vector<PortListener>> loopback_listeners(uint16_t port);

// Calls `fn` with each process's id until it returns false.
void for_each_process(const std::function<bool(pid_t)>& fn);

// The executable a process runs, links resolved.
std::optional<std::filesystem::path> process_executable(pid_t pid);
// This program's own file, as the system started it (links resolved); the
// error's text is the system's reason when it cannot tell.
Result<std::filesystem::path> own_executable();
// The process's short name as the kernel keeps it ("python3").
std::optional<std::string> process_name(pid_t pid);
// The process group the process belongs to.
std::optional<pid_t> process_group(pid_t pid);
// When the process started, in clock ticks since boot: with the pid, it
// names one process even after the number has been reused.
std::optional<unsigned long long> process_start_time(pid_t pid);
// The process's parent and the user it runs as (its real uid), and whether
// it has ended and waits to be reaped.
std::optional<pid_t> process_parent(pid_t pid);
std::optional<uid_t> process_uid(pid_t pid);
bool process_is_zombie(pid_t pid);
// The value of `name` in the environment the process started with. Readable
// only for one's own processes; nothing otherwise, or when it is not set.
std::optional<std::string> process_environment_value(pid_t pid, std::string_view name);

}  // namespace merivane
