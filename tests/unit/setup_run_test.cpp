// A setup run on its own: what the setup-failed screen hears, which "Try
// again" presses are taken, and what a retry runs. The pipeline, the refresh
// and the server start are stand-ins that record their calls; the threads
// and the data directory are real.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "setup/setup_run.h"
#include "support/fake_services.h"
#include "support/test_support.h"

namespace merivane::testing {
namespace {

constexpr const char* kQuitting = "setup stopped: the application is quitting";

struct RunPart {
  RunPart()
      : run(SetupRunServices{SetupRunner{threads, timings, [](const Json&) {}}, window,
                             [this](const AppPaths& p, bool window_soon) {
                               std::lock_guard lock(mu);
                               server_starts.push_back({p.data_dir, window_soon});
                             }},
            [this](const SetupRunner& r, const AppPaths&, std::shared_ptr<StartupGate> gate) {
              {
                std::lock_guard lock(mu);
                pipeline_gates.push_back(gate != nullptr);
              }
              return step(r, pipeline_results);
            },
            [this](const SetupRunner& r, const AppPaths&) { return step(r, refresh_results); }) {
    fs::create_directories(paths.data_dir);
  }
  ~RunPart() {
    release();
    threads.request_stop();
    (void)threads.join(std::chrono::seconds(30));
  }

  // The next scripted result (success once the script is used up), after
  // waiting for release() while `hold` is set. A quit ends the wait with the
  // text a quit gives, as the real steps do.
  Status step(const SetupRunner& r, std::deque<Status>& results) {
    std::unique_lock lock(mu);
    ++steps;
    started.notify_all();
    if (!released.wait(lock, r.threads.stop_token(), [this] { return !hold; })) return fail(kQuitting);
    if (r.threads.stopping()) return fail(kQuitting);
    if (results.empty()) return {};
    Status next = results.front();
    results.pop_front();
    return next;
  }
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    released.notify_all();
  }
  void wait_for_steps(int n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(started.wait_for(lock, std::chrono::seconds(30), [&] { return steps >= n; }));
  }
  // The rerun has ended.
  void wait_for_rerun() { ASSERT_TRUE(threads.join(std::chrono::seconds(30)).empty()); }
  void save_practice_form() { write_text(paths.data_dir / "setup_complete", "1"); }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& e : window.events) {
      EXPECT_EQ(e.name, "setup-error");
      out.push_back(e.payload.get<std::string>());
    }
    return out;
  }

  struct ServerStart {
    fs::path data_dir;
    bool window_soon;
  };

  TempDir tmp;
  AppPaths paths{tmp / "data", tmp / "resources", tmp / "uv"};
  OwnedThreads threads;
  Timings timings;
  FakeSetupWindow window;
  std::mutex mu;
  std::condition_variable_any released, started;
  bool hold = false;
  int steps = 0;
  std::deque<Status> pipeline_results, refresh_results;
  std::vector<bool> pipeline_gates;
  std::vector<ServerStart> server_starts;
  SetupRun run;
};

TEST(SetupRunTryAgain, AFailedFirstSetupIsShownAndRunsAgainFromItsFirstStepOnce) {
  RunPart p;
  EXPECT_FALSE(p.run.retry()) << "nothing has failed yet";
  p.pipeline_results = {fail("uv python install 3.12 failed (exit 1)")};
  p.run.first_setup(p.paths, std::make_shared<StartupGate>());
  EXPECT_EQ(p.errors(), std::vector<std::string>{"uv python install 3.12 failed (exit 1)"});
  EXPECT_EQ(p.run.state(), SetupRun::State::Failed);

  // The practice form is still unsaved: the whole pipeline again, without
  // waiting for a page that already listens, and no server.
  ASSERT_TRUE(p.run.retry());
  p.wait_for_rerun();
  EXPECT_EQ(p.pipeline_gates, (std::vector<bool>{true, false}));
  EXPECT_TRUE(p.server_starts.empty());
  EXPECT_EQ(p.errors().size(), 1u);
  EXPECT_EQ(p.run.state(), SetupRun::State::None);
  EXPECT_FALSE(p.run.retry()) << "setup succeeded: there is nothing to try again";
  EXPECT_EQ(p.steps, 2);
}

