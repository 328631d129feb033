// First-run setup through the headless shell with a fake uv and interpreter.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include "backup/at_start.h"
#include "setup/pipeline.h"
#include "base/bundle_config.h"
#include "support/app_fixture.h"

namespace merivane {
namespace {

using namespace std::chrono_literals;
using testing::AppFixture;

// Runs a first launch to its end while stderr is held back, and returns what was written.
// GoogleTest allows one stderr capture at a time, so a caller must not already have one open.
// Tests that need the shell to go on during the launch call f.start() themselves instead.
std::string quiet_first_launch(AppFixture& f, bool page_ready = true) {
  ::testing::internal::CaptureStderr();
  f.run_first_launch(page_ready);
  return ::testing::internal::GetCapturedStderr();
}

TEST(SetupPipeline, FirstLaunchRunsEveryStepInOrderAndReachesTheForm) {
  AppFixture f;
  // No failure mode is set, so each fake uv call succeeds at its first attempt and the exact lists
  // below leave no room for a retry.
  f.make_app(f.recording_timings());
  quiet_first_launch(f);

  EXPECT_TRUE(f.shell.window_is_visible("setup"));
  EXPECT_FALSE(f.shell.window_is_focused("setup"));  // shown, not focused
  EXPECT_TRUE(f.shell.window("setup")->load_started);
  // Its own process, asked for ahead of the page; no dashboard is coming yet.
  EXPECT_EQ(f.shell.warmed_up(), std::vector<std::string>{kSetupProcessGroup});
  EXPECT_TRUE(f.shell.tray("main").has_value());
  EXPECT_EQ(f.shell.app_menu().size(), 5u);

  // Paths are built from the fixture's own directories, since these are known only once the
  // fixture exists.
  auto venv = (f.data_dir / "venv").string();
  // Comparing the whole list pins the order as well as the count: the interpreter has to be there
  // before the venv is made from it, and the packages go in through the venv's own python.
  EXPECT_EQ(f.uv_calls(), (std::vector<std::string>{
                              "python install 3.12",
                              "venv --clear " + venv + " --python 3.12",
                              "pip install --python " + venv + "/bin/python -r " +
                                  (f.resource_dir / "requirements.txt").string(),
                          }));
  // Step text and percent are compared as pairs, so a right number under a wrong label fails too.
  std::vector<std::pair<std::string, int>> got;
  for (const auto& e : f.shell.events_named("setup-progress")) got.emplace_back(e.payload["step"], e.payload["percent"]);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{
                     {"Installing Python…", 10},
                     {"Creating virtual environment…", 30},
                     {"Installing packages (this takes a minute)…", 50},
                     {"Preparing configuration…", 70},
                     {"Setting up databases…", 85},
                     {"Almost ready…", 95},
                     {"Tell us about your practice.", 100},
                 }));
  // A first run is no update.
  for (const auto& e : f.shell.events_named("setup-progress")) EXPECT_FALSE(e.payload.contains("updating"));
  // The error list is checked as well as the progress, because reaching 100 alone would not show
  // that no failure was broadcast on the way.
  EXPECT_TRUE(f.events_text("setup-error").empty());

