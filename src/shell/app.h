#pragma once
// The application: what the entry point registers with the shell, the
// start-up hook, the run-event and window-event handling, and the state every
// command and thread reaches through it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "dashboard/dashboard.h"
#include "dashboard/server_slot.h"
#include "platform/shell.h"
#include "shell/app_paths.h"
#include "shell/commands.h"
#include "shell/threads.h"

namespace merivane {

using std::chrono::milliseconds;

class WaitingUpdate;

// Every wait the product makes, so tests can shorten them. The defaults are
// the product's real values.
struct Timings {
  milliseconds startup_gate_wait{12000};
  milliseconds uv_retry_step{3000};  // 3 s after the first failure, 6 s after the second
  milliseconds server_retry_step{2000};  // 2 s before attempt 2, 4 s before attempt 3
  milliseconds server_deadline{40000};
  // A probe is one local connection attempt: a short rhythm finds the port
  // soon after it opens.
  milliseconds server_probe_interval{50};
  int loop_ready_checks = 200;
  milliseconds loop_ready_interval{50};
  milliseconds update_delay{60000};
  milliseconds restore_gap{200};
  // A normal start whose server has not answered by then shows a window.
  milliseconds opening_window_after{1000};
  // How often a server that answered is looked at, to notice its end. Not a
  // pause: tests keep it.
  milliseconds server_watch_interval{250};
  milliseconds claude_version_limit{8000};
  milliseconds claude_validation_limit{60000};
  // Every pause the product makes passes through here first and lasts what
  // it returns; tests record the requested gaps and shorten them. The pause
  // itself ends early when the application stops.
  std::function<milliseconds(milliseconds)> pause_length;
  // The monotonic clock used for deadlines.
  std::function<std::chrono::steady_clock::time_point()> now;

  Timings();
};

inline constexpr uint16_t kServerPort = 9222;

// The sending end of the one-way channel that `ui_ready` fills and the
// first-run pipeline waits on.
class StartupGate {
 public:
  void send();
  // Waits for a message for at most `limit`, or until `stop` is requested.
  // True when one arrived.
  bool wait(milliseconds limit, std::stop_token stop = {});
  // The receiving side stops listening; later sends are dropped.
  void close();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int pending_ = 0;
  bool closed_ = false;
};

struct AppOptions {
  Timings timings;
  // Non-empty fields replace the resolved paths (tests).
  AppPaths path_overrides;
  // Launch arguments (argv[1..]): deep-link URLs among them are handed to
  // deep-link intake in the setup hook.
  std::vector<std::string> launch_args;
  // The dashboard server's slot, holding a server the entry point started
  // ahead (start_server_ahead); a fresh slot when unset.
  std::shared_ptr<ServerSlot> server;
};

class App {
 public:
  App(Shell& shell, AppOptions options = {});
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Stops the background threads, waits for them, then stops the server a
  // supervisor may have started meanwhile. Call after the loop has ended.
  ~App();

  // Registers the handlers and declares the setup window (the entry point's
  // step 2 and the configuration of step 3). Call once, before shell.run().
  void install();

  Shell& shell() { return shell_; }
  const Timings& timings() const { return options_.timings; }
  Commands& commands() { return commands_; }
  // Nothing until the setup hook has registered it. Any thread.
  std::shared_ptr<const AppState> state() const;
  StartupGate& startup_gate() { return *gate_; }

  // The dashboard windows, their routes, and the dashboard server with its
  // slot and supervisor: the one way to any of them.
  Dashboard& dashboard() { return dashboard_; }

  // An update that waits for the user to choose to install it. Any thread.
  WaitingUpdate& waiting_update() { return *waiting_update_; }

