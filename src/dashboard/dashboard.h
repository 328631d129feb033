#pragma once
// The dashboard: its windows and tabs with their remembered routes, and the
// server worker that starts, stops and watches the dashboard server and
// checks its port. One object, owned by the App; other modules reach the
// dashboard only through it, the server's start and stop also through
// ServerControl.
//
// Two sides. The windows, tabs and stand-ins are the main thread's alone.
// The server (its slot, the port checks) is the worker's alone: one owned
// thread that takes requests from a queue one at a time, in the order they
// were asked, and posts what became of the server back to the main loop
// ("starting", "serving with secret S", "stopped", "failed: why"), where a
// copy of that state answers the windows and the pages. The main thread
// never waits on the server.
//
// What it is given (DashboardServices): the shell, the timings, the
// resolved directories (once the setup hook has made them), owned threads
// and their pauses, the flags (the loop is ready, the setup window is
// wanted), and what its stand-in's links ask of the application.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/data_hold.h"
#include "base/services.h"
#include "base/timings.h"
#include "dashboard/routes.h"
#include "dashboard/server_identity.h"
#include "dashboard/server_log.h"
#include "dashboard/server_slot.h"
#include "dashboard/window_geometry.h"
#include "platform/shell.h"
#include "base/commands.h"
#include "util/result.h"

namespace merivane {

struct DashboardServices {
  Shell& shell;
  const Timings& timings;
  const AppPaths& paths;
  OwnedThreads& threads;
  AppFlags& flags;
  // Whether the practice data is moving (then no server starts on it).
  const DataHold& data_hold;
  // The stand-in's links besides "Try again": "Show diagnostic logs" and
  // "Go back to version X…". Main thread.
  std::function<void()> show_logs;
  std::function<void()> go_back;
  // The going back's label ("Go back to version X…") while there is a way
  // back for the data in `data_dir`; nothing otherwise.
  std::function<std::optional<std::string>(const std::filesystem::path& data_dir)> way_back_label;
  // The user's "Reopen my windows when Merivane starts": off, a restore opens
  // one window on the dashboard's home. Unset: on. Main thread.
  std::function<bool()> reopen_windows;
  // Ends the server with every process it started; unset: end_server_family.
  // Tests give one whose family takes its time to end.
  std::function<void(const std::filesystem::path& data_dir, std::optional<pid_t> leader)> end_family;
};

// What the server worker last said of the server, as the main thread keeps it.
enum class ServerState { Stopped, Starting, Serving, Failed };

class Dashboard : public ServerControl {
 public:
  // `server` may already hold a server started ahead (start_server_ahead).
  Dashboard(DashboardServices services, std::shared_ptr<ServerSlot> server);
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  // --- the port check: any thread ---

  // Asks the server worker who holds the dashboard port, then posts `work`
  // to the main thread when it is the application's own server or nobody;
  // when it is another program, or the system won't say, reports that on
  // the server-error screen instead. With `if_silent`, a port that doesn't
  // answer posts `if_silent` to the main thread instead of the check.
  // Neither the connection nor the system's tables are ever waited for on
  // the main thread. Checks and starts are served in the order they were
  // asked, so New Window then New Tab makes the tab in the new window.
  void with_port_checked(std::function<void()> work, std::function<void()> if_silent = {});

  // --- windows: main thread, after the port check ---

  // Brings a dashboard window forward, or restores the saved ones. Only once
  // the port is known to be ours (with_port_checked).
  void show_windows();
  // The same, then hides the setup window unless the user wants it.
  void show_windows_and_hide_setup();
  // Menu actions (diagnostic lines on failure, as the menus expect).
  void new_window();
  void new_tab();
  void reload();
  void open_help();

  // A person zoomed the page of `label`: every dashboard window takes the
  // new level, and it is saved with the routes for the next launch.
  void zoom(const std::string& label, ZoomStep step);

  // Bookkeeping from the window-event hook.
  void forget_window(const std::string& label);
  void remember_focused(const std::string& label);
  // The user resized, maximised or restored a dashboard window: kept with
  // its route for the next launch.
  void remember_geometry(const std::string& label, const WindowGeometry& geometry);

