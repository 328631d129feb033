#pragma once
// Which process on the dashboard port is the application's own server, and
// the record that lets a later start end a server group a crashed shell left
// behind.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace merivane {

// Notes the group the server was started in (its leader's pid and start
// time) in the data directory. Failures are ignored: without the record a
// later start only cannot recognise a left-over group.
void record_server_group(const std::filesystem::path& data_dir, pid_t leader);
void forget_server_group(const std::filesystem::path& data_dir);

// Ends the group the record names when a member of it still runs this data
// directory's interpreter, waits (briefly) until the group is gone, and
// drops the record. A record whose group has ended, or whose number now
// belongs to another program, is only dropped.
void end_stale_server_group(const std::filesystem::path& data_dir);

// Nothing when port 9222 is free or every listener on it is the server the
// shell started (`our_leader`'s group, or the recorded group running this
// data directory's interpreter). Otherwise the text for the server-error
// screen, naming the program when the system tells.
std::optional<std::string> foreign_port_holder(const std::filesystem::path& data_dir,
                                               std::optional<pid_t> our_leader);

}  // namespace merivane