  // The database script ran under the venv interpreter with its environment.
  EXPECT_EQ(testing::read_text(f.control / "db.args"),
            (f.resource_dir / "scripts" / "first_run_setup.py").string() + " --init-db --data-dir " +
                f.data_dir.string() + "|" + f.data_dir.string() + "|" + (f.data_dir / "pycache").string() + "|" +
                f.resource_dir.string() + "\n");
  // Templates were copied; the secrets file is private.
  EXPECT_EQ(testing::read_text(f.data_dir / "config.yaml"), "practitioner:\n  name: \"\"\n");
  struct stat st;
  // An assertion rather than an expectation: if stat fails, st is never filled and the mode check
  // below would read garbage.
  ASSERT_EQ(::stat((f.data_dir / ".env").c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits; 0600 means read
  // and write for the owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The environment's record says what it was built from.
  EXPECT_EQ(testing::read_text(environment_record(f.data_dir)), *environment_source(f.resource_dir));
  // Setup never starts the server and never marks itself complete.
  EXPECT_TRUE(f.server_pids().empty());
  EXPECT_FALSE(std::filesystem::exists(f.data_dir / "setup_complete"));
}

TEST(SetupPipeline, ExistingAnswersAreNeverOverwritten) {
  AppFixture f;
  // Both files are written before the application is made, so the configuration step finds them in
  // place. Their contents differ from the templates, which makes an overwrite visible.
  testing::write_text(f.data_dir / "config.yaml", "saved: yes\n");
  testing::write_text(f.data_dir / ".env", "MERIVANE_TOKEN=kept\n");
  f.make_app(f.recording_timings());
  quiet_first_launch(f);
  EXPECT_EQ(testing::read_text(f.data_dir / "config.yaml"), "saved: yes\n");
  EXPECT_EQ(testing::read_text(f.data_dir / ".env"), "MERIVANE_TOKEN=kept\n");
  // Reaching 100 shows that files already present are passed over and do not stop the run.
  EXPECT_EQ(f.progress_percents().back(), 100);
}

TEST(SetupPipeline, NetworkStepsRetryThreeTimesThenReportOneError) {
  AppFixture f;
  // The mode value is the exit code the fake gives for that uv subcommand, here 1 at each call
  // until the mode is changed.
  f.set_mode("uv_exit_python", "1");
  f.make_app(f.recording_timings());
  std::string err = quiet_first_launch(f);

  // This is the vector's count constructor: three equal strings, one for each attempt. No venv
  // call follows, since a step that has used up its attempts ends the pipeline.
  EXPECT_EQ(f.uv_calls(), std::vector<std::string>(3, "python install 3.12"));
  // Three attempts have two gaps between them, 3 s after the first failure and 6 s after the
  // second. Nothing is slept after the third, which goes straight to the error.
  EXPECT_EQ(f.sleeps(), (std::vector<milliseconds>{3000ms, 6000ms}));
  // Each failed attempt leaves its own line on stderr, numbered 1/3 to 3/3, while the page gets a
  // single error event.
  for (int n = 1; n <= 3; ++n)
    EXPECT_NE(err.find("[shell] uv python install 3.12 failed (attempt " + std::to_string(n) +
                       "/3): uv python install 3.12 failed (exit Some(1))\n"),
              std::string::npos)
        << err;
  EXPECT_EQ(f.events_text("setup-error"),
            std::vector<std::string>{"uv python install 3.12 failed (exit Some(1)) — after 3 attempts. "
                                     "Check your internet connection and try again."});
  // The 10 is broadcast before the step runs and is not repeated by its retries, so one value
  // remains after three attempts.
  EXPECT_EQ(f.progress_percents(), std::vector<int>{10});
}

TEST(SetupPipeline, PackageInstallRecoversOnTheThirdAttempt) {
  AppFixture f;
  f.set_mode("uv_exit_pip", "2");
  Timings t = f.recording_timings();
  // The capture copies the recording function before the assignment replaces it; calling
  // t.pause_length from inside the new one would recurse. The fixture is held by reference, so it
  // has to outlive the application that calls this.
  t.pause_length = [&f, record = t.pause_length](milliseconds d) {
    // Recording comes first, so the gap under way is already counted: the list holds two entries
    // during the second gap, and the mode changes just before attempt three. The recorder's result
    // is passed on because it is the length really slept.
    milliseconds gap = record(d);
    // During the gap after the second failure the network "comes back".
    if (f.sleeps().size() == 2) f.set_mode("uv_exit_pip", "0");
    return gap;
  };
  f.make_app(t);
  quiet_first_launch(f);
  EXPECT_EQ(f.sleeps(), (std::vector<milliseconds>{3000ms, 6000ms}));
  EXPECT_TRUE(f.events_text("setup-error").empty());
  EXPECT_EQ(f.progress_percents().back(), 100);
  // One python call, one venv call and three pip calls: the steps that had succeeded are not run
  // again when a later one retries.
  EXPECT_EQ(f.uv_calls().size(), 5u);  // python, venv, pip x3
}

TEST(SetupPipeline, StepFailuresEndThePipelineWithTheirTexts) {
  struct Case {
    std::string name;
    std::function<void(AppFixture&)> arrange;
    std::string error;  // empty: reaches 100
    // The percent broadcast last tells which step the run stopped in: 10 for Python, 30 for the
    // venv, 50 for the packages, 85 for the database, and 100 when it got through.
    int last_percent;
  };
  // The expected texts show which steps retry: the Python and package steps end with the "after 3
  // attempts" advice, while the venv and database steps report their first failure as it is. A
  // process killed by a signal has no exit code, hence "exit None". A missing database script or
  // missing templates are skipped and the run still reaches 100.
  std::vector<Case> cases = {
      {"venv runs once, no retry", [](AppFixture& f) { f.set_mode("uv_exit_venv", "4"); },
       "uv venv --clear {data}/venv --python 3.12 failed (exit Some(4))", 30},
      {"package install exit 2 after retries", [](AppFixture& f) { f.set_mode("uv_exit_pip", "2"); },
       "uv pip install --python {data}/venv/bin/python -r {res}/requirements.txt failed (exit Some(2)) — after 3 "
       "attempts. Check your internet connection and try again.",
       50},
      {"uv missing", [](AppFixture& f) { std::filesystem::remove(f.uv_path); },
       "Failed to run uv: No such file or directory (os error 2) — after 3 attempts. Check your internet "
       "connection and try again.",
       10},
      {"database script killed by a signal", [](AppFixture& f) { f.set_mode("db_mode", "kill"); },
       "DB init failed (exit None)", 85},
      {"database script exit 2", [](AppFixture& f) { f.set_mode("db_mode", "2"); },
       "DB init failed (exit Some(2))", 85},
      {"database script missing",
       [](AppFixture& f) { std::filesystem::remove(f.resource_dir / "scripts" / "first_run_setup.py"); }, "", 100},
      {"templates missing",
       [](AppFixture& f) {
         std::filesystem::remove(f.resource_dir / "config.example.yaml");
         std::filesystem::remove(f.resource_dir / ".env.example");
       },
       "", 100},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps a mode or a removed file from leaking into the next one.
    AppFixture f;
    // The arrangement comes before the application is made, so the pipeline meets the broken state
    // from its first step.
    c.arrange(f);
    f.make_app(f.recording_timings());
    quiet_first_launch(f);
    // The table is written before any fixture exists, so its texts carry placeholders that are
    // filled in here. With a data directory /tmp/x, "{data}/venv" becomes "/tmp/x/venv". The inner
    // loop searches again after each replacement, so a placeholder may occur more than once.
    auto expand = [&](std::string s) {
      for (auto [key, value] : {std::pair{std::string("{data}"), f.data_dir.string()},
                                std::pair{std::string("{res}"), f.resource_dir.string()}})
        for (size_t p; (p = s.find(key)) != std::string::npos;) s.replace(p, key.size(), value);
      return s;
    };
    if (c.error.empty())
      EXPECT_TRUE(f.events_text("setup-error").empty());
    else
      EXPECT_EQ(f.events_text("setup-error"), std::vector<std::string>{expand(c.error)});
    EXPECT_EQ(f.progress_percents().back(), c.last_percent);
  }
}

TEST(SetupPipeline, WaitsForThePageBeforeTheFirstProgress) {
  AppFixture f;
  Timings t = f.recording_timings();
  // Short enough to run out within the test, yet long enough to measure. This test never sends
  // ui_ready before the first progress, so the time limit is what lets the worker go on.
  t.startup_gate_wait = 400ms;
  f.make_app(t);
  // The clock is read before the start, so the measured span contains the whole wait. A slow
  // machine can only lengthen it, which keeps the lower bound below dependable.
  auto started = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  f.start();
  // Without ui_ready nothing is broadcast until the wait runs out.
  ASSERT_TRUE(f.shell.run_until([&] { return !f.shell.events_named("setup-progress").empty(); }, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  // The worker has to finish before the capture is closed, or its later output would land in the
  // test log.
  ASSERT_TRUE(f.wait_worker(30s));
  ::testing::internal::GetCapturedStderr();
  // A late ui_ready, after the worker stopped listening, is harmless.
  EXPECT_TRUE(f.shell.call("setup", "ui_ready", Json::object()));
}

TEST(SetupPipeline, UiReadyEndsTheWaitAtOnceAndTwiceIsHarmless) {
  AppFixture f;
  Timings t = f.recording_timings();
  // The gate's limit is twice the 60 s allowed for the worker below, so the worker can finish in
  // time only if ui_ready released it.
  t.startup_gate_wait = 120s;
  f.make_app(t);
  f.start();
  ASSERT_TRUE(f.shell.call("setup", "ui_ready", Json::object()));
  ASSERT_TRUE(f.shell.call("setup", "ui_ready", Json::object()));
  EXPECT_TRUE(f.wait_worker(60s));
  // Each percent appears once, so the second ui_ready did not set off another run.
  EXPECT_EQ(f.progress_percents(), (std::vector<int>{10, 30, 50, 70, 85, 95, 100}));
}

// The real gaps between attempts: the product's own timings, whose pause
// hands on 3 s and then 6 s, recorded there; the pause then really sleeps,
// at a twentieth of that, which the attempts' stamps show.
TEST(SetupPipeline, RealRetryGapsAreThreeThenSixSeconds) {
  AppFixture f;
  f.set_mode("uv_exit_python", "1");
  // Left at its defaults, unlike the other tests, because the product's own pause function is what
  // is being tested.
  Timings t;
  // Both functions are copied into the lambda before the assignment replaces t.pause_length. The
  // product's function gives the gap, the recorder with divisor 1 notes it unscaled, and the
  // division shortens the real sleep: 3000 ms is recorded and 150 ms slept, then 6000 ms and 300
  // ms.
  t.pause_length = [record = f.recording_timings(1).pause_length, product = t.pause_length](milliseconds d) {
    return record(product(d)) / 20;
  };
  f.make_app(t);
  quiet_first_launch(f);
  EXPECT_EQ(f.sleeps(), (std::vector<milliseconds>{3000ms, 6000ms}));
  std::vector<long long> stamps;
  std::ifstream in(f.control / "uv.log");
  // Each line of the log starts with a time stamp that ends at the first space; the rest of the
  // line is dropped.
  for (std::string l; std::getline(in, l);) stamps.push_back(std::stoll(l.substr(0, l.find(' '))));
  ASSERT_EQ(stamps.size(), 3u);
  // Only lower bounds, 150 ms here and 300 ms below: starting a process takes time of its own, so
  // an upper bound would fail on a busy machine.
  EXPECT_GE(stamps[1] - stamps[0], 3000 / 20);
  EXPECT_GE(stamps[2] - stamps[1], 6000 / 20);
}

// --- Try again, and Quit, on the setup-failed screen ---------------------

TEST(SetupPipeline, TryAgainRerunsEverySetupStepAfterTheFailureIsFixed) {
  AppFixture f;
  f.set_mode("uv_exit_python", "1");
  f.make_app(f.recording_timings());
  quiet_first_launch(f);
  ASSERT_EQ(f.events_text("setup-error").size(), 1u);

  // Changed while the application is running; the fake takes its mode at each call, so the rerun
  // sees the repaired state.
  f.set_mode("uv_exit_python", "0");
  ::testing::internal::CaptureStderr();
  // The reply tells whether a run was started: true for this press, false for the next one, which
  // finds the run already going.
  auto first = f.shell.call("setup", "retry_setup", Json::object());
  // A second press while the run is going on starts nothing.
  auto second = f.shell.call("setup", "retry_setup", Json::object());
  // Before the rerun the last percent is the 10 of the failed run, so waiting for 100 cannot be
  // satisfied by old events. The emptiness check guards back(), which is undefined on an empty
  // vector.
  ASSERT_TRUE(f.shell.run_until([&] { return !f.progress_percents().empty() && f.progress_percents().back() == 100; },
                                30s));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, Json(true));
  EXPECT_EQ(*second, Json(false));

  auto venv = (f.data_dir / "venv").string();
  auto calls = f.uv_calls();
  // Three failed python calls from the first run and three calls from the rerun. It has to be an
  // assertion, since the iterator arithmetic below needs at least three entries.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 3, calls.end()),
            (std::vector<std::string>{
                "python install 3.12",
                "venv --clear " + venv + " --python 3.12",
                "pip install --python " + venv + "/bin/python -r " + (f.resource_dir / "requirements.txt").string(),
            }));
  // The page sees the rerun from its first progress point to the form.
  EXPECT_EQ(f.progress_percents(), (std::vector<int>{10, 10, 30, 50, 70, 85, 95, 100}));
  // The event of the first failure stays in the list, so a count that is still one means the rerun
  // reported nothing.
  EXPECT_EQ(f.events_text("setup-error").size(), 1u);
  EXPECT_TRUE(f.server_pids().empty());
  // Once setup has succeeded there is nothing to try again.
  auto after = f.shell.call("setup", "retry_setup", Json::object());
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, Json(false));
  EXPECT_EQ(f.uv_calls().size(), 6u);
}

TEST(SetupPipeline, TryAgainIsRefusedWhileTheFirstRunIsGoingOnAndAfterItSucceeded) {
  AppFixture f;
  Timings t = f.recording_timings();
  // Holds the worker at the gate long enough for the early retry request to arrive while the first
  // run is surely unfinished.
  t.startup_gate_wait = 120s;
  f.make_app(t);
  f.start();
  // The worker waits for the page: setup is under way, not failed.
  auto early = f.shell.call("setup", "retry_setup", Json::object());
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, Json(false));
  ASSERT_TRUE(f.shell.call("setup", "ui_ready", Json::object()));
  ASSERT_TRUE(f.wait_worker(60s));
  // Three calls are exactly one run's worth, so the refused request was not queued to run later.
  EXPECT_EQ(f.uv_calls().size(), 3u);
  EXPECT_EQ(f.progress_percents(), (std::vector<int>{10, 30, 50, 70, 85, 95, 100}));
}

