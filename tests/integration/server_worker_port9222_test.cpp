// The server worker through the headless shell, with the fake interpreter
// serving on the dashboard port:
//  - a restart whose old server's family takes 5 s to end leaves the main
//    loop answering: posted work runs within 100 ms throughout;
//  - a restart after a new key or a backup brings the tabs back and raises
//    no window, makes none where none was open, and leaves the setup window
//    where it was;
//  - requests are served in the order they were asked: New Window then New
//    Tab makes the tab in the new window;
//  - the exit is over only once the server's family has ended (a restart's
//    new process needs the port), though the worker ends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "dashboard/dashboard.h"
#include "dashboard/server_identity.h"
#include "platform/net.h"
#include "support/app_fixture.h"

namespace merivane {
namespace {

using namespace std::chrono_literals;
using testing::AppFixture;
using Clock = std::chrono::steady_clock;

const std::string kTwoTabs = R"({"focused":1,"routes":["/workshop","/clients"]})";

Timings patient(AppFixture& f) {
  Timings t = f.recording_timings(100);
  t.server_deadline = 30s;
  return t;
}

// A normal start whose restore is over (its last step focuses the saved
// front window, `front`) and whose server answers.
void start_serving(AppFixture& f, const std::string& routes = kTwoTabs, const std::string& front = "main-1") {
  f.mark_setup_complete();
  testing::write_text(f.data_dir / "last_route", routes);
  f.make_app(patient(f));
  f.start();
  // The restore's thread posts the front window's focus as it ends.
  ASSERT_TRUE(f.shell.run_until(
      [&] {
        auto running = f.app->join_threads(0ms);
        return testing::read_text(f.data_dir / "updater.log").find("Window restore: ") != std::string::npos &&
               std::ranges::find(running, std::string("the window restore")) == running.end();
      },
      20s));
  f.shell.pump();
  ASSERT_TRUE(f.shell.window_is_focused(front));
  ASSERT_TRUE(f.shell.run_until([] { return server_answers(); }, 20s));
}

std::string secret_of(AppFixture& f) {
  auto answer = f.shell.call("setup", "dashboard_secret", Json::object());
  return answer && (*answer)["secret"].is_string() ? (*answer)["secret"].get<std::string>() : std::string();
}

// The restart is over once the main thread has the new server's secret and
// the new server answers.
bool restarted(AppFixture& f, const std::string& old_secret) {
  std::string now = secret_of(f);
  return !now.empty() && now != old_secret && f.server_pids().size() == 2 && server_answers();
}

// Posts a tick to the main loop every 20 ms from another thread and keeps
// the longest time one waited before it ran.
class LoopLatency {
 public:
  explicit LoopLatency(Shell& shell) : shell_(shell) {
    ticker_ = std::thread([this] {
      while (!done_) {
        auto asked = Clock::now();
        (void)shell_.post([this, asked] {
          auto waited = Clock::now() - asked;
          std::lock_guard lock(mu_);
          worst_ = std::max(worst_, std::chrono::duration_cast<std::chrono::milliseconds>(waited));
          ++ran_;
        });
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~LoopLatency() { stop(); }
  void stop() {
    done_ = true;
    if (ticker_.joinable()) ticker_.join();
  }
  std::chrono::milliseconds worst() {
    std::lock_guard lock(mu_);
    return worst_;
  }
  int ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }

 private:
  Shell& shell_;
  std::atomic<bool> done_{false};
  std::thread ticker_;
  std::mutex mu_;
  std::chrono::milliseconds worst_{0};
  int ran_ = 0;
};

TEST(ServerWorker, ARestartWhoseFamilyTakesFiveSecondsToEndLeavesTheLoopAnswering) {
  AppFixture f;
  // The server's family, once asked to end, lingers 5 s before it is gone:
  // a loop that waited on it would show a gap of seconds, not milliseconds.
  std::atomic<bool> slow{false};
  std::atomic<int> slow_ends{0};
  f.end_server_family = [&](const fs::path& data_dir, std::optional<pid_t> leader) {
    if (slow && leader) {
      std::this_thread::sleep_for(5s);
      ++slow_ends;
    }
    end_server_family(data_dir, leader);
  };
  ::testing::internal::CaptureStderr();
  start_serving(f);
  std::string first = secret_of(f);
  ASSERT_FALSE(first.empty());

  slow = true;
  LoopLatency latency(f.shell);
  // The new key's restart, asked from the loop as the command is.
  (void)f.shell.post([&] { f.app->dashboard().restart_server(); });
  // A menu action in the middle of the family's end: answered by the loop
  // at once (its window work waits for the worker's port check).
  f.shell.run_until([] { return false; }, 1s);
  f.shell.click_app_menu("reload");
  ASSERT_TRUE(f.shell.run_until([&] { return restarted(f, first); }, 30s));
  latency.stop();
  f.shell.pump();
  slow = false;
  EXPECT_EQ(slow_ends.load(), 1);
  EXPECT_GE(latency.ran(), 100) << "the loop ran through the 5 s family end";
  EXPECT_LT(latency.worst(), 100ms) << "the main loop waited on the server";
  std::printf("worst main-loop wait during the restart: %lld ms\n", static_cast<long long>(latency.worst().count()));
  f.quit();
  ::testing::internal::GetCapturedStderr();
}

// The paths that restart the server without the user asking for the
// dashboard: a new key, and a backup's or a restore's start after its copy.
enum class Restart { NewKey, AfterBackup };

void restart(AppFixture& f, Restart how) {
  if (how == Restart::NewKey) {
    f.app->dashboard().restart_server();
    return;
  }
  // As the backup's thread does: the stop waits, the start does not.
  std::thread([&] { f.app->dashboard().stop_server(); }).join();
  f.app->dashboard().launch_server(f.data_dir, f.resource_dir);
}

TEST(ServerWorker, ARestartTheUserDidNotAskForRaisesNoWindow) {
  for (Restart how : {Restart::NewKey, Restart::AfterBackup}) {
    SCOPED_TRACE(how == Restart::NewKey ? "new key" : "after a backup");
    {
      // The setup window in front (the access-code screen): the tabs come
      // back on their routes under it, and it stays in front.
      AppFixture f;
      ::testing::internal::CaptureStderr();
      start_serving(f);
      std::string first = secret_of(f);
      (void)f.shell.show_window("setup");
      (void)f.shell.focus_window("setup");
      int loads = f.shell.window("main")->address_loads;
      restart(f, how);
      ASSERT_TRUE(f.shell.run_until([&] { return restarted(f, first); }, 30s));
      ASSERT_TRUE(f.shell.run_until([&] { return f.shell.window("main")->address_loads > loads; }, 10s));
      f.shell.run_until([] { return false; }, 300ms);
      EXPECT_TRUE(f.shell.window_is_visible("setup"));
      EXPECT_TRUE(f.shell.window_is_focused("setup"));
      EXPECT_FALSE(f.shell.window_is_focused("main"));
      EXPECT_FALSE(f.shell.window_is_focused("main-1"));
      EXPECT_EQ(f.shell.window("main")->in_place_html, "");
      f.quit();
      ::testing::internal::GetCapturedStderr();
    }
    {
      // Every dashboard window closed, the tray keeping the application:
      // the restart opens none.
      AppFixture f;
      ::testing::internal::CaptureStderr();
      f.shell.set_tray_host(TrayHost::Present);
      start_serving(f);
      std::string first = secret_of(f);
      f.shell.user_close("main");
      f.shell.user_close("main-1");
      f.shell.pump();
      restart(f, how);
      ASSERT_TRUE(f.shell.run_until([&] { return restarted(f, first); }, 30s));
      f.shell.run_until([] { return false; }, 500ms);
      EXPECT_EQ(f.shell.window_labels(), std::vector<std::string>{"setup"});
      f.quit();
      ::testing::internal::GetCapturedStderr();
    }
  }
}

TEST(ServerWorker, RequestsAreServedInTheOrderAsked) {
  AppFixture f;
  ::testing::internal::CaptureStderr();
  start_serving(f, R"({"focused":0,"routes":["/workshop"]})", "main");
  // Each goes through a port check on the worker before its window work.
  f.shell.click_app_menu("new_window");
  f.shell.click_app_menu("new_tab");
  ASSERT_TRUE(f.shell.run_until([&] { return f.shell.has_window("main-1") && f.shell.has_window("main-2"); }, 10s));
  // The new window came first, so the tab joined it.
  EXPECT_EQ(f.shell.window("main-2")->tab_group, "main-1");
  EXPECT_NE(f.shell.window("main-1")->tab_group, "main");
  f.quit();
  ::testing::internal::GetCapturedStderr();
}

TEST(ServerWorker, TheExitEndsTheServersFamilyBeforeItIsOver) {
  AppFixture f;
  ::testing::internal::CaptureStderr();
  start_serving(f);
  ASSERT_EQ(f.server_pids().size(), 1u);
  pid_t server = f.server_pids()[0];
  // As a restart into an update does: nothing after the exit's events.
  f.shell.request_exit(0);
  ASSERT_TRUE(f.shell.run_until([&] { return f.shell.exit_code().has_value(); }));
  EXPECT_FALSE(testing::process_alive(server));
  EXPECT_FALSE(probe_loopback(kServerPort));
  EXPECT_FALSE(fs::exists(f.data_dir / "server.pid"));
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace merivane
