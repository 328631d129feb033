#pragma once
// What a part of the product is given instead of the application besides
// the directories (base/app_paths.h): the flags other threads read, owned threads with
// their pauses, notifications, the dashboard server's control, and the
// changes a part makes to the menus. Each sits below every part, so a part
// names these and never the application or another part.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"
#include "base/app_paths.h"
#include "base/threads.h"
#include "util/result.h"

namespace merivane {

// What other threads read of the application's run. Any thread.
struct AppFlags {
  // The shell has begun the exit: windows closing now are closed by it,
  // not by the user.
  std::atomic<bool> exit_requested{false};
  // The loop runs and the setup hook is done: windows may be created.
  std::atomic<bool> loop_ready{false};
  // The user has asked for something in the setup window after setup (the
  // access-code screen, the Claude Code wizard): a server start that opens
  // the dashboards must not hide it from under them. Cleared when the user
  // closes the window or the request is done.
  std::atomic<bool> setup_window_wanted{false};
};

// Every background thread the product starts is one of these: named, told
// to stop when the application exits, and joined before its owner goes.
class OwnedThreads {
 public:
  // `pause_length` gives how long a requested pause lasts (tests shorten
  // them); nothing: as requested.
  explicit OwnedThreads(std::function<std::chrono::milliseconds(std::chrono::milliseconds)> pause_length = {});
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;

  // Fails once the application is stopping. Any thread.
  Status start_thread(std::string name, std::function<void(std::stop_token)> fn);
  // Pauses the calling background thread for the pause length of `d`.
  // False when the application is stopping (the pause ended early then).
  bool pause(std::chrono::milliseconds d);
  // How long a pause of `d` lasts, for a thread that waits on something
  // else meanwhile (a queue) instead of sleeping.
  std::chrono::milliseconds pause_length(std::chrono::milliseconds d) const {
    return pause_length_ ? pause_length_(d) : d;
  }
  bool stopping() const { return group_.stop_requested(); }
  std::stop_token stop_token() const { return group_.token(); }
  // The exit path: wakes every pause and stop-aware wait. Any thread.
  void request_stop() { group_.request_stop(); }
  // Waits for the threads for at most `limit`; the names of those still
  // running.
  std::vector<std::string> join(std::chrono::milliseconds limit) { return group_.join(limit); }

 private:
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> pause_length_;
  ThreadGroup group_;
};

// Desktop notifications (the session bus's notification server, with the
// application's icon and desktop entry). Never waits, never fails. Any
// thread.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void notify(Notification notification) = 0;

  void show(std::string_view text, std::string_view title);
  // With buttons: `on_action` runs on the main thread with the id of the one
  // a person chose. Desktops without buttons show the text alone.
  void show(std::string_view text, std::string_view title, std::vector<NotificationAction> actions,
            std::function<void(const std::string&)> on_action);
};

// Notifications through the shell.
class ShellNotifier : public Notifier {
 public:
  explicit ShellNotifier(Shell& shell) : shell_(shell) {}
  void notify(Notification notification) override { shell_.notify(std::move(notification)); }

 private:
  Shell& shell_;
};

// The dashboard server as the parts beside the dashboard reach it. Any
// thread; each returns at once, but for `stop_server`.
class ServerControl {
 public:
  virtual ~ServerControl() = default;
  // Starts the server (after a backup, a restore or a going back): no
  // window comes forward when it answers.
  virtual void launch_server(const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir) = 0;
  // Starts the server; the dashboards open, and the setup window hides,
  // when it answers.
  virtual void launch_server_and_show(const std::filesystem::path& data_dir,
                                      const std::filesystem::path& resource_dir) = 0;
  // Stops the running server (if any) and starts it again; no window comes
  // forward.
  virtual void restart_server() = 0;
  // Ends the server, if one runs, and returns once it has ended. Never from
  // the main thread.
  virtual void stop_server() = 0;
};

// The setup window as the parts speak to it. Main thread, but for `emit`.
class SetupWindow {
 public:
  virtual ~SetupWindow() = default;
  // The window was declared (only an odd start lacks it).
  virtual bool present() const = 0;
  // Shown and focused.
  virtual void bring_forward() = 0;
  // An event for its page; the shell holds it until the page listens. Any
  // thread.
  virtual void emit(const std::string& event, const Json& payload) = 0;
};

// The setup window of the shell (kSetupLabel).
class ShellSetupWindow : public SetupWindow {
 public:
  explicit ShellSetupWindow(Shell& shell) : shell_(shell) {}
  bool present() const override;
  void bring_forward() override;
  void emit(const std::string& event, const Json& payload) override;

 private:
  Shell& shell_;
};

// What a part changes in the application's menus. Any thread: each change
// is queued for the main thread and the call returns at once.
class MenuChanges {
 public:
  virtual ~MenuChanges() = default;
  // A status on top of the tray menu (a line of text and its action, say),
  // with the tray's tooltip. On any error the tray keeps its current state.
  virtual void set_tray_status(std::vector<MenuItem> status, std::string tooltip) = 0;
  // "Install update…" in the application menu while an update waits for
  // the user's word, and taken away again.
  virtual void offer_install_update(bool shown) = 0;
  // "Restart to apply update" in every window's application menu once an
  // update is installed.
  virtual void offer_restart() = 0;
  // Both menus again with what they show now, for items whose state
  // changed meanwhile ("Go back to version X…").
  virtual void refresh() = 0;
};

}  // namespace merivane