TEST(SetupPipeline, QuitOnTheSetupScreenEndsTheApplication) {
  AppFixture f;
  // The venv step is not retried, so this reaches the failed screen without any pauses.
  f.set_mode("uv_exit_venv", "1");
  f.make_app(f.recording_timings());
  quiet_first_launch(f);
  ASSERT_TRUE(f.shell.call("setup", "quit_app", Json::object()));
  ASSERT_TRUE(f.shell.run_until([&] { return f.shell.exit_code().has_value(); }, 20s));
  // Quitting after a failed setup is an ordinary end and gives exit code 0, not an error code.
  EXPECT_EQ(f.shell.exit_code(), 0);
}

// --- the back end's packages follow the release ----------------------------

// A uv that notes, for each call, whether the dashboard server had started.
void note_server_at_each_uv_call(AppFixture& f) {
  // The fake uv moves aside and a wrapper takes its path. For each call the wrapper writes the
  // subcommand and "before" or "after", judged by whether server.pids has any content, then execs
  // the inner script so that arguments and exit code pass through unchanged.
  std::filesystem::rename(f.uv_path, f.uv_path.string() + ".inner");
  testing::write_script(f.uv_path, "#!/bin/sh\n"
                                   "if [ -s '" + (f.control / "server.pids").string() + "' ]; then s=after; else s=before; fi\n"
                                   "echo \"$1 $s\" >> '" + (f.control / "uv.order").string() + "'\n"
                                   "exec '" + f.uv_path.string() + ".inner' \"$@\"\n");
}