TEST(SetupRunTryAgain, ASecondPressWhileTheRerunGoesOnIsRefused) {
  RunPart p;
  p.pipeline_results = {fail("uv venv failed (exit 1)"), fail("uv venv failed (exit 2)")};
  p.run.first_setup(p.paths, nullptr);
  p.hold = true;
  ASSERT_TRUE(p.run.retry());
  p.wait_for_steps(2);
  EXPECT_FALSE(p.run.retry());
  EXPECT_EQ(p.run.state(), SetupRun::State::Running);
  p.release();
  p.wait_for_rerun();
  // The rerun failed too: the page hears of it, and may try once more.
  EXPECT_EQ(p.errors(), (std::vector<std::string>{"uv venv failed (exit 1)", "uv venv failed (exit 2)"}));
  EXPECT_EQ(p.steps, 2);
  EXPECT_TRUE(p.run.retry());
  p.wait_for_rerun();
  EXPECT_EQ(p.steps, 3);
}

// A normal start whose package refresh failed: "Try again" refreshes, and
// the server starts only when that succeeded.
TEST(SetupRunTryAgain, AfterTheFormWasSavedARetryRefreshesThenStartsTheServer) {
  struct Case {
    const char* what;
    std::deque<Status> refreshes;  // at start, then on "Try again"
    size_t errors;
    bool server_started;
  };
  const std::vector<Case> cases = {
      {"the retry's refresh succeeds", {fail("uv pip install failed (exit 2)")}, 1, true},
      {"the retry's refresh fails too",
       {fail("uv pip install failed (exit 2)"), fail("uv pip install failed (exit 2)")},
       2,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunPart p;
    p.save_practice_form();
    p.refresh_results = c.refreshes;
    EXPECT_FALSE(p.run.refresh(p.paths));
    ASSERT_TRUE(p.run.retry());
    p.wait_for_rerun();
    EXPECT_TRUE(p.pipeline_gates.empty()) << "the first-run pipeline ran";
    EXPECT_EQ(p.steps, 2);
    EXPECT_EQ(p.errors().size(), c.errors);
    if (c.server_started) {
      ASSERT_EQ(p.server_starts.size(), 1u);
      EXPECT_EQ(p.server_starts[0].data_dir, p.paths.data_dir);
      EXPECT_FALSE(p.server_starts[0].window_soon);
      EXPECT_EQ(p.run.state(), SetupRun::State::None);
    } else {
      EXPECT_TRUE(p.server_starts.empty());
      EXPECT_EQ(p.run.state(), SetupRun::State::Failed);
    }
  }
}

TEST(SetupRunTryAgain, ARefreshThatSucceedsLetsTheServerStartAndShowsNothing) {
  RunPart p;
  p.save_practice_form();
  EXPECT_TRUE(p.run.refresh(p.paths));
  EXPECT_TRUE(p.window.events.empty());
  EXPECT_FALSE(p.run.retry());
}

// The page is going away with the application: a run the quit ended is no
// failure to show, and nothing new starts.
TEST(SetupRunTryAgain, AQuitWhileARunGoesOnTellsThePageNothing) {
  RunPart p;
  p.pipeline_results = {fail("uv python install 3.12 failed (exit 1)")};
  p.run.first_setup(p.paths, nullptr);
  p.hold = true;
  ASSERT_TRUE(p.run.retry());
  p.wait_for_steps(2);
  p.threads.request_stop();
  p.wait_for_rerun();
  EXPECT_EQ(p.errors().size(), 1u) << "only the failure before the quit";
  EXPECT_FALSE(p.run.retry()) << "no rerun starts while the application quits";
  EXPECT_EQ(p.steps, 2);

  // A first setup or a refresh that the quit ended: not shown either.
  RunPart q;
  q.threads.request_stop();
  q.run.first_setup(q.paths, nullptr);
  EXPECT_FALSE(q.run.refresh(q.paths));
  EXPECT_TRUE(q.window.events.empty());
  EXPECT_TRUE(q.server_starts.empty());
}

}  // namespace
}  // namespace merivane::testing
