#include "dashboard/server_identity.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <sstream>
#include <thread>

#include "platform/proc_info.h"
#include "shell/app.h"
#include "shell/app_paths.h"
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

// A group number stays taken while any member lives, so a member of the
// recorded group running our interpreter is one of ours. When the leader
// itself lives, it must be the process that was recorded.
bool recorded_group_is_ours(const GroupRecord& r, const std::optional<std::filesystem::path>& interpreter) {
  if (auto started = process_start_time(r.leader); started && *started != r.started) return false;
  bool ours = false;
  for_each_process([&](pid_t pid) {
    if (process_group(pid) == r.leader && runs(pid, interpreter)) ours = true;
    return !ours;
  });
  return ours;
}

std::string describe(pid_t pid) {
  auto name = process_name(pid);
  return "(" + (name && !name->empty() ? *name + ", " : std::string()) + "process " + std::to_string(pid) + ")";
}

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

void end_stale_server_group(const std::filesystem::path& data_dir) {
  auto record = read_record(data_dir);
  if (!record) return;
  if (recorded_group_is_ours(*record, our_interpreter(data_dir))) {
    ::kill(-record->leader, SIGKILL);
    // The port is free only once every member is gone; the system reaps
    // them, since their parent (the crashed shell) is not there to.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::kill(-record->leader, 0) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  forget_server_group(data_dir);
}

std::optional<std::string> foreign_port_holder(const std::filesystem::path& data_dir,
                                               std::optional<pid_t> our_leader) {
  const std::string lead = "Another program is using port " + std::to_string(kServerPort);
  const std::string hint = ", which Merivane's dashboard needs. Close that program, then choose Try again.";
  auto record = read_record(data_dir);
  auto interpreter = our_interpreter(data_dir);
  for (const auto& l : loopback_listeners(kServerPort)) {
    if (l.uid != ::geteuid()) return lead + " (a program of another user)" + hint;
    if (!l.pid) return lead + hint;
    auto group = process_group(*l.pid);
    if (our_leader && group == *our_leader) continue;
    if (record && group == record->leader && runs(*l.pid, interpreter)) continue;
    return lead + " " + describe(*l.pid) + hint;
  }
  return std::nullopt;
}

}  // namespace merivane