// A release whose back end lists other packages than the installed one.
void change_requirements(AppFixture& f) { testing::write_text(f.resource_dir / "requirements.txt", "# new: nothing still\nwheel\n"); }

bool dashboard_open(AppFixture& f) {
  // The setup window has a label too, so counting windows would not do; only a dashboard label
  // counts.
  for (const auto& label : f.shell.window_labels())
    if (is_dashboard_label(label)) return true;
  return false;
}

TEST(PackageRefresh, ServerStartsAheadOnlyWhenTheRecordMatchesTheBundledFiles) {
  struct Case {
    std::string name;
    std::function<void(AppFixture&)> arrange;
    // Whether the server may start ahead. With the snapshots already taken, this is also the exact
    // opposite of the packages being outdated, so one flag serves both checks.
    bool ahead;
  };
  std::vector<Case> cases = {
      {"record matches", [](AppFixture&) {}, true},
      {"requirements changed", [](AppFixture& f) { change_requirements(f); }, false},
      {"record missing", [](AppFixture& f) { std::filesystem::remove(environment_record(f.data_dir)); }, false},
      {"another Python version",
       [](AppFixture& f) {
         // Replaces the first line of the record and keeps the rest from its newline on, so the
         // Python version is the only difference. The requirements part still matches, which shows
         // that the version alone is enough to make the record stale.
         auto text = testing::read_text(environment_record(f.data_dir));
         testing::write_text(environment_record(f.data_dir), "python 3.11" + text.substr(text.find('\n')));
       },
       false},
      // Nothing bundled to follow: the environment stays as it is.
      {"no requirements.txt", [](AppFixture& f) { std::filesystem::remove(f.resource_dir / "requirements.txt"); },
       true},
      // This build installs nothing for a request an earlier one left.
      {"a transcription request left behind",
       [](AppFixture& f) { testing::write_text(f.data_dir / "transcription_requested", ""); }, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture f;
    f.mark_setup_complete();
    // The snapshots this start owes are taken, as a start before this one
    // of the same version would have.
    (void)backup::take_start_snapshots(f.data_dir, app_version(), std::time(nullptr));
    // Has to follow mark_setup_complete, because some cases read or remove the record that it
    // leaves behind.
    c.arrange(f);
    // No application is made here: the decision is taken from the files alone.
    EXPECT_EQ(f.decided_start().server_first, c.ahead);
    EXPECT_EQ(packages_outdated(f.data_dir, f.resource_dir), !c.ahead);
  }
}

TEST(PackageRefresh, ServerWaitsForTheSnapshotAStartOwes) {
  // One fixture is asked twice with only the snapshots taken in between, so nothing else can
  // account for the changed answer.
  AppFixture f;
  f.mark_setup_complete();
  // A first start of this version owes a copy of the data before it.
  EXPECT_FALSE(f.decided_start().server_first);
  (void)backup::take_start_snapshots(f.data_dir, app_version(), std::time(nullptr));
  EXPECT_TRUE(f.decided_start().server_first);
}

TEST(PackageRefresh, AChangedRequirementsFileInstallsOnceBeforeTheServerThenNeverAgain) {
  AppFixture f;
  f.mark_setup_complete();
  // A marker in the old environment. It would survive an update in place, so its absence at the
  // end proves that the whole directory was exchanged.
  testing::write_text(f.data_dir / "venv" / "previous", "1");
  change_requirements(f);
  // The wrapper must be in place before the application starts, or the first uv call would go
  // unrecorded.
  note_server_at_each_uv_call(f);
  f.make_app(f.recording_timings());
  f.start();
  EXPECT_TRUE(f.shell.window_is_visible("setup"));
  // Both conditions are needed: the dashboard may open a moment before the setup window is hidden.
  ASSERT_TRUE(f.shell.run_until([&] { return dashboard_open(f) && !f.shell.window_is_visible("setup"); }, 30s));

  // The new environment is built beside the one in use, so a failed install cannot damage what
  // already works. Unlike a first run, a refresh makes no "python install" call.
  auto staged = (f.data_dir / "venv.new").string();
  EXPECT_EQ(f.uv_calls(), (std::vector<std::string>{
                              "venv --clear " + staged + " --python 3.12",
                              "pip install --python " + staged + "/bin/python -r " +
                                  (f.resource_dir / "requirements.txt").string(),
                          }));
  // Both calls found server.pids empty, so the server started only after the packages were
  // installed.
  EXPECT_EQ(testing::read_text(f.control / "uv.order"), "venv before\npip before\n");
  EXPECT_EQ(f.server_pids().size(), 1u);
  std::vector<std::pair<std::string, int>> got;
  for (const auto& e : f.shell.events_named("setup-progress")) got.emplace_back(e.payload["step"], e.payload["percent"]);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"Updating the practice software…", 20},
                                                           {"Updating the practice software…", 50},
                                                           {"Updating the practice software…", 95}}));
  // The default of false makes a missing "updating" key fail here; a first run leaves the key out
  // altogether.
  for (const auto& e : f.shell.events_named("setup-progress")) EXPECT_EQ(e.payload.value("updating", false), true);
  EXPECT_TRUE(f.events_text("setup-error").empty());
  // The new environment is in place, the previous one gone, the record new.
  EXPECT_TRUE(std::filesystem::exists(f.data_dir / "venv" / "bin" / "python"));
  EXPECT_FALSE(std::filesystem::exists(f.data_dir / "venv" / "previous"));
  EXPECT_FALSE(std::filesystem::exists(f.data_dir / "venv.new"));
  EXPECT_FALSE(std::filesystem::exists(f.data_dir / "venv.old"));
  EXPECT_EQ(testing::read_text(environment_record(f.data_dir)), *environment_source(f.resource_dir));
  // The record now matches the bundled files again, which is the state in which a start installs
  // nothing.
  EXPECT_FALSE(packages_outdated(f.data_dir, f.resource_dir));
}