  // Shell callbacks for dashboard windows.
  void on_page_load(const std::string& label, const std::string& url);
  // A dashboard address opens as a tab; any other goes to the desktop's
  // opener when a person clicked a link to it (after a question when the
  // click's address is not what the page showed, see outside_links.h), and
  // is dropped otherwise.
  void on_new_window(const std::string& label, const std::string& url, NavigationCause cause);
  // The shell's own link handler: a dashboard window follows navigations
  // within the dashboard only; any other address a person clicked goes to
  // the desktop's opener (web, mail and telephone addresses only, asked
  // first as on_new_window asks), and the window stays where it is.
  NavigationResponse on_navigation(const std::string& label, const std::string& url, NavigationCause cause);

  // --- stand-ins: what a tab shows while the server is not there ---
  enum class StandIn { Opening, Reconnecting, Stopped };
  enum class StandInText { Stopped, NotAnswering, FailedToStart };
  // (dashboard/stand_ins.cpp; main thread.) A stand-in is an embedded page
  // shown in place of the tab's route, which stays the tab's address and the
  // route saved for the next launch. Its two links, "Try again" and "Show
  // diagnostic logs", are addresses the navigation handler takes from a
  // stand-in alone, on a click, and never sends to the server.

  // The server stopped without the application asking: every dashboard tab
  // says so.
  void show_server_stopped(const std::string& why);
  // A load of a dashboard page failed at the network: its stand-in goes in
  // place of the toolkit's error page. True when it did.
  bool on_load_failed(const std::string& label, const std::string& url);
  // A window at once while the server starts: the opening page under the
  // first saved route, which becomes the dashboard (the rest of the saved
  // routes with it) once the server answers. A dashboard window that exists
  // is brought forward instead.
  void show_opening_window();
  // The stand-in's "Try again": the server-error screen's path, with every
  // stand-in showing the opening page meanwhile.
  void try_again();
  // True from the moment the application stops its server (or sees it end)
  // until the next one has proved it is ours: no dashboard tab loads a page
  // of the port meanwhile, since another program could hold it. Any thread.
  bool server_away() const { return server_away_.load(); }

  // --- the server: any thread; each posts a request and returns at once ---

  // The server starts on the worker: up to `Timings::server_attempts`
  // tries, then a wait for the port to answer. With `window_soon`, a
  // server that has not answered by `opening_window_after` gets a
  // dashboard window at once (show_opening_window). Once it answers and is
  // ours, the dashboard windows open and the setup window hides; or
  // "server-error" says why not. A start in the background
  // (start_in_background, before the launch) opens no window when its
  // server answers while a tray icon can bring the application back.
  void start_in_background() { in_background_ = true; }
  void launch_server(const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir,
                     bool window_soon);
  // The same without a window: a backup, a restore or a going back starts
  // the server again under the windows as they are. Tabs that waited on it
  // load their pages again; nothing comes forward.
  void launch_server(const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir) override;
  // Starts the server and shows the dashboards when it answers (the
  // practice form's save).
  void launch_server_and_show(const std::filesystem::path& data_dir,
                              const std::filesystem::path& resource_dir) override;
  // The user asked for the application while no server answered: a window
  // at once, and a start unless a live child of ours is in the slot (a
  // dead one is ended first).
  void launch_server_unless_running(const std::filesystem::path& data_dir,
                                    const std::filesystem::path& resource_dir);
  // Stops the running server (if any) and starts it again, as the credential
  // paths do after storing a new key. No window comes forward.
  void restart_server() override;
  // Ends the server, if one runs, and returns once it has ended. A waiting
  // call: never from the main thread (the exit ends the server by itself).
  void stop_server() override;
  // The wizard's last step and the server-error screen's "Try again": the
  // dashboards come forward, or the server starts when none answers;
  // before first-run setup is saved the setup window comes forward instead.
  void launch_dashboards();
  // The failure report: a diagnostic line, "server-error" with `text`, and
  // the setup window shown and focused (where its server-error screen is).
  void report_server_error(const std::string& text);
  // The running server's secret (dashboard/server_secret.h); empty while no
  // server of ours serves. Main thread: the copy the worker posted.
  std::string server_secret() const;
  // The loop runs (its Ready): a server that answered meanwhile may show
  // its windows now. Any thread.
  void loop_ready();
  // The exit's last step (its Exit event, with the threads told to stop):
  // the worker ends the server's family as it ends, and this waits for that
  // for at most `limit`, since a restart's new process needs the port. When
  // no worker ever ran, the family is ended here.
  void end_server_at_exit(std::chrono::milliseconds limit);
  // After the owned threads were joined (the App's end): ends a server the
  // worker never got to.
  void end_server_after_threads();

