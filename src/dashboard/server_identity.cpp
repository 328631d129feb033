#include "dashboard/server_identity.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/proc_info.h"
#include "platform/process.h"
#include "base/timings.h"
#include "base/app_paths.h"
#include "util/fs.h"

namespace merivane {

namespace {

constexpr const char* kRecordFile = "server.pid";

struct GroupRecord {
  pid_t leader = 0;
  unsigned long long started = 0;
};

std::optional<GroupRecord> read_record(const std::filesystem::path& data_dir) {
  auto text = read_file(data_dir / kRecordFile);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  GroupRecord r;
  if (!(in >> r.leader >> r.started) || r.leader <= 1) return std::nullopt;
  return r;
}

// The interpreter of this data directory's environment, links resolved as
// /proc shows a running program's executable.
std::optional<std::filesystem::path> our_interpreter(const std::filesystem::path& data_dir) {
  std::error_code ec;
  auto real = std::filesystem::canonical(venv_python(data_dir), ec);
  if (ec) return std::nullopt;
  return real;
}

bool runs(pid_t pid, const std::optional<std::filesystem::path>& interpreter) {
  auto exe = process_executable(pid);
  return interpreter && exe && *exe == *interpreter;
}

// The marker of `data_dir`'s server is in the process's environment, and
// the process is this user's (another user's environment is unreadable
// anyway; the uid check keeps it so).
bool carries_marker(pid_t pid, const std::string& marker) {
  if (process_uid(pid) != ::getuid()) return false;
  return process_environment_value(pid, kServerMarker) == marker;
}

// A group number stays taken while any member lives, so a member of the
// recorded group running our interpreter, or carrying our marker, is one of
// ours. When the leader itself lives, it must be the process that was
// recorded.
bool recorded_group_is_ours(const GroupRecord& r, const std::optional<std::filesystem::path>& interpreter,
                            const std::string& marker) {
  if (auto started = process_start_time(r.leader); started && *started != r.started) return false;
  bool ours = false;
  for_each_process([&](pid_t pid) {
    if (process_group(pid) == r.leader && (runs(pid, interpreter) || carries_marker(pid, marker))) ours = true;
    return !ours;
  });
  return ours;
}

// `pid` is `leader` or descends from it, by the parents the system shows now.
bool descends_from(pid_t pid, pid_t leader, const std::map<pid_t, pid_t>& parents) {
  for (int hops = 0; hops < 256 && pid > 1; ++hops) {
    if (pid == leader) return true;
    auto it = parents.find(pid);
    if (it == parents.end()) return false;
    pid = it->second;
  }
  return false;
}

// The program in words ("Another program, python3,"), its process number for
// Details, which the setup page folds away.
std::string who(std::optional<pid_t> pid) {
  auto name = pid ? process_name(*pid) : std::nullopt;
  return name && !name->empty() ? "Another program, " + *name + "," : "Another program";
}

std::string details(pid_t pid) { return "\nDetails: process " + std::to_string(pid); }

}  // namespace

void record_server_group(const std::filesystem::path& data_dir, pid_t leader) {
  auto started = process_start_time(leader);
  if (!started) return;
  (void)atomic_write(data_dir / kRecordFile, std::to_string(leader) + " " + std::to_string(*started) + "\n");
}

void forget_server_group(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::remove(data_dir / kRecordFile, ec);
}

void end_server_family(const std::filesystem::path& data_dir, std::optional<pid_t> leader) {
  const pid_t self = ::getpid();
  const std::string marker = data_dir.string();
  // Members are stopped first and killed together at the end: a member
  // killed early could not fork any more, but one still running between two
  // looks could, and its child must be found by the next look.
  std::set<pid_t> stopped;
  for (int round = 0; round < 20; ++round) {
    std::map<pid_t, pid_t> parents;
    for_each_process([&](pid_t pid) {
      if (auto parent = process_parent(pid)) parents[pid] = *parent;
      return true;
    });
    std::vector<pid_t> found;
    for (const auto& [pid, parent] : parents) {
      if (pid == self || stopped.contains(pid) || process_is_zombie(pid)) continue;
      bool member = leader && (descends_from(pid, *leader, parents) || process_group(pid) == *leader);
      if (member || carries_marker(pid, marker)) found.push_back(pid);
    }
    if (found.empty()) break;
    for (pid_t pid : found) {
      ::kill(pid, SIGSTOP);
      stopped.insert(pid);
    }
  }
  for (pid_t pid : stopped) ::kill(pid, SIGKILL);
  // The port is free only once every member is gone. Members whose parent
  // is still there are reaped by it; those adopted by this process are
  // reaped here.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    bool running = false;
    for (pid_t pid : stopped) {
      if (leader && pid == *leader) continue;
      if (process_parent(pid) == self) reap_adopted(pid);
      if (::kill(pid, 0) == 0 && !process_is_zombie(pid)) running = true;
    }
    if (!running || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void end_stale_server_group(const std::filesystem::path& data_dir) {
  if (auto record = read_record(data_dir);
      record && recorded_group_is_ours(*record, our_interpreter(data_dir), data_dir.string())) {
    ::kill(-record->leader, SIGKILL);
    // The system reaps them, since their parent (the crashed shell) is not
    // there to.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::kill(-record->leader, 0) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Workers that left the group, or outlived its leader, still carry the
  // marker. The record's number may have been reused, so it names no
  // leader here.
  end_server_family(data_dir, std::nullopt);
  forget_server_group(data_dir);
}

PortCheck check_port_owner(const std::filesystem::path& data_dir, std::optional<pid_t> our_leader,
                           bool holds_port) {
  const std::string port = std::to_string(kServerPort);
  const std::string uses = " is using port " + port;
  const std::string hint = ", which Merivane's dashboard needs. Close that program, then choose Try again.";
  auto listeners = loopback_listeners(kServerPort);
  if (!listeners)
    return {PortOwner::Unknown, "Merivane couldn't tell which program is using port " + port + " (" +
                                    listeners.error().text + "). Choose Try again."};
  auto record = read_record(data_dir);
  auto interpreter = our_interpreter(data_dir);
  for (const auto& l : *listeners) {
    if (l.uid != ::geteuid()) return {PortOwner::Other, "Another user's program" + uses + hint};
    if (!l.pid) return {PortOwner::Other, who(std::nullopt) + uses + hint};
    // The socket this application holds for its server, and hands to it.
    if (holds_port && *l.pid == ::getpid()) continue;
    auto group = process_group(*l.pid);
    if (our_leader && group == *our_leader) continue;
    if (record && group == record->leader && runs(*l.pid, interpreter)) continue;
    return {PortOwner::Other, who(*l.pid) + uses + hint + details(*l.pid)};
  }
  return {};
}

}  // namespace merivane
