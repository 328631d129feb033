#include "support/test_support.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "dashboard/server_identity.h"
#include "platform/proc_info.h"
#include "support/processes.h"

namespace merivane::testing {

TempDir::TempDir() {
  fs::path base = fs::temp_directory_path();
  std::string tmpl = (base / "merivane-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// Before the files go, every process of ours whose environment names a data
// directory in here (servers, their workers, stand-ins carrying the same
// variables): whatever a test leaves running, passing or failing, must not
// hold the dashboard port, or ctest's output, for the tests after it.
TempDir::~TempDir() {
  end_processes_under(path_);
  std::error_code ec;
  // Tests may leave directories without write permission behind.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path_, ec);
}

void end_processes_under(const fs::path& dir) {
  const std::string prefix = dir.string();
  auto inside = [&](const std::optional<std::string>& value) {
    return value && value->starts_with(prefix) && (value->size() == prefix.size() || (*value)[prefix.size()] == '/');
  };
  const uid_t me = ::geteuid();
  std::vector<pid_t> killed;
  for_each_process([&](pid_t pid) {
    if (pid == ::getpid() || process_uid(pid) != me || process_is_zombie(pid)) return true;
    if (inside(process_environment_value(pid, kServerMarker)) ||
        inside(process_environment_value(pid, "TESSARY_DATA"))) {
      ::kill(pid, SIGKILL);
      killed.push_back(pid);
    }
    return true;
  });
  // A killed process lets go of its sockets as it ends; this process may
  // have to reap it (a child, or adopted as subreaper) before it is gone.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (pid_t pid : killed) {
    while (std::chrono::steady_clock::now() < deadline) {
      reap_adopted(pid);
      if (::kill(pid, 0) != 0 || process_is_zombie(pid)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

Result<OwnedChild> OwnedChild::spawn(SpawnOptions options) {
  options.die_with_parent = DieWithParent::Yes;
  if (options.log_file.empty()) {
    if (options.out == Stdio::Inherit) options.out = Stdio::Null;
    if (options.err == Stdio::Inherit) options.err = Stdio::Null;
  }
  auto child = merivane::spawn(options);
  if (!child) return fail(child.error());
  return OwnedChild(std::move(*child));
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_script(const fs::path& path, const std::string& text) {
  write_text(path, text);
  ::chmod(path.c_str(), 0755);
}

Timings fast_timings(int divisor) {
  Timings t;
  auto scale = [divisor](milliseconds d) { return milliseconds(std::max<long long>(1, d.count() / divisor)); };
  t.startup_gate_wait = scale(t.startup_gate_wait);
  t.uv_retry_step = scale(t.uv_retry_step);
  t.server_retry_step = scale(t.server_retry_step);
  t.server_deadline = scale(t.server_deadline);
  t.server_probe_interval = scale(t.server_probe_interval);
  t.update_delay = scale(t.update_delay);
  t.restore_gap = scale(t.restore_gap);
  t.claude_version_limit = scale(t.claude_version_limit);
  t.claude_validation_limit = scale(t.claude_validation_limit);
  return t;
}

}  // namespace merivane::testing