TEST(PackageRefresh, AnUnchangedRecordInstallsNothing) {
  AppFixture f;
  f.mark_setup_complete();
  f.make_app(f.recording_timings());
  f.start();
  // Waiting for the dashboard puts the checks after the point where an install would have run,
  // since a refresh comes before the server. Checked earlier, the empty lists would prove nothing.
  ASSERT_TRUE(f.shell.run_until([&] { return dashboard_open(f); }, 30s));
  EXPECT_TRUE(f.uv_calls().empty());
  EXPECT_TRUE(f.shell.events_named("setup-progress").empty());
  EXPECT_FALSE(f.shell.window_is_visible("setup"));
}

TEST(PackageRefresh, AFailedInstallLeavesThePreviousEnvironmentAndTryAgainFinishesIt) {
  AppFixture f;
  f.mark_setup_complete();
  testing::write_text(f.data_dir / "venv" / "previous", "1");
  // Read before anything starts, to compare with the record after the failure. Had the record been
  // renewed too early, the next start would take the old packages for current ones.
  auto old_record = testing::read_text(environment_record(f.data_dir));
  change_requirements(f);
  f.set_mode("uv_exit_pip", "2");
  f.make_app(f.recording_timings());
  ::testing::internal::CaptureStderr();
  f.start();
  ASSERT_TRUE(f.shell.run_until([&] { return !f.events_text("setup-error").empty(); }, 30s));
  // The error event arrives before the worker has ended, so the files are examined only once the
  // worker can no longer change them.
  ASSERT_TRUE(f.wait_worker(30s));
  ::testing::internal::GetCapturedStderr();

  auto staged = (f.data_dir / "venv.new").string();
  EXPECT_EQ(f.events_text("setup-error"),
            std::vector<std::string>{"uv pip install --python " + staged + "/bin/python -r " +
                                     (f.resource_dir / "requirements.txt").string() +
                                     " failed (exit Some(2)) — after 3 attempts. Check your internet connection and "
                                     "try again."});
  EXPECT_TRUE(f.shell.window_is_visible("setup"));
  // The server is not started on the old packages after a failed refresh; it waits for a
  // successful retry.
  EXPECT_TRUE(f.server_pids().empty());
  EXPECT_EQ(testing::read_text(f.data_dir / "venv" / "previous"), "1");
  EXPECT_TRUE(std::filesystem::exists(f.data_dir / "venv" / "bin" / "python"));
  EXPECT_EQ(testing::read_text(environment_record(f.data_dir)), old_record);

  // Try again retries the refresh (not the whole setup), then the server.
  f.set_mode("uv_exit_pip", "0");
  auto retried = f.shell.call("setup", "retry_setup", Json::object());
  ASSERT_TRUE(retried);
  EXPECT_EQ(*retried, Json(true));
  ASSERT_TRUE(f.shell.run_until([&] { return dashboard_open(f) && !f.shell.window_is_visible("setup"); }, 30s));
  auto calls = f.uv_calls();
  // One venv call and three pip calls from the failed refresh, then one of each from the retry.
  // Index 4 is therefore the retry's venv call, whose --clear starts the staged directory afresh.
  ASSERT_EQ(calls.size(), 6u);  // venv, pip x3, then venv and pip once more
  EXPECT_EQ(calls[4], "venv --clear " + staged + " --python 3.12");
  EXPECT_EQ(f.server_pids().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(f.data_dir / "venv" / "previous"));
  EXPECT_FALSE(std::filesystem::exists(f.data_dir / "venv.new"));
  EXPECT_EQ(testing::read_text(environment_record(f.data_dir)), *environment_source(f.resource_dir));
}