  // The shell has begun the exit: windows closing now are closed by it, not
  // by the user. Any thread.
  bool exit_requested() const { return exit_requested_; }
  // The loop runs and the setup hook is done: windows may be created. Any
  // thread.
  bool loop_ready() const { return loop_ready_; }
  // The user has asked for something in the setup window after setup (the
  // access-code screen, the Claude Code wizard): a server start that opens
  // the dashboards must not hide it from under them. Cleared when the user
  // closes the window or the request is done. Any thread.
  bool setup_window_wanted() const { return setup_window_wanted_; }
  void want_setup_window(bool wanted) { setup_window_wanted_ = wanted; }

  // The one operation behind every gesture that brings the application back.
  // Returns at once: the port is probed and checked on an owned thread.
  // Any thread.
  void activate_app();
  // A desktop action (New Window, New Tab): it runs only on a live dashboard
  // of ours, posted to the main thread after the port check; during
  // first-run setup, or with no server answering, it brings the application
  // back as activate_app does instead. Any thread.
  void dashboard_action(void (Dashboard::*action)());

  // "Try again" on the setup-failed screen: first-run setup again from its
  // first step, or a normal start's package refresh and then the server, on
  // an owned thread. Does nothing (false) unless the last run failed and no
  // run is going on. Main thread.
  bool retry_setup();

  // Test hook: waits until the start-up worker has finished.
  bool wait_worker_for_tests(milliseconds limit);

  // Every background thread the product starts is one of these: named, told
  // to stop when the application exits, and joined before the App goes away.
  // Fails once the application is stopping. Any thread.
  Status start_thread(std::string name, std::function<void(std::stop_token)> fn);
  // Pauses the calling background thread for the timings' version of `d`.
  // False when the application is stopping (the pause ended early then).
  bool pause(milliseconds d);
  bool stopping() const { return threads_.stop_requested(); }
  std::stop_token stop_token() const { return threads_.token(); }
  // The exit path: wakes every pause and stop-aware wait. Any thread.
  void stop_threads() { threads_.request_stop(); }
  // Waits for the background threads for at most `limit`; the names of
  // those still running.
  std::vector<std::string> join_threads(milliseconds limit) { return threads_.join(limit); }

 private:
  Status setup_hook();
  void on_run_event(RunEvent event);
  CloseResponse on_window_event(const WindowEvent& event);
  Status start_worker(AppPaths paths, bool first_run, bool refresh);
  // The end of first-run setup or a package refresh: a failure goes to the
  // page, whose "Try again" may then run it again. True on success.
  bool finish_setup_run(const Status& result);
  // The normal start's server, once the environment is ready.
  // With `window_soon`, a server slow to answer gets the opening window.
  void start_server(const AppPaths& paths, bool window_soon = false);
  void on_second_instance(const std::vector<std::string>& args);

  Shell& shell_;
  AppOptions options_;
  Commands commands_;
  Dashboard dashboard_;
  std::atomic<bool> exit_requested_{false};
  std::atomic<bool> loop_ready_{false};
  std::atomic<bool> setup_window_wanted_{false};
  std::shared_ptr<StartupGate> gate_ = std::make_shared<StartupGate>();
  // The entry point started the server before the App existed.
  bool server_started_ahead_ = false;
  AppPaths paths_;  // resolved by the setup hook; main thread
  enum class SetupRun { None, Running, Failed };
  std::atomic<SetupRun> setup_run_{SetupRun::None};
  std::shared_ptr<WaitingUpdate> waiting_update_;
  mutable std::mutex state_mu_;
  std::shared_ptr<const AppState> state_;
  std::shared_ptr<std::promise<void>> worker_done_ = std::make_shared<std::promise<void>>();
  std::shared_future<void> worker_finished_ = worker_done_->get_future().share();
  // Last, so that it is destroyed first: its threads use everything above.
  ThreadGroup threads_;
};

// The dashboard server's port answers (within the probe's short limit). Not
// on the main thread.
bool server_answers();

// A normal start whose server runs no step before it (setup is done, no
// requested transcription install is pending and the environment's packages
// follow the bundled requirements): the server may start first.
bool server_starts_first(const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir);

}  // namespace merivane
