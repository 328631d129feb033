#pragma once
// Which process on the dashboard port is the application's own server, and
// which processes belong to that server: its group, its descendants, and
// everything that inherited its marker, including workers a crashed shell
// left behind.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace merivane {

// Set in the server's environment to the data directory it serves. Every
// process the server starts inherits it, whatever program it runs and
// whichever group it moves to, so the family can be found by it later.
inline constexpr const char* kServerMarker = "MERIVANE_SERVER_OF";

// Notes the group the server was started in (its leader's pid and start
// time) in the data directory. Failures are ignored: without the record a
// later start only cannot recognise a left-over group by its number.
void record_server_group(const std::filesystem::path& data_dir, pid_t leader);
void forget_server_group(const std::filesystem::path& data_dir);

// Ends every process of this user that belongs to the server of `data_dir`:
// `leader`'s group and descendants (when a live leader is given), and every
// process whose environment carries the marker for exactly this data
// directory. Never this process; `leader` itself is left to its Child to
// reap, adopted members are reaped here. Waits (briefly) until they are gone.
void end_server_family(const std::filesystem::path& data_dir, std::optional<pid_t> leader);

// At a start, before our server starts: ends what a crashed shell left
// behind. The recorded group when a member of it runs this data directory's
// interpreter or carries the marker, and every marked process; then drops
// the record. A record whose group has ended, or whose number now belongs to
// another program, is only dropped.
void end_stale_server_group(const std::filesystem::path& data_dir);

enum class PortOwner {
  Ours,     // nobody listens, or only the server the shell started
  Other,    // another program would answer a connection
  Unknown,  // the system would not say who listens
};

struct PortCheck {
  PortOwner owner = PortOwner::Ours;
  // For Other and Unknown: the text for the server-error screen, naming the
  // program when the system tells.
  std::string text;
};

// Who listens on the dashboard port where a connection to 127.0.0.1 arrives.
// Ours means the listeners are the server the shell started (`our_leader`'s
// group, or the recorded group running this data directory's interpreter).
// With `holds_port`, this process holds the port's socket for its server
// (the hand-over), and that listener is ours.
PortCheck check_port_owner(const std::filesystem::path& data_dir, std::optional<pid_t> our_leader,
                           bool holds_port = false);

}  // namespace merivane