TEST(PackageRefresh, LeftoversOfAnInterruptedSwitchAreCleanedUp) {
  struct Case {
    std::string name;
    std::vector<std::string> dirs;  // each with a file named after it
    // The marker file tells which directory ended up as venv/, since the name alone no longer does
    // after a move.
    std::string in_use;             // whose file venv/ holds afterwards
  };
  // A venv/ that exists is kept and the other two are removed. If the switch stopped after the old
  // environment was moved away and before the new one was moved in, venv/ is missing and venv.old
  // is put back, not venv.new.
  std::vector<Case> cases = {
      {"half-built environment", {"venv", "venv.new"}, "venv"},
      {"previous environment after the exchange", {"venv", "venv.new", "venv.old"}, "venv"},
      {"stopped between the two moves", {"venv.new", "venv.old"}, "venv.old"},
      {"nothing left over", {"venv"}, "venv"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    // For the interrupted switch this makes venv.new/from-venv.new and venv.old/from-venv.old;
    // afterwards venv/from-venv.old has to exist.
    for (const auto& d : c.dirs) testing::write_text(tmp / d / ("from-" + d), "1");
    // Called directly on a bare directory, with no application or fixture, so nothing but the
    // directories present can decide the outcome.
    clean_environment_leftovers(tmp.path());
    EXPECT_TRUE(std::filesystem::exists(tmp / "venv" / ("from-" + c.in_use)));
    EXPECT_FALSE(std::filesystem::exists(tmp / "venv.new"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "venv.old"));
  }
}

}  // namespace
}  // namespace merivane
