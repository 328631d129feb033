#pragma once
// An App on the headless shell over a temporary installation: a data
// directory, a resource directory with the back end's files, and a `uv` and
// venv interpreter that are small scripts the test controls.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/start_plan.h"
#include "base/bundle_config.h"
#include "dashboard/server_slot.h"
#include "support/headless_lock_sources.h"
#include "support/test_support.h"

namespace merivane::testing {

class AppFixture {
 public:
  AppFixture();
  ~AppFixture();
  AppFixture(const AppFixture&) = delete;

  // Builds the App (install() included) with the given timings.
  // `server`: the slot the entry point hands over (one it started ahead).
  void make_app(Timings timings, std::vector<std::string> launch_args = {},
                std::shared_ptr<ServerSlot> server = {});
  // The start the entry point would decide from what the test left on disk
  // (make_app builds the App with it).
  StartPlan decided_start();
  // start() on the headless shell: declared windows, setup hook, Ready;
  // then the setup page loads and listens, as index.html does.
  void start();
  // A first launch up to the end of the start-up worker.
  void run_first_launch(bool page_ready = true);
  // Waits for the start-up worker (started by start()) to end; false when
  // it still runs after `limit`.
  bool wait_worker(milliseconds limit);
  std::vector<std::string> events_text(const std::string& name) const;
  // Ends the app as Quit does, pumps until the exit ran, and waits for the
  // App's threads (the server worker ends the server as it goes).
  void quit();

  // The product's timings with every sleep recorded and then actually slept
  // for `sleep_divisor`-th of its length, so tests see the requested gaps
  // without waiting for them. The start-up wait is 5 s, the server deadline 3 s;
  // a slow server gets no window of its own (opening_window_after).
  Timings recording_timings(int sleep_divisor = 1000);
  std::vector<milliseconds> sleeps() const;

  // Writes the fake uv: every invocation appends "<ms> <args>" to uv.log and
  // exits with the status in uv_exit_<step> (python/venv/pip, default 0).
  // `venv` creates venv/bin/python as a copy of the fake interpreter.
  void install_fake_uv();
  // The fake venv interpreter. For scripts/first_run_setup.py it exits with
  // the text of db_mode ("0", "2", "kill"); for src/combined_dashboard.py it
  // appends its pid to server.pids and acts on server_mode: "crash" (exit 3),
  // "hang" (never listens), "serve" (listens on 9222 after server_delay s),
  // "script" (runs control/server.py with the control folder's path).
  void install_fake_python();
  void set_mode(const std::string& file, const std::string& value);
  std::vector<std::string> uv_calls() const;
  std::vector<pid_t> server_pids() const;
  // setup_complete, and the environment built from the bundled packages.
  void mark_setup_complete();
  // Returns the file where each notification the shell shows is written as
  // "title|text|" (and "id|label|" for each button).
  fs::path capture_notifications();

  std::vector<int> progress_percents() const;

  TempDir tmp;
  fs::path data_dir, resource_dir, uv_path, control;
  HeadlessShell shell{app_identity()};
  // The desktop's lock sources, and the clock of the lock's back-off, which
  // moves only when a test moves it.
  std::shared_ptr<HeadlessLockSources> lock_sources = std::make_shared<HeadlessLockSources>();
  lock::LockClock::time_point lock_time = lock::LockClock::time_point{} + std::chrono::hours(1);
  std::unique_ptr<App> app;
  // Given to the App as the way the server's family is ended, when set
  // before make_app.
  std::function<void(const fs::path& data_dir, std::optional<pid_t> leader)> end_server_family;

 private:
  std::optional<std::string> saved_path_;
  mutable std::mutex sleeps_mu_;
  std::vector<milliseconds> sleeps_;
};

bool process_alive(pid_t pid);

}  // namespace merivane::testing
