#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "platform/net.h"
#include "support/app_fixture.h"

namespace merivane {
namespace {

using namespace std::chrono_literals;

// Polls for up to five seconds.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 250; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

bool ends(pid_t pid) {
  return eventually([&] { return !testing::process_alive(pid); });
}

SpawnOptions sh(const std::string& script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  return o;
}

TEST(Spawn, ReportsExitCodesSignalsAndExecFailures) {
  auto ok = run_and_wait(sh("exit 0"));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->success());
  EXPECT_EQ(ok->option_code(), "Some(0)");

  auto two = run_and_wait(sh("exit 2"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->option_code(), "Some(2)");
  EXPECT_EQ(two->describe(), "exit status: 2");

  auto killed = run_and_wait(sh("kill -9 $$"));
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->option_code(), "None");
  EXPECT_EQ(killed->describe(), "signal: 9 (SIGKILL)");

  SpawnOptions missing;
  missing.program = "/nonexistent/python";
  auto err = spawn(missing);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text, "No such file or directory (os error 2)");
}

TEST(Spawn, PassesArgumentsEnvironmentAndDirectoryWithoutAShell) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "with space");
  SpawnOptions o = sh("printf '%s|%s|%s' \"$1\" \"$MERIVANE_X\" \"$(pwd)\" > out.txt");
  o.args.push_back("argv0");
  o.args.push_back("a 'quoted' $HOME; arg");
  o.env = {{"MERIVANE_X", "v w"}};
  o.cwd = dir / "with space";
  auto st = run_and_wait(o);
  ASSERT_TRUE(st && st->success());
  EXPECT_EQ(testing::read_text(dir / "with space" / "out.txt"),
            "a 'quoted' $HOME; arg|v w|" + (dir / "with space").string());
}

// A copy of the environment taken earlier is what the child inherits, not
// the process's environment at the spawn, with the options' entries on top.
TEST(Spawn, InheritsACopyOfTheEnvironmentMadeBefore) {
  testing::TempDir dir;
  ::setenv("MERIVANE_BEFORE", "kept", 1);
  std::vector<std::string> before = environment_copy();
  ::setenv("MERIVANE_AFTER", "set later", 1);
  ::unsetenv("MERIVANE_BEFORE");
  SpawnOptions o = sh("printf '%s|%s|%s' \"$MERIVANE_BEFORE\" \"${MERIVANE_AFTER-none}\" \"$MERIVANE_X\" > out.txt");
  o.env = {{"MERIVANE_X", "added"}};
  o.cwd = dir.path();
  o.inherited_env = before;
  auto st = run_and_wait(o);
  ::unsetenv("MERIVANE_AFTER");
  ASSERT_TRUE(st && st->success());
  EXPECT_EQ(testing::read_text(dir / "out.txt"), "kept|none|added");
}

TEST(Child, TryWaitAndKillAndReap) {
  auto child = spawn(sh("sleep 30"));
  ASSERT_TRUE(child);
  auto st = child->try_wait();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->has_value());
  pid_t pid = child->pid();
  child->kill_and_reap();
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: no zombie remains under that pid
  child->kill_and_reap();        // a second stop is harmless
}

TEST(RunCaptured, DrainsChattyChildrenAndKillsOverruns) {
  // Far more than a pipe holds, on both streams.
  auto chatty = run_captured(sh("head -c 300000 /dev/zero | tr '\\0' a; head -c 200000 /dev/zero | tr '\\0' b >&2"),
                             10s);
  ASSERT_TRUE(chatty);
  EXPECT_FALSE(chatty->timed_out);
  EXPECT_EQ(chatty->out.size(), 300000u);
  EXPECT_EQ(chatty->err.size(), 200000u);

  auto start = std::chrono::steady_clock::now();
  auto slow = run_captured(sh("echo started; exec sleep 30"), 300ms);
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->timed_out);
  EXPECT_FALSE(slow->status);
  EXPECT_EQ(slow->out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A time limit ends what the child started too, not only the child: a
// worker left behind could keep a port, a file or a credential in use.
TEST(RunCaptured, ATimeLimitEndsTheChildsWholeGroup) {
  testing::TempDir dir;
  auto pidfile = dir / "worker.pid";
  auto r = run_captured(sh("sleep 600 & echo $! > '" + pidfile.string() + "'; sleep 600"), 500ms);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_TRUE(ends(std::stoi(testing::read_text(pidfile)))) << "the worker outlived the time limit";
}

TEST(Child, StopEndsTheGroupAndEndChildGroupsReachesRunningOnes) {
  testing::TempDir dir;
  auto spawn_pair = [&](const std::string& name) {
    auto c = spawn(sh("sleep 600 & echo $! > '" + (dir / name).string() + "'; sleep 600"));
    EXPECT_TRUE(c);
    EXPECT_TRUE(eventually([&] { return !testing::read_text(dir / name).empty(); }));
    return std::move(*c);
  };
  Child stopped = spawn_pair("a");
  stopped.kill_and_reap();
  Child running = spawn_pair("b");
  end_child_groups();  // as on quit: the group is signalled, the leader not yet reaped
  auto st = running.wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  for (const char* name : {"a", "b"}) EXPECT_TRUE(ends(std::stoi(testing::read_text(dir / name)))) << name;
}

// A child marked to die with its parent is killed when the parent dies, even
// when the thread that started it has long finished.
TEST(Spawn, DieWithParentOutlivesTheSpawningThreadButNotTheProcess) {
  testing::TempDir dir;
  auto pidfile = dir / "grandchild.pid";
  pid_t helper = ::fork();
  if (helper == 0) {
    std::thread([&] {
      SpawnOptions o = sh("echo $$ > '" + pidfile.string() + "'; exec sleep 30");
      o.die_with_parent = DieWithParent::Yes;
      auto c = spawn(o);
      if (!c) ::_exit(3);
    }).join();
    ::sleep(1);  // the spawning thread is gone; the child must still live
    ::_exit(0);
  }
  std::this_thread::sleep_for(500ms);
  pid_t grandchild = std::stoi(testing::read_text(pidfile));
  EXPECT_TRUE(testing::process_alive(grandchild)) << "child died with its spawning thread";
  int st;
  ::waitpid(helper, &st, 0);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !testing::process_alive(grandchild);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "child outlived its parent process";
}

TEST(ProbeLoopback, FailsOnAClosedPort) {
  // Port 1 is privileged and never served in the test environment.
  EXPECT_FALSE(probe_loopback(1));
}

}  // namespace
}  // namespace merivane
