#pragma once
// The application: the composition root. It makes the services the parts
// are given (base/services.h) and the parts themselves, wires their commands
// into the command table and their items into the menus, and holds what the
// entry point registers with the shell: the start-up hook and the run-event
// and window-event handling. No part reaches back into it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "backup/backup_flow.h"
#include "base/services.h"
#include "base/timings.h"
#include "dashboard/dashboard.h"
#include "dashboard/server_slot.h"
#include "lock/lock.h"
#include "platform/lock_sources.h"
#include "notices/deep_link.h"
#include "platform/shell.h"
#include "setup/pipeline.h"
#include "setup/setup_run.h"
#include "base/app_paths.h"
#include "backup/automatic_backups.h"
#include "base/preferences.h"
#include "base/commands.h"
#include "app/menus.h"
#include "app/start_plan.h"
#include "base/threads.h"
#include "update/flow.h"
#include "update/rollback.h"

namespace merivane {

struct AppOptions {
  Timings timings;
  // Launch arguments (argv[1..]): deep-link URLs among them are handed to
  // deep-link intake in the setup hook.
  std::vector<std::string> launch_args;
  // The dashboard server's slot, holding a server the entry point started
  // ahead (start_server_ahead); a fresh slot when unset.
  std::shared_ptr<ServerSlot> server;
  // What tells the lock that the person has gone; none when unset.
  std::shared_ptr<LockSources> lock_sources;
  // The clock of the lock's back-off (tests move it by hand).
  std::function<lock::LockClock::time_point()> lock_clock;
  // How the server's family is ended; unset: end_server_family (tests give
  // a family that takes its time).
  std::function<void(const std::filesystem::path& data_dir, std::optional<pid_t> leader)> end_server_family;
};

class App {
 public:
  // `start` is the entry point's decision, made before the toolkit: the
  // kind of start and the directories every part is given.
  App(Shell& shell, StartPlan start, AppOptions options = {});
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Stops the background threads, waits for them (the server worker ends
  // the server as it goes), then ends a server no worker got to. Call after
  // the loop has ended.
  ~App();

  // Registers the handlers and declares the setup window (the entry point's
  // step 2 and the configuration of step 3). Call once, before shell.run().
  void install();

  Shell& shell() { return shell_; }
  const Timings& timings() const { return options_.timings; }
  Commands& commands() { return commands_; }
  // The directories this start was decided with. Any thread.
  const AppPaths& paths() const { return start_.paths; }
  StartupGate& startup_gate() { return *gate_; }

  // The dashboard windows, their routes, and the dashboard server with its
  // slot and worker: the one way to any of them.
  Dashboard& dashboard() { return dashboard_; }

  // An update that waits for the user to choose to install it. Any thread.
  WaitingUpdate& waiting_update() { return update_.waiting_update(); }
  // The update check and the install that waits for the user.
  UpdateFlow& update() { return update_; }

  // The shell's own settings (preferences.json), read by the setup hook.
  PreferenceStore& preferences() { return preferences_; }
  // Automatic backups; nothing until the setup hook has read the
  // preferences they follow.
  backup::AutomaticBackups* automatic_backups() { return auto_backups_.get(); }
  // The encrypted backup the menu chose, waiting in the Preferences window
  // for its recovery key; empty when none. Only a restore started with it,
  // or the window opened afresh, forgets it (a refused key and a cancelled
  // chooser keep it). Main thread.
  std::filesystem::path& backup_to_restore() { return backup_to_restore_; }
  // Made by the setup hook after the preferences are read. Main thread.
  void open_automatic_backups(const std::filesystem::path& data_dir);
  // Merivane locked while the person is away. Main thread.
  lock::AppLock& lock() { return lock_; }

  // The services the parts are given.
  Notifier& notifier() { return notifier_; }
  MenuChanges& menu_changes() { return menus_; }
  OwnedThreads& threads() { return threads_; }
  DeepLinkIntake deep_link_intake() { return {start_.paths, setup_window_, flags_}; }
  SetupRunner setup_runner();
  backup::BackupServices backup_services() { return {shell_, start_.paths, threads_, dashboard_, notifier_, data_hold_}; }
  DataHold& data_hold() { return data_hold_; }
  GoBackServices go_back_services();

  // What the menu bars offer besides their fixed items: "Install update…"
  // while an update waits for an administrator, "Restart to apply update"
  // once one is installed. Main thread (app/menus.cpp rebuilds the bars).
  struct MenuOffers {
    bool install_update = false;
    bool restart = false;
  };
  MenuOffers& menu_offers() { return menu_offers_; }

  // The shell has begun the exit: windows closing now are closed by it, not
  // by the user. Any thread.
  bool exit_requested() const { return flags_.exit_requested; }
  // The loop runs and the setup hook is done: windows may be created. Any
  // thread.
  bool loop_ready() const { return flags_.loop_ready; }
  // The user has asked for something in the setup window after setup (the
  // access-code screen, the Claude Code wizard): a server start that opens
  // the dashboards must not hide it from under them. Cleared when the user
  // closes the window or the request is done. Any thread.
  bool setup_window_wanted() const { return flags_.setup_window_wanted; }
  void want_setup_window(bool wanted) { flags_.setup_window_wanted = wanted; }

  // The one operation behind every gesture that brings the application back.
  // Returns at once: the port is probed and checked on an owned thread.
  // Any thread.
  void activate_app();
  // A desktop action (New Window, New Tab): it runs only on a live dashboard
  // of ours, posted to the main thread after the port check; during
  // first-run setup, or with no server answering, it brings the application
  // back as activate_app does instead. Any thread.
  void dashboard_action(void (Dashboard::*action)());

  // Every background thread the product starts is one of these: named, told
  // to stop when the application exits, and joined before the App goes away.
  // Fails once the application is stopping. Any thread.
  Status start_thread(std::string name, std::function<void(std::stop_token)> fn) {
    return threads_.start_thread(std::move(name), std::move(fn));
  }
  // Pauses the calling background thread for the timings' version of `d`.
  // False when the application is stopping (the pause ended early then).
  bool pause(milliseconds d) { return threads_.pause(d); }
  bool stopping() const { return threads_.stopping(); }
  std::stop_token stop_token() const { return threads_.stop_token(); }
  // The exit path: wakes every pause and stop-aware wait. Any thread.
  void stop_threads() { threads_.request_stop(); }
  // Waits for the background threads for at most `limit`; the names of
  // those still running.
  std::vector<std::string> join_threads(milliseconds limit) { return threads_.join(limit); }

 private:
  Status setup_hook();
  void on_run_event(RunEvent event);
  CloseResponse on_window_event(const WindowEvent& event);
  // The user closes `label`, and nothing would be left to bring the
  // application back (no other window on screen, no tray icon).
  bool closing_ends_application_now(const std::string& label) const;
  Status start_worker();
  // The normal start's server, once the environment is ready.
  // With `window_soon`, a server slow to answer gets the opening window.
  void start_server(const AppPaths& paths, bool window_soon = false);
  void on_second_instance(const std::vector<std::string>& args);
  // Launched with --background (the login's autostart entry).
  bool started_in_background() const;
  void register_commands();
  // At this start when due, then every day while running, with the overdue
  // notice and the restore drill's question.
  Status start_automatic_backups(const std::filesystem::path& data_dir);

  Shell& shell_;
  // Before the parts that are given its paths.
  const StartPlan start_;
  AppOptions options_;
  Commands commands_;
  // Before the parts that are given it.
  DataHold data_hold_;
  AppFlags flags_;
  PreferenceStore preferences_;
  ShellNotifier notifier_{shell_};
  std::unique_ptr<backup::AutomaticBackups> auto_backups_;
  std::filesystem::path backup_to_restore_;
  // The data's turn while an automatic backup is being written.
  std::mutex backup_turn_mu_;
  std::optional<DataHold::Turn> backup_turn_;
  ShellSetupWindow setup_window_{shell_};
  AppMenus menus_{*this};
  // The parts below are given the threads declared last: they start none
  // before the App is whole.
  Dashboard dashboard_;
  UpdateFlow update_;
  std::shared_ptr<StartupGate> gate_ = std::make_shared<StartupGate>();
  // The entry point started the server before the App existed.
  bool server_started_ahead_ = false;
  // First-run setup, the package refresh and "Try again".
  SetupRun setup_run_;
  MenuOffers menu_offers_;
  std::shared_ptr<LockSources> lock_sources_;
  lock::PreferencesFileLockSettings lock_settings_{start_.paths.data_dir};
  lock::AppLock lock_;
  // Last, so that it is destroyed first: its threads use everything above.
  OwnedThreads threads_;
};

// The dashboard server's port answers (within the probe's short limit). Not
// on the main thread.
bool server_answers();

}  // namespace merivane
