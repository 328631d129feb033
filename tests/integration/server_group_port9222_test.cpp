// The dashboard server and everything it starts, as one process group: a
// back end whose server forks a worker that shares its listening socket, as
// real web servers do. Stopping, restarting and quitting leave no member
// behind; after the shell is killed outright, the next start ends the group
// it left and serves. And a program of someone else's on the port is never
// shown as the dashboard.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "dashboard/dashboard.h"
#include "dashboard/server_identity.h"
#include "platform/net.h"
#include "platform/proc_info.h"
#include "support/app_fixture.h"
#include "support/processes.h"

namespace merivane {
namespace {

using namespace std::chrono_literals;
using testing::AppFixture;
using testing::process_alive;

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Short waits, except for the server's first answer: Python can take a
// while to start on a loaded machine.
Timings group_timings() {
  Timings t = testing::fast_timings();
  t.server_deadline = 20s;
  return t;
}

enum class Worker { InGroup, LeavesGroup };

// The venv interpreter is the system's Python (as a venv links it), running
// a server that forks a worker before it serves; the worker may call
// setsid() and so leave the server's process group.
void install_forking_backend(AppFixture& f, Worker worker = Worker::InGroup) {
  fs::remove(f.data_dir / "venv" / "bin" / "python");
  fs::create_symlink("/usr/bin/python3", f.data_dir / "venv" / "bin" / "python");
  testing::write_text(f.resource_dir / "src" / "combined_dashboard.py",
                      "import os, socket, time\n"
                      "C = " + std::string("'") + f.control.string() + "'\n"
                      "s = socket.socket()\n"
                      "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                      "s.bind(('127.0.0.1', 9222))\n"
                      "s.listen(64)\n"
                      "if os.fork() == 0:\n" +
                      std::string(worker == Worker::LeavesGroup ? "    os.setsid()\n" : "") +
                      "    with open(C + '/workers', 'a') as f: f.write(f'{os.getpid()}\\n')\n"
                      "    while True: s.accept()[0].close()\n"
                      "with open(C + '/leaders', 'a') as f: f.write(f'{os.getpid()}\\n')\n"
                      "while True: time.sleep(60)\n");
}

std::vector<pid_t> pids_in(const fs::path& file) {
  std::vector<pid_t> out;
  std::ifstream in(file);
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

// Members die by SIGKILL at once; the system reaps the orphaned ones soon after.
bool all_gone(const std::vector<pid_t>& pids) {
  for (int i = 0; i < 250; ++i) {
    bool any = false;
    for (pid_t p : pids) any = any || process_alive(p);
    if (!any) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Whatever a test leaves behind, passing or failing, must not hold port 9222
// for the next one: the fixture's temporary directory, which goes last, ends
// every process whose server variables name the data directory inside it.
struct GroupApp {
  AppFixture f;
  explicit GroupApp(Worker worker = Worker::InGroup) { install_forking_backend(f, worker); }

  void start() {
    f.mark_setup_complete();
    f.make_app(group_timings());
    f.start();
  }
  // The leader and its worker write their numbers in either order after
  // the fork, so a group is known only once both have.
  bool has_groups(size_t n) const {
    return pids_in(f.control / "workers").size() >= n && pids_in(f.control / "leaders").size() >= n;
  }
  // Waits for the `n`th leader and worker and the dashboard window.
  void wait_serving(size_t n) {
    ASSERT_TRUE(f.shell.run_until([&] { return has_groups(n); }, 20s));
    ASSERT_TRUE(f.shell.run_until([&] { return f.shell.has_window("main"); }, 20s));
  }
  std::vector<pid_t> group(size_t n) {
    return {pids_in(f.control / "leaders").at(n), pids_in(f.control / "workers").at(n)};
  }
};

TEST(ServerGroup, QuitEndsTheServerAndItsWorker) {
  GroupApp g;
  ::testing::internal::CaptureStderr();
  g.start();
  g.wait_serving(1);
  auto first = g.group(0);
  g.f.quit();
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(all_gone(first));
  EXPECT_FALSE(probe_loopback(kServerPort));
  EXPECT_FALSE(fs::exists(g.f.data_dir / "server.pid"));
}

TEST(ServerGroup, ARestartEndsTheOldGroupBeforeTheNewServerStarts) {
  GroupApp g;
  ::testing::internal::CaptureStderr();
  g.start();
  g.wait_serving(1);
  auto first = g.group(0);
  g.f.app->dashboard().restart_server();
  // The new server binds the same port, which only works once the old
  // worker has let go of it.
  ASSERT_TRUE(g.f.shell.run_until([&] { return g.has_groups(2); }, 20s));
  EXPECT_TRUE(all_gone(first));
  auto second = g.group(1);
  EXPECT_TRUE(process_alive(second[0]) && process_alive(second[1]));
  g.f.quit();
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(all_gone(second));
}

TEST(ServerGroup, AfterTheShellIsKilledTheNextStartEndsTheLeftOverGroup) {
  // The first shell runs in a process of its own, so that it can be killed
  // outright. Fork is sound only while this process runs no other thread,
  // as when CTest runs each case in a process of its own.
  if (std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()) > 1)
    GTEST_SKIP() << "needs a process without other threads (run this case on its own)";
  GroupApp g;
  g.f.mark_setup_complete();
  pid_t shell_pid = ::fork();
  ASSERT_GE(shell_pid, 0);
  if (shell_pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    g.f.make_app(group_timings());
    g.f.start();
    g.f.shell.run_until([] { return false; }, 120s);
    ::_exit(0);
  }
  ASSERT_TRUE(wait_until([&] { return g.has_groups(1); }, 20s));
  ASSERT_TRUE(wait_until([&] { return probe_loopback(kServerPort); }, 20s));
  auto old_group = g.group(0);
  ::kill(shell_pid, SIGKILL);
  ASSERT_EQ(::waitpid(shell_pid, nullptr, 0), shell_pid);
  // The leader dies with the shell; the worker it started keeps the port.
  ASSERT_TRUE(all_gone({old_group[0]}));
  ASSERT_TRUE(process_alive(old_group[1]));
  ASSERT_TRUE(probe_loopback(kServerPort));

  ::testing::internal::CaptureStderr();
  g.f.make_app(group_timings());
  g.f.start();
  g.wait_serving(2);
  EXPECT_TRUE(all_gone({old_group[1]}));
  EXPECT_TRUE(g.f.events_text("server-error").empty());
  auto fresh = g.group(1);
  EXPECT_TRUE(process_alive(fresh[0]) && process_alive(fresh[1]));
  g.f.quit();
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(all_gone(fresh));
}

TEST(ServerGroup, ARecordNamingAnotherProgramEndsNothing) {
  GroupApp g;
  // A left-over record whose group now runs a program that is not this
  // environment's interpreter (the number was reused).
  SpawnOptions sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"600"};
  auto stranger = testing::OwnedChild::spawn(sleeper);
  ASSERT_TRUE(stranger) << stranger.error().text;
  std::string start = testing::read_text("/proc/" + std::to_string(stranger->pid()) + "/stat");
  auto fields_after_name = start.substr(start.rfind(')') + 2);
  std::istringstream in(fields_after_name);
  std::string field;
  for (int i = 0; i < 20; ++i) in >> field;
  testing::write_text(g.f.data_dir / "server.pid", std::to_string(stranger->pid()) + " " + field + "\n");
  ::testing::internal::CaptureStderr();
  g.start();
  g.wait_serving(1);
  EXPECT_TRUE(process_alive(stranger->pid()));
  stranger->child().kill_and_reap();
  g.f.quit();
  ::testing::internal::GetCapturedStderr();
}

TEST(PortOwner, AnotherProgramOnThePortIsReportedNotShownAndTryAgainRecovers) {
  AppFixture f;
  // Someone else's server: not started by the shell, not its interpreter.
  // Owned by the test, so that a failing check does not leave it listening.
  SpawnOptions foreign;
  foreign.program = "/usr/bin/python3";
  foreign.args = {"-c",
                  "import socket\n"
                  "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                  "s.bind(('127.0.0.1', 9222)); s.listen(8)\n"
                  "while True: s.accept()[0].close()\n"};
  auto other = testing::OwnedChild::spawn(foreign);
  ASSERT_TRUE(other) << other.error().text;
  ASSERT_TRUE(wait_until([] { return probe_loopback(kServerPort); }, 10s));

  ::testing::internal::CaptureStderr();
  f.mark_setup_complete();
  f.make_app(group_timings());
  f.start();
  ASSERT_TRUE(f.shell.run_until([&] { return !f.shell.events_named("server-error").empty(); }, 20s));
  ASSERT_TRUE(f.shell.run_until([&] { return f.shell.window_is_focused("setup"); }, 10s));
  std::string text = f.events_text("server-error").at(0);
  // The program by name in the sentence; its number only under Details.
  EXPECT_EQ(text, "Another program, python3, is using port 9222, which Merivane's dashboard needs. Close that "
                  "program, then choose Try again.\nDetails: process " + std::to_string(other->pid()));
  EXPECT_FALSE(f.shell.has_window("main"));
  // The server the shell started could not bind the port and has ended by
  // itself; nothing stopped it because of the other program.
  for (pid_t p : f.server_pids()) EXPECT_TRUE(all_gone({p}));

  // Activation and "Try again" while it is still there: the same report.
  f.shell.reopen();
  ASSERT_TRUE(f.shell.call("setup", "retry_server_launch", Json::object()));
  ASSERT_TRUE(f.shell.run_until([&] { return f.shell.events_named("server-error").size() >= 3; }, 10s));
  EXPECT_FALSE(f.shell.has_window("main"));

  other->child().kill_and_reap();
  ASSERT_TRUE(f.shell.call("setup", "retry_server_launch", Json::object()));
  ASSERT_TRUE(f.shell.run_until([&] { return f.shell.has_window("main"); }, 20s));
  EXPECT_FALSE(f.shell.window_is_visible("setup"));
  f.quit();
  ::testing::internal::GetCapturedStderr();
}

TEST(ServerGroup, WorkersThatLeftTheGroupEndOnRestartAndQuit) {
  GroupApp g(Worker::LeavesGroup);
  ::testing::internal::CaptureStderr();
  g.start();
  g.wait_serving(1);
  auto first = g.group(0);
  ASSERT_NE(process_group(first[1]), process_group(first[0]));  // it did leave
  g.f.app->dashboard().restart_server();
  // The new server binds only once the old worker has let go of the port.
  ASSERT_TRUE(g.f.shell.run_until([&] { return g.has_groups(2); }, 20s));
  EXPECT_TRUE(all_gone(first));
  auto second = g.group(1);
  g.f.quit();
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(all_gone(second));
  EXPECT_FALSE(probe_loopback(kServerPort));
}

// A process started with `env` added to ours, killed and reaped when the
// test ends however it ends.
using Started = testing::OwnedChild;

std::unique_ptr<Started> start_with_env(std::vector<std::string> argv,
                                        std::vector<std::pair<std::string, std::string>> env,
                                        ProcessGroup group = ProcessGroup::Own) {
  SpawnOptions o;
  o.program = argv.at(0);
  o.args.assign(argv.begin() + 1, argv.end());
  o.env = std::move(env);
  o.group = group;
  auto child = Started::spawn(o);
  EXPECT_TRUE(child) << child.error().text;
  if (!child) return nullptr;
  return std::make_unique<Started>(std::move(*child));
}

TEST(ServerGroup, AfterACrashTheNextStartEndsEveryMarkedWorkerWhateverItRuns) {
  GroupApp g;
  const std::string data = g.f.data_dir.string();
  // What a crashed shell leaves: the recorded group's leader is gone, its
  // workers run `sleep`, one in the group and one that left it, all with
  // the server's environment.
  const std::string script =
      "sleep 600 & echo $! >> '" + g.f.control.string() + "/stale'\n"
      "setsid sleep 600 & echo $! >> '" + g.f.control.string() + "/stale'\n"
      "exec sleep 600\n";
  auto leader = start_with_env({"/bin/sh", "-c", script}, {{"TESSARY_DATA", data}, {kServerMarker, data}});
  ASSERT_TRUE(leader);
  ASSERT_TRUE(wait_until([&] { return pids_in(g.f.control / "stale").size() == 2; }, 10s));
  auto stale = pids_in(g.f.control / "stale");
  record_server_group(g.f.data_dir, leader->pid());
  ::kill(leader->pid(), SIGKILL);
  (void)leader->child().wait();
  for (pid_t p : stale) ASSERT_TRUE(process_alive(p));

  // Processes that are not this server's: no marker, and the marker of a
  // neighbouring data directory. They must survive. (In this process's own
  // group: quitting ends the groups of the App's children, which a child
  // that leads its own group would count as.)
  auto unmarked = start_with_env({"/bin/sleep", "600"}, {}, ProcessGroup::Inherit);
  auto neighbour =
      start_with_env({"/bin/sleep", "600"}, {{kServerMarker, data + "-other"}}, ProcessGroup::Inherit);
  ASSERT_TRUE(unmarked && neighbour);

  ::testing::internal::CaptureStderr();
  g.start();
  g.wait_serving(1);
  EXPECT_TRUE(all_gone(stale));
  EXPECT_TRUE(process_alive(unmarked->pid()));
  EXPECT_TRUE(process_alive(neighbour->pid()));
  EXPECT_TRUE(g.f.events_text("server-error").empty());
  g.f.quit();
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(all_gone(g.group(0)));
  EXPECT_TRUE(process_alive(unmarked->pid()));
  EXPECT_TRUE(process_alive(neighbour->pid()));
}

// A Python program run as user nobody: `body` after `import socket, time`,
// then a long sleep.
std::unique_ptr<Started> as_nobody(const std::string& body) {
  return start_with_env({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                         "-c", "import socket, time\n" + body + "time.sleep(600)\n"},
                        {});
}

bool table_has(const char* table, const std::string& local) {
  return testing::read_text(table).find(" " + local + " ") != std::string::npos;
}

TEST(PortOwner, AnotherUsersListenersThatA127001ConnectionNeverReachesLeaveOurServerServing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  AppFixture f;
  // User nobody on 127.0.0.2 and on ::1: neither takes a connection to
  // 127.0.0.1:9222.
  auto others = as_nobody(
      "a = socket.socket(); a.bind(('127.0.0.2', 9222)); a.listen(8)\n"
      "b = socket.socket(socket.AF_INET6); b.bind(('::1', 9222)); b.listen(8)\n");
  ASSERT_TRUE(others);
  ASSERT_TRUE(wait_until(
      [] {
        return table_has("/proc/net/tcp", "0200007F:2406") &&
               table_has("/proc/net/tcp6", "00000000000000000000000001000000:2406");
      },
      10s))
      << "another user's listeners did not come up";

  ::testing::internal::CaptureStderr();
  f.mark_setup_complete();
  f.make_app(group_timings());
  f.start();
  ASSERT_TRUE(f.shell.run_until([&] { return f.shell.has_window("main"); }, 20s));
  // Activation checks again: still ours.
  f.app->activate_app();
  std::this_thread::sleep_for(1s);
  f.shell.pump();
  EXPECT_TRUE(f.events_text("server-error").empty());

  // Then on :: for IPv6 only, beside our server on 127.0.0.1 (which the
  // system would refuse if that socket took IPv4): activation and reload
  // still find our server.
  others.reset();
  auto v6only = as_nobody(
      "c = socket.socket(socket.AF_INET6); c.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)\n"
      "c.bind(('::', 9222)); c.listen(8)\n");
  ASSERT_TRUE(v6only);
  ASSERT_TRUE(wait_until([] { return table_has("/proc/net/tcp6", "00000000000000000000000000000000:2406"); }, 10s));
  f.app->activate_app();
  f.shell.click_app_menu("reload");
  std::this_thread::sleep_for(1s);
  f.shell.pump();
  EXPECT_TRUE(f.events_text("server-error").empty());
  ASSERT_EQ(f.server_pids().size(), 1u);
  EXPECT_TRUE(process_alive(f.server_pids()[0]));
  EXPECT_TRUE(probe_loopback(kServerPort));
  f.quit();
  ::testing::internal::GetCapturedStderr();
}

// A system that will not show its listener table must not be read as "only
// ours": that would open windows on whatever answers the port. The child
// hides the table from itself (a private mount namespace, the test process
// has threads and cannot take one).
TEST(PortOwner, AnUnreadableListenerTableIsUnknownNeverOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "hiding /proc/net needs root";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc/self/net", "tmpfs", 0, nullptr) != 0)
      ::_exit(10);
    auto check = check_port_owner("/nonexistent/merivane-data", std::nullopt);
    bool unknown = check.owner == PortOwner::Unknown && check.text.find("couldn't tell") != std::string::npos;
    ::_exit(unknown ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "an unreadable listener table was not reported as unknown";
}

}  // namespace
}  // namespace merivane
