// The server's supervision where what the system tells is odd:
//  - the listener table cannot be read: nobody can tell who answers on the
//    port, so no window opens on it, neither from the start nor from an
//    activation;
//  - another program's name holds what looks like a field of the stand-in
//    page: the page shows it as it stands;
//  - a worker whose name holds ") Z 1 1 1 1", which a reader of
//    /proc/<pid>/stat that takes the first ")" as the name's end reads as a
//    zombie child of init: it is still ended at quit.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "dashboard/dashboard.h"
#include "dashboard/server_identity.h"
#include "platform/net.h"
#include "support/app_fixture.h"
#include "support/processes.h"

namespace merivane {
namespace {

using namespace std::chrono_literals;
using testing::AppFixture;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool any_dashboard_window(AppFixture& f) {
  for (const auto& label : f.shell.window_labels())
    if (is_dashboard_label(label)) return true;
  return false;
}

// Runs `body` in a child that sees an empty /proc/net (a private mount
// namespace; the test process has threads by now, its fresh child has none).
// `body` returns what it missed, nothing when everything held.
void with_unreadable_listener_table(const std::function<std::string()>& body) {
  if (::geteuid() != 0) GTEST_SKIP() << "hiding /proc/net needs root";
  testing::TempDir tmp;
  const fs::path missed = tmp / "missed";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc/self/net", "tmpfs", 0, nullptr) != 0)
      ::_exit(10);
    std::ofstream(missed) << body();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testing::read_text(missed), "");
}

TEST(ServerEdges, AnUnknownPortOwnerNeverOpensAWindow) {
  with_unreadable_listener_table([] {
    AppFixture f;
    ::testing::internal::CaptureStderr();
    f.mark_setup_complete();
    f.make_app(f.recording_timings());
    f.start();
    auto failed_with_unknown = [&](size_t n) {
      auto texts = f.events_text("server-error");
      return texts.size() >= n && contains(texts.back(), "couldn't tell which program is using port 9222");
    };
    // The server serves, but nothing says it is ours.
    std::string missed = [&]() -> std::string {
      if (!f.shell.run_until([&] { return failed_with_unknown(1); }, 30s)) return "no report at the start";
      if (!server_answers()) return "the server did not serve";
      if (any_dashboard_window(f)) return "a window opened at the start";
      // An activation and "Try again" check the port again: the same.
      f.shell.reopen();
      if (!f.shell.run_until([&] { return failed_with_unknown(2); }, 30s)) return "no report on activation";
      if (!f.shell.call("setup", "retry_server_launch", Json::object())) return "Try again was not taken";
      if (!f.shell.run_until([&] { return failed_with_unknown(3); }, 30s)) return "no report on Try again";
      f.shell.run_until([] { return false; }, 300ms);
      if (any_dashboard_window(f)) return "a window opened on activation or Try again";
      return {};
    }();
    f.quit();
    ::testing::internal::GetCapturedStderr();
    return missed;
  });
}

// Another program takes the port while our server has not answered; its
// name, which its owner chose, reaches the stand-in in the opening window.
TEST(ServerEdges, AStandInShowsAProgramNameHoldingFieldMarksAsItStands) {
  for (const std::string name : {"{{heading}}", "{{try_again}}"}) {
    SCOPED_TRACE(name);
    AppFixture f;
    f.set_mode("server_mode", "hang");
    SpawnOptions foreign;
    foreign.program = "/usr/bin/python3";
    foreign.args = {"-c",
                    "import socket, sys, time\n"
                    "open('/proc/self/comm', 'w').write(sys.argv[1])\n"
                    "time.sleep(1.5)\n"
                    "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                    "s.bind(('127.0.0.1', 9222)); s.listen(8)\n"
                    "while True: s.accept()[0].close()\n",
                    name};
    auto other = testing::OwnedChild::spawn(foreign);
    ASSERT_TRUE(other) << other.error().text;

    ::testing::internal::CaptureStderr();
    f.mark_setup_complete();
    Timings t = f.recording_timings(100);
    t.server_deadline = 30s;
    t.opening_window_after = 500ms;
    f.make_app(t);
    f.start();
    ASSERT_TRUE(f.shell.run_until([&] { return f.shell.has_window("main"); }, 20s));
    ASSERT_TRUE(f.shell.run_until([&] { return !f.shell.events_named("server-error").empty(); }, 30s));
    std::string html;
    ASSERT_TRUE(f.shell.run_until([&] {
      auto w = f.shell.window("main");
      html = w ? w->in_place_html : std::string();
      return contains(html, "couldn’t start");
    }));
    const std::string shown = "Another program, " + name + ", is using port 9222";
    EXPECT_TRUE(contains(html, "process " + std::to_string(other->pid()))) << html;
    EXPECT_TRUE(contains(f.events_text("server-error").at(0), shown)) << f.events_text("server-error").at(0);
    EXPECT_TRUE(contains(html, shown)) << html;
    EXPECT_TRUE(contains(html, "<h1>The practice server couldn’t start</h1>")) << html;
    f.quit();
    ::testing::internal::GetCapturedStderr();
  }
}

std::vector<pid_t> pids_in(const fs::path& file) {
  std::vector<pid_t> out;
  std::ifstream in(file);
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

TEST(ServerEdges, AWorkerWhoseNameLooksLikeTheRestOfItsStatusLineEndsAtQuit) {
  AppFixture f;
  // The system's Python serves and forks a worker that leaves the server's
  // group and renames itself; it carries the server's marker, as every
  // process the server starts does.
  fs::remove(f.data_dir / "venv" / "bin" / "python");
  fs::create_symlink("/usr/bin/python3", f.data_dir / "venv" / "bin" / "python");
  testing::write_text(f.resource_dir / "src" / "combined_dashboard.py",
                      "import os, socket, time\n"
                      "s = socket.socket()\n"
                      "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                      "s.bind(('127.0.0.1', 9222))\n"
                      "s.listen(64)\n"
                      "if os.fork() == 0:\n"
                      "    os.setsid()\n"
                      "    open('/proc/self/comm', 'w').write('w) Z 1 1 1 1')\n"
                      "    with open('" + (f.control / "workers").string() + "', 'a') as f: f.write(f'{os.getpid()}\\n')\n"
                      "    while True: time.sleep(60)\n"
                      "while True: s.accept()[0].close()\n");
  ::testing::internal::CaptureStderr();
  f.mark_setup_complete();
  Timings t = testing::fast_timings();
  t.server_deadline = 20s;
  f.make_app(t);
  f.start();
  ASSERT_TRUE(f.shell.run_until([&] { return !pids_in(f.control / "workers").empty(); }, 20s));
  ASSERT_TRUE(f.shell.run_until([&] { return f.shell.has_window("main"); }, 20s));
  pid_t worker = pids_in(f.control / "workers").at(0);
  ASSERT_TRUE(f.shell.run_until(
      [&] { return testing::read_text("/proc/" + std::to_string(worker) + "/comm") == "w) Z 1 1 1 1\n"; }, 5s));
  f.quit();
  ::testing::internal::GetCapturedStderr();
  bool gone = false;
  for (int i = 0; i < 250 && !gone; ++i) {
    gone = !testing::process_alive(worker);
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the worker " << worker << " outlived the quit";
}

}  // namespace
}  // namespace merivane