 private:
  // `geometry`: the size and state the window was left in last time.
  Result<std::string> create_window(const std::string& address,
                                    const std::optional<WindowGeometry>& geometry = std::nullopt);
  Result<std::string> create_as_tab(const std::string& address, const std::optional<std::string>& key,
                                    const std::optional<WindowGeometry>& geometry = std::nullopt);
  std::optional<std::string> key_window();
  void save_routes();
  void open_outside(const std::string& label, const std::string& url, NavigationCause cause, const char* what);
  // With `first`, that window (already made) stands for the plan's first
  // route, and only the others are made.
  void run_restore(SavedRoutes plan, std::optional<std::filesystem::path> data_dir, std::stop_token stop,
                   std::optional<std::string> first = std::nullopt);
  // The saved routes to open, or the default one.
  SavedRoutes restore_plan();
  // The dashboard windows' zoom: the saved one until a person changes it
  // (read from last_route on first use). Main thread.
  double zoom_level();
  // The window options every dashboard window is made with.
  WindowOptions window_options(const std::string& label, const std::string& address);
  // The address a dashboard tab stands for: its route on the server.
  std::string address_of(const std::string& label);
  void put_stand_in(const std::string& label, StandIn kind, StandInText text, const std::string& detail,
                    const std::string& address);
  // On the worker, before its server is stopped: the absence begins. True
  // when there was a server; the caller then posts the reconnecting page to
  // every tab (cover_tabs_soon).
  bool server_going_away();
  void cover_tabs_soon();
  void cover_tabs();
  std::string reconnecting_page();
  // On the worker: the server of `generation` proved it is ours, and the
  // absence ends unless another stop came in between.
  void server_proven(uint64_t generation);
  // The server answers again: each stand-in tab loads its own route, and an
  // opening window becomes the dashboard.
  void bring_back_tabs();
  void open_the_opening_window();
  // True for the address of a stand-in's link: never sent to the server, and
  // acted on only for a person's click in a tab showing a stand-in.
  bool take_stand_in_link(const std::string& label, const std::string& url, NavigationCause cause);
  // The server failed to start: every tab waiting on it shows why.
  void show_start_failed(const std::string& text);
  // Main thread: gives the dashboard windows the running server's secret,
  // then runs `then` (also when there is none, or it could not be set).
  void plant_secret_then(std::function<void()> then);
  // Main thread: the server of `secret` answers and is ours. With `show`,
  // the dashboards come forward (or, started in the background with a
  // tray, stay away); without, only tabs that waited on it come back.
  void server_serving(std::string secret, bool show, bool background);

