#pragma once
// The dashboard: its windows and tabs with their remembered routes, the
// dashboard server's slot, and the supervisor that starts and watches that
// server. One object, owned by the App; other modules reach the dashboard
// only through it.
//
// What it asks of the App: the shell, the timings, the AppState (once the
// setup hook has made it), owned threads and their pauses, and two flags
// (the loop is ready, the setup window is wanted).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "dashboard/routes.h"
#include "dashboard/server_log.h"
#include "dashboard/server_slot.h"
#include "platform/shell.h"
#include "util/result.h"

namespace merivane {

class App;

class Dashboard {
 public:
  // `server` may already hold a server started ahead (start_server_ahead).
  Dashboard(App& app, std::shared_ptr<ServerSlot> server);
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  // --- windows: main thread ---

  // Brings a dashboard window forward, or restores the saved ones. False,
  // with the server-error screen brought forward instead, when another
  // program holds the dashboard port.
  bool open();
  // True when nobody or the application's own server listens on the
  // dashboard port; otherwise reports the other program on the server-error
  // screen.
  bool port_is_ours();
  // Menu actions (diagnostic lines on failure, as the menus expect).
  void new_window();
  void new_tab();
  void reload();
  void open_help();

  // Bookkeeping from the window-event hook.
  void forget_window(const std::string& label);
  void remember_focused(const std::string& label);

  // Shell callbacks for dashboard windows.
  void on_page_load(const std::string& label, const std::string& url);
  void on_new_window(const std::string& label, const std::string& url);
  // The shell's own link handler: a dashboard window follows navigations
  // within the dashboard only; any other address goes to the desktop's
  // opener (web, mail and telephone addresses only) and the window stays
  // where it is.
  NavigationResponse on_navigation(const std::string& label, const std::string& url);

  // --- the server: any thread ---

  // Starts a supervisor thread and returns at once. The thread tries up to
  // three times, waits for the port to answer, then opens the dashboard
  // windows and hides the setup window, or reports "server-error".
  void launch_server(const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir);
  // Launches the server unless a live child of ours is in the slot (a dead
  // one is reaped first).
  void launch_server_unless_running(const std::filesystem::path& data_dir,
                                    const std::filesystem::path& resource_dir);
  // Stops the running server (if any) and starts it again, as the credential
  // paths do after storing a new key.
  void restart_server();
  // Ends the server, if one runs. The exit path.
  void stop_server();
  // The failure report: a diagnostic line, "server-error" with `text`, and
  // the setup window shown and focused (where its server-error screen is).
  void report_server_error(const std::string& text);
  // The running server's secret (dashboard/server_secret.h); empty while no
  // server of ours is in the slot.
  std::string server_secret();

 private:
  Result<std::string> create_window(const std::string& address);
  Result<std::string> create_as_tab(const std::string& address, const std::optional<std::string>& key);
  std::optional<std::string> key_window();
  void save_routes();
  void open_outside(const std::string& url, const char* what);
  void run_restore(SavedRoutes plan, std::optional<std::filesystem::path> data_dir, std::stop_token stop);
  void supervise(const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir);
  // Main thread: gives the dashboard windows the running server's secret,
  // then runs `then` (also when there is none, or it could not be set).
  void plant_secret_then(std::function<void()> then);
  // Starts the thread that copies the slot's new server's output into the
  // bounded server.log (dashboard/server_log.h).
  void watch_server_output(ServerPipes pipes, const std::filesystem::path& data_dir);

  App& app_;
  const std::shared_ptr<ServerSlot> server_;
  // The routes' lock: held only to read or change `routes_`, never while a
  // window is built or the file is written, and never with another lock.
  std::mutex routes_mu_;
  WindowRoutes routes_;
  // Counts every creation attempt, so a label is never reused in a process.
  std::atomic<uint64_t> next_label_{0};
  // Set while a restore thread runs, so overlapping calls restore once.
  std::atomic<bool> restoring_{false};
};

}  // namespace merivane