  // --- the server worker (dashboard/supervisor.cpp): its thread alone ---
  struct StopDone;
  struct Request {
    enum class Kind { Start, StartUnlessRunning, Restart, Stop, CheckPort, LoopReady } kind{};
    std::filesystem::path data_dir{}, resource_dir{};
    // Start: the dashboards come forward once it answers.
    bool show = false;
    bool window_soon = false;
    // CheckPort.
    std::function<void()> work{}, if_silent{};
    // Stop: told when done, or when the worker ends without doing it.
    std::shared_ptr<StopDone> done{};
  };
  void post_request(Request request);
  void run_worker(std::stop_token stop);
  // Nothing serves the queue from here: a waiting stop is told so, and the
  // exit's wait for the worker ends.
  void close_queue();
  void serve(Request& request);
  // A start under way: its attempts, and between them the waits for the
  // port, are steps the worker takes when they are due, serving requests in
  // between (a menu's port check is answered while a server starts).
  struct Starting {
    std::filesystem::path data_dir, resource_dir;
    bool show = false;
    bool window_soon = false;
    int attempt = 1;
    // Spawn: the attempt's server is to be started; otherwise the worker
    // waits for it to answer until `deadline`.
    bool spawn = true;
    std::string last_error;
    std::chrono::steady_clock::time_point window_at, deadline, next_step;
  };
  // A new start replaces one under way (its server is ended first); the
  // dashboards still come forward if either start was to show them.
  void begin_start(const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir, bool show,
                   bool window_soon);
  void step_start();
  // The attempt failed: the next one is due after its pause, or the start
  // ends with the failure report.
  void next_attempt(std::string why);
  void start_failed();
  void start_answered();
  void open_window_if_slow();
  void check(Request& request);
  // Ends the slot's server with its family (the reconnecting page covers
  // the tabs first), when there is one.
  void stop_family(const std::filesystem::path& data_dir);
  // A look at the watched server: an end the application did not ask for is
  // reported once, to the log and on every tab; the server is not started
  // again by itself.
  void look_at_watched();
  // Waits for the loop's Ready for at most `Timings::loop_ready_limit`;
  // false when the application stops meanwhile.
  bool wait_loop_ready();
  // Who holds the port, for the server of this App's data directory.
  PortCheck check_port();
  // Whether the dashboard server answers on its port: a connection taken,
  // or, while the application holds the port's socket, an answer to a
  // request, within `limit`.
  bool port_answers(std::chrono::milliseconds limit);
  // Posts what became of the server to the main thread's copy.
  void post_state(ServerState state, std::string secret = {});
  // Starts the thread that copies the slot's new server's output into the
  // bounded server.log (dashboard/server_log.h).
  void watch_server_output(ServerPipes pipes, const std::filesystem::path& data_dir);

  DashboardServices s_;
  const std::shared_ptr<ServerSlot> server_;
  // Main thread only: the windows' routes, and each window's last reported
  // size and state, by label.
  WindowRoutes routes_;
  std::map<std::string, WindowGeometry> geometry_;
  // Main thread: the size and state saved with each route of the last
  // restore plan (restore_plan), in its order.
  SavedGeometry restore_geometry_;
  // Counts every creation attempt, so a label is never reused in a process.
  // Main thread only.
  uint64_t next_label_ = 0;
  // The next server to answer opens no window if a tray is there to bring
  // one (taken by the first that answers).
  std::atomic<bool> in_background_{false};
  // Set while a restore thread runs, so overlapping calls restore once.
  std::atomic<bool> restoring_{false};
  // Main thread only: the tabs showing a stand-in, and the opening window
  // while it waits for the server (not yet among routes_, so that the saved
  // routes stay as they are until it has become the dashboard), with the
  // routes it will restore.
  std::map<std::string, StandIn> stand_ins_;
  std::atomic<bool> server_away_{false};
  std::optional<std::string> opening_label_;
  // Main thread only: the shared page zoom, once known (zoom_level()).
  std::optional<double> zoom_;
  SavedRoutes opening_plan_;
  // Main thread only: what the worker last said of the server.
  ServerState state_ = ServerState::Stopped;
  std::string secret_;

  // The worker's queue: held only to add or take a request, or to look at
  // whether the loop is ready; never while a request is served.
  std::mutex queue_mu_;
  std::condition_variable_any queue_cv_;
  std::deque<Request> queue_;
  bool worker_started_ = false;
  // The worker has ended the server and will take no more requests.
  bool worker_done_ = false;
  // The worker's alone: the start under way, the watched server's
  // generation and data directory.
  std::optional<Starting> starting_;
  uint64_t watched_ = 0;
  std::filesystem::path watched_dir_;
};

// `launch_dashboards`, `retry_server_launch` and `dashboard_secret`.
void register_dashboard_commands(Commands& commands, Dashboard& dashboard);

}  // namespace merivane
