// The server worker: starts, stops, watches and retries the dashboard
// server and checks its port, one request at a time on one owned thread.
#include "dashboard/supervisor.h"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dashboard/dashboard.h"
#include "dashboard/server_challenge.h"
#include "dashboard/server_identity.h"
#include "dashboard/server_log.h"
#include "dashboard/server_secret.h"
#include "dashboard/server_slot.h"
#include "platform/net.h"
#include "platform/process.h"
#include "base/timings.h"
#include "base/bundle_config.h"
#include "base/threads.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/start_marks.h"

namespace merivane {

namespace {

SpawnOptions server_child(const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir) {
  SpawnOptions o;
  o.program = venv_python(data_dir).string();
  o.args = {(resource_dir / "src" / "combined_dashboard.py").string(), "--no-open"};
  o.cwd = resource_dir;
  o.env = {{"TESSARY_CONFIG", (data_dir / "config.yaml").string()},
           {"TESSARY_ENV", (data_dir / ".env").string()},
           {"TESSARY_DATA", data_dir.string()},
           {"PYTHONPYCACHEPREFIX", (data_dir / "pycache").string()},
           {kServerMarker, data_dir.string()}};
  // Its output reaches server.log through the shell, which keeps the file
  // bounded (dashboard/server_log.h).
  o.out = Stdio::Pipe;
  o.err = Stdio::Pipe;
  // The server must not outlive a crashed shell. That reaches only the
  // leader; workers it started are ended by the next start, by the record
  // and the marker.
  o.die_with_parent = DieWithParent::Yes;
  o.group = ProcessGroup::Own;
  return o;
}

// The listening socket the next server gets, or -1 when it binds the port
// itself. Held from the first start on and never let go, the port stays the
// application's while its server restarts, so no other program can take it
// in between. A back end that binds by itself needs the port free, so only
// one that declares it takes the socket gets it. Where the port cannot be
// had (another program holds it), the server starts as before and the port
// check names that program.
int hand_over_port(ServerSlot& slot, const std::filesystem::path& resource_dir) {
  std::error_code ec;
  if (!std::filesystem::exists(resource_dir / kTakesListeningSocket, ec)) {
    if (slot.listener >= 0) ::close(std::exchange(slot.listener, -1));
    return -1;
  }
  if (slot.listener < 0) {
    auto fd = listen_loopback(kServerPort);
    if (!fd) {
      shell_diag("Port " + std::to_string(kServerPort) + " could not be held for the practice server (" +
                 fd.error().text + ")");
      return -1;
    }
    slot.listener = *fd;
  }
  return slot.listener;
}

// Ends a stale group, then starts the server and records its group. The
// child's pid, or why it could not start. `inherited_env`: see SpawnOptions.
Result<pid_t> spawn_server(ServerSlot& slot, const std::filesystem::path& data_dir,
                           const std::filesystem::path& resource_dir,
                           std::optional<std::vector<std::string>> inherited_env = std::nullopt) {
  // A group a crashed shell left behind would hold the port (and an old
  // credential); it is ended before ours starts.
  end_stale_server_group(data_dir);
  // Workers that leave the server's group are adopted by the shell when the
  // server ends, instead of escaping to the system.
  become_child_subreaper();
  start_server_log(data_dir);
  // A new secret for every start: a server that ended takes its secret with
  // it. The environment, unlike the command line, is not shown to others.
  std::string secret = new_server_secret();
  if (secret.empty()) return fail("Failed to start combined_dashboard.py: the system gave no random numbers");
  auto options = server_child(data_dir, resource_dir);
  options.env.emplace_back(kServerSecretEnv, secret);
  options.listen_fd = hand_over_port(slot, resource_dir);
  options.inherited_env = std::move(inherited_env);
  auto child = spawn(options);
  if (!child) return fail("Failed to start combined_dashboard.py: ", child.error());
  pid_t leader = child->pid();
  slot.child = std::move(*child);
  slot.secret = std::move(secret);
  ++slot.generation;
  record_server_group(data_dir, leader);
  return leader;
}

// The leader to end with its family: the slot's child while it runs (an
// ended child's number may already name another process).
std::optional<pid_t> running_leader(ServerSlot& slot) {
  if (!slot.child) return std::nullopt;
  if (auto ended = slot.child->try_wait(); ended && !ended->has_value()) return slot.child->pid();
  return std::nullopt;
}

// Whole seconds, rounded up: a deadline is never said to be shorter than it was.
std::string seconds_text(milliseconds d) {
  auto n = std::chrono::ceil<std::chrono::seconds>(d).count();
  return std::to_string(n) + (n == 1 ? " second" : " seconds");
}

}  // namespace

struct Dashboard::StopDone {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  void tell() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
};

void Dashboard::post_request(Request request) {
  bool first = false;
  {
    std::lock_guard lock(queue_mu_);
    queue_.push_back(std::move(request));
    first = !std::exchange(worker_started_, true);
  }
  queue_cv_.notify_all();
  if (!first) return;
  // The worker is the App's thread, joined before this object goes.
  auto st = s_.threads.start_thread("the server worker", [this](std::stop_token stop) { run_worker(stop); });
  if (!st) {
    // Only once the application stops: nothing will serve the queue, and a
    // waiting stop is told so (the App's end stops the server itself).
    shell_diag(st.error().text);
    close_queue();
  }
}

void Dashboard::close_queue() {
  std::deque<Request> left;
  {
    std::lock_guard lock(queue_mu_);
    left.swap(queue_);
    worker_done_ = true;
  }
  queue_cv_.notify_all();
  for (auto& r : left)
    if (r.done) r.done->tell();
}

void Dashboard::run_worker(std::stop_token stop) {
  const Timings& t = s_.timings;
  // A start ahead may still be spawning: from here the slot is this thread's.
  server_->finish_start_ahead();
  while (!stop.stop_requested()) {
    std::optional<Request> next;
    {
      std::unique_lock lock(queue_mu_);
      auto asked = [&] { return !queue_.empty(); };
      // The next step of a start under way, or the next look at a watched
      // server (a few times a second: a non-blocking wait), whichever is
      // first; a request wakes the worker sooner.
      std::optional<std::chrono::steady_clock::time_point> wake;
      if (starting_) wake = starting_->next_step;
      if (watched_ != 0) {
        auto look = t.now() + t.server_watch_interval;
        if (!wake || look < *wake) wake = look;
      }
      if (wake)
        queue_cv_.wait_for(lock, stop, *wake - t.now(), asked);
      else
        queue_cv_.wait(lock, stop, asked);
      if (stop.stop_requested()) break;
      if (!queue_.empty()) {
        next.emplace(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    if (next)
      serve(*next);
    else if (starting_ && t.now() >= starting_->next_step)
      step_start();
    if (watched_ != 0) look_at_watched();
  }
  // The exit: the server goes with its whole family here, off the loop;
  // the App's end waits for this thread.
  starting_.reset();
  ServerSlot& slot = *server_;
  s_.end_family(s_.paths.data_dir, running_leader(slot));
  empty_slot(slot);
  forget_server_group(s_.paths.data_dir);
  close_queue();
}

void Dashboard::serve(Request& r) {
  switch (r.kind) {
    case Request::Kind::Start:
      begin_start(r.data_dir, r.resource_dir, r.show, r.window_soon);
      break;
    case Request::Kind::StartUnlessRunning:
      // The user asked for the application while its server starts (or after
      // it failed to): a window at once, which becomes the dashboard when it
      // answers.
      (void)s_.shell.post([this] { show_opening_window(); });
      if (starting_)
        starting_->show = true;
      else if (!running_leader(*server_))
        begin_start(r.data_dir, r.resource_dir, /*show=*/true, false);
      break;
    case Request::Kind::Restart:
      // The stop comes first whatever follows: a start on data that is
      // being moved does not go ahead, but the old server must not stay.
      stop_family(s_.paths.data_dir);
      begin_start(s_.paths.data_dir, s_.paths.resource_dir, /*show=*/false, false);
      break;
    case Request::Kind::Stop:
      // A start under way ends with it, without a report.
      starting_.reset();
      stop_family(s_.paths.data_dir);
      post_state(ServerState::Stopped);
      if (r.done) r.done->tell();
      break;
    case Request::Kind::CheckPort:
      check(r);
      break;
    case Request::Kind::LoopReady:
      if (starting_) open_window_if_slow();
      break;
  }
}

void Dashboard::stop_family(const std::filesystem::path& data_dir) {
  ServerSlot& slot = *server_;
  bool went_away = server_going_away();
  s_.end_family(data_dir, running_leader(slot));
  empty_slot(slot);
  watched_ = 0;
  if (went_away) cover_tabs_soon();
}

void Dashboard::begin_start(const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir,
                            bool show, bool window_soon) {
  const Timings& t = s_.timings;
  Starting next;
  next.data_dir = data_dir;
  next.resource_dir = resource_dir;
  next.show = show || (starting_ && starting_->show);
  next.window_soon = window_soon || (starting_ && starting_->window_soon);
  // A server that has not answered by `opening_window_after` gets a window
  // showing that the practice opens, instead of nothing on screen.
  next.window_at = t.now() + t.opening_window_after;
  next.next_step = t.now();
  starting_ = std::move(next);
  post_state(ServerState::Starting);
  step_start();
}

void Dashboard::open_window_if_slow() {
  Starting& s = *starting_;
  if (!s.window_soon || in_background_ || s_.timings.now() < s.window_at || !s_.flags.loop_ready) return;
  s.window_soon = false;
  (void)s_.shell.post([this] { show_opening_window(); });
}

void Dashboard::step_start() {
  const Timings& t = s_.timings;
  ServerSlot& slot = *server_;
  Starting& s = *starting_;
  if (s_.threads.stopping()) return;
  if (s.spawn) {
    // Whoever holds the data starts the server again once it is whole.
    if (s_.data_hold.data_held()) {
      shell_diag("The practice server was not started: its data is being changed");
      starting_.reset();
      post_state(ServerState::Stopped);
      return;
    }
    if (s.attempt == 1 && slot.started_ahead && slot.child) {
      slot.started_ahead = false;  // this is the first attempt's server
    } else {
      stop_family(s.data_dir);
      if (auto leader = spawn_server(slot, s.data_dir, s.resource_dir); !leader) {
        next_attempt(leader.error().text);
        return;
      }
    }
    watch_server_output(server_pipes(*slot.child), s.data_dir);
    s.spawn = false;
    // The deadline counts from here also for a server started ahead: the
    // start-up in between is the shell's time, not the server's.
    s.deadline = t.now() + t.server_deadline;
  }
  // While a window is owed, probes are short: the loop's Ready (a request)
  // then finds the worker free to show it, instead of inside a probe that
  // waits for an answer.
  const bool owed = s.window_soon && !in_background_;
  if (port_answers(owed ? t.server_probe_interval : kProbeLimit)) {
    start_mark("server answered");
    start_answered();
    return;
  }
  if (slot.child) {
    auto st = slot.child->try_wait();
    if (st && st->has_value()) {
      slot.child.reset();
      next_attempt("the server process exited during startup (" + (*st)->describe() + ")");
      return;
    }
  }
  if (t.now() >= s.deadline) {
    // A server that never answers is not retried; its child stays in the slot.
    s.last_error = "the server didn't respond on port " + std::to_string(kServerPort) + " within " +
                   seconds_text(t.server_deadline);
    start_failed();
    return;
  }
  open_window_if_slow();
  s.next_step = t.now() + s_.threads.pause_length(t.server_probe_interval);
}

void Dashboard::next_attempt(std::string why) {
  const Timings& t = s_.timings;
  Starting& s = *starting_;
  s.last_error = std::move(why);
  if (s.attempt >= t.server_attempts) {
    start_failed();
    return;
  }
  open_window_if_slow();
  ++s.attempt;
  shell_diag("Server start failed (" + s.last_error + ") — retrying (attempt " + std::to_string(s.attempt) + "/" +
             std::to_string(t.server_attempts) + ").");
  s.spawn = true;
  s.next_step = t.now() + s_.threads.pause_length(t.server_retry_step * (s.attempt - 1));
}

void Dashboard::start_failed() {
  std::string why = std::move(starting_->last_error);
  starting_.reset();
  // "Try again" after this is the user asking for the dashboard.
  in_background_ = false;
  post_state(ServerState::Failed);
  report_server_error(why);
}

void Dashboard::start_answered() {
  const Timings& t = s_.timings;
  ServerSlot& slot = *server_;
  // Whoever answered may not be the server the shell started. Our server
  // stays either way: another program's listener must never take it down.
  uint64_t checked = slot.generation;
  auto check = check_port();
  // A table the system would not show once may show the next time.
  for (int i = 0; i < 3 && check.owner == PortOwner::Unknown; ++i) {
    if (!s_.threads.pause(t.server_probe_interval)) return;
    check = check_port();
  }
  if (check.owner != PortOwner::Ours) {
    starting_->last_error = check.text;
    start_failed();
    return;
  }
  server_proven(checked);
  Starting s = std::move(*starting_);
  starting_.reset();
  // Windows are asked for once the loop runs; the port was checked just
  // now, on this thread, and the windows get the new server's secret before
  // their first request.
  if (!wait_loop_ready()) return;
  bool background = in_background_.exchange(false);
  std::string secret = slot.child ? slot.secret : std::string();
  (void)s_.shell.post([this, secret = std::move(secret), show = s.show, background]() mutable {
    server_serving(std::move(secret), show, background);
  });
  // Only a server of ours is watched; one the port check took for ours
  // without a child in the slot has nothing to wait on.
  if (slot.child) {
    watched_ = slot.generation;
    watched_dir_ = s.data_dir;
  }
}

void Dashboard::look_at_watched() {
  ServerSlot& slot = *server_;
  // The application's own stops and starts change the slot's generation; the
  // watch then ends without a word.
  if (s_.threads.stopping() || slot.generation != watched_ || !slot.child) {
    watched_ = 0;
    return;
  }
  auto ended = slot.child->try_wait();
  if (!ended) {
    watched_ = 0;  // it cannot be waited for; the next start replaces it
    return;
  }
  if (!ended->has_value()) return;
  std::string why = (*ended)->describe();
  // Reaped already: the slot is emptied without another signal. Its tabs
  // are told below; until a new server proves itself none follows a link
  // to the port.
  server_away_.store(true);
  slot.child.reset();
  slot.secret.clear();
  ++slot.generation;
  watched_ = 0;
  // No new start from here: the user is told and chooses (Try again).
  shell_diag("The practice server stopped unexpectedly (" + why + ")");
  log_line(watched_dir_, "The practice server stopped unexpectedly (" + why + ")");
  post_state(ServerState::Stopped);
  (void)s_.shell.post([this, why] { show_server_stopped(why); });
}

bool Dashboard::wait_loop_ready() {
  std::unique_lock lock(queue_mu_);
  queue_cv_.wait_for(lock, s_.threads.stop_token(), s_.timings.loop_ready_limit,
                     [&] { return s_.flags.loop_ready.load(); });
  return !s_.threads.stopping();
}

void Dashboard::loop_ready() {
  {
    std::lock_guard lock(queue_mu_);
    s_.flags.loop_ready = true;
    // A start under way may owe a window, which can be shown from now on.
    if (worker_started_) queue_.push_back({.kind = Request::Kind::LoopReady});
  }
  queue_cv_.notify_all();
}

void Dashboard::post_state(ServerState state, std::string secret) {
  (void)s_.shell.post([this, state, secret = std::move(secret)]() mutable {
    state_ = state;
    secret_ = std::move(secret);
  });
}

void Dashboard::server_serving(std::string secret, bool show, bool background) {
  state_ = ServerState::Serving;
  secret_ = std::move(secret);
  if (!show) {
    // The windows stay as they are: tabs that waited on the server load
    // their pages again, every other one only gets the new pass.
    if ((opening_label_ || !stand_ins_.empty()) && !server_away_.load())
      bring_back_tabs();
    else
      plant_secret_then([] {});
    return;
  }
  plant_secret_then([this, background] {
    // Without a tray nothing would show that Merivane runs, or bring it back.
    if (background && s_.shell.tray_host() == TrayHost::Present) {
      shell_diag("started in the background: the dashboard opens when asked for");
      return;
    }
    show_windows_and_hide_setup();
  });
}

void Dashboard::launch_dashboards() {
  // Before first-run setup is saved there is no dashboard to launch: the
  // practice form in the setup window is the way there.
  if (setup_needed(s_.paths.data_dir)) {
    if (s_.shell.has_window(kSetupLabel)) {
      (void)s_.shell.show_window(kSetupLabel);
      (void)s_.shell.focus_window(kSetupLabel);
    }
    return;
  }
  s_.flags.setup_window_wanted = false;
  with_port_checked([this] { show_windows_and_hide_setup(); },
                    [this] { launch_server(s_.paths.data_dir, s_.paths.resource_dir, /*window_soon=*/false); });
}

void Dashboard::try_again() {
  // Each tab waits on the new start, as a window opening does.
  std::vector<std::string> labels;
  for (const auto& [label, kind] : stand_ins_) labels.push_back(label);
  for (const auto& label : labels)
    put_stand_in(label, StandIn::Opening, StandInText::Stopped, {}, address_of(label));
  launch_dashboards();
}

void start_server_ahead(const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir,
                        ServerSlot& slot) {
  // Asked before the thread runs, so that the App knows a normal start from
  // the first moment; whether it spawned is the worker's to find.
  slot.started_ahead = true;
  // The toolkit's start on the main thread may change the environment (a
  // library's setenv) while this thread would read it: the server gets the
  // environment as it is now.
  slot.ahead = std::thread([&slot, data_dir, resource_dir, env = environment_copy()]() mutable {
    if (auto leader = spawn_server(slot, data_dir, resource_dir, std::move(env)); !leader)
      shell_diag("Server start ahead failed (" + leader.error().text + ")");
    start_mark("server started ahead");
  });
}

void stop_server_started_ahead(const std::filesystem::path& data_dir, ServerSlot& slot) {
  slot.finish_start_ahead();
  if (!slot.child) return;
  end_server_family(data_dir, running_leader(slot));
  empty_slot(slot);
  forget_server_group(data_dir);
}

void Dashboard::launch_server(const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir,
                              bool window_soon) {
  post_request({.kind = Request::Kind::Start, .data_dir = data_dir, .resource_dir = resource_dir, .show = true,
                .window_soon = window_soon});
}

void Dashboard::launch_server(const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir) {
  post_request({.kind = Request::Kind::Start, .data_dir = data_dir, .resource_dir = resource_dir});
}

void Dashboard::launch_server_and_show(const std::filesystem::path& data_dir,
                                       const std::filesystem::path& resource_dir) {
  launch_server(data_dir, resource_dir, /*window_soon=*/false);
}

void Dashboard::launch_server_unless_running(const std::filesystem::path& data_dir,
                                             const std::filesystem::path& resource_dir) {
  post_request({.kind = Request::Kind::StartUnlessRunning, .data_dir = data_dir, .resource_dir = resource_dir});
}

void Dashboard::report_server_error(const std::string& text) {
  shell_diag("Server failed to start: " + text);
  s_.shell.emit("server-error", Json(text));
  s_.shell.post([this, text] {
    show_start_failed(text);
    if (s_.shell.has_window(kSetupLabel)) {
      (void)s_.shell.show_window(kSetupLabel);
      (void)s_.shell.focus_window(kSetupLabel);
    }
  });
}

void Dashboard::restart_server() { post_request({.kind = Request::Kind::Restart}); }

void Dashboard::stop_server() {
  auto done = std::make_shared<StopDone>();
  post_request({.kind = Request::Kind::Stop, .done = done});
  std::unique_lock lock(done->mu);
  done->cv.wait(lock, s_.threads.stop_token(), [&] { return done->done; });
}

void Dashboard::end_server_at_exit(std::chrono::milliseconds limit) {
  bool ran;
  {
    std::unique_lock lock(queue_mu_);
    // Taken here when no worker ran: none starts after this.
    ran = std::exchange(worker_started_, true);
    if (ran && !queue_cv_.wait_for(lock, limit, [&] { return worker_done_; }))
      shell_diag("the practice server's processes had not all ended when Merivane quit");
  }
  if (!ran) end_server_after_threads();
}

void Dashboard::end_server_after_threads() {
  // The worker has ended, or never ran: the slot is this thread's now.
  ServerSlot& slot = *server_;
  slot.finish_start_ahead();
  if (!slot.child) return;
  s_.end_family(s_.paths.data_dir, running_leader(slot));
  empty_slot(slot);
  forget_server_group(s_.paths.data_dir);
}

bool Dashboard::port_answers(std::chrono::milliseconds limit) {
  ServerSlot& slot = *server_;
  if (slot.listener < 0) return probe_loopback(kServerPort);
  // The system takes every connection into the held socket's queue, so a
  // connection says nothing: the server answers only once it reads one.
  if (!running_leader(slot)) return false;
  return challenge_server(kServerPort, slot.secret, limit) != ServerIdentity::Unknown;
}

PortCheck Dashboard::check_port() {
  ServerSlot& slot = *server_;
  std::optional<pid_t> leader;
  if (slot.child) leader = slot.child->pid();
  return identify_port_holder(s_.paths.data_dir, leader, slot.secret, slot.listener >= 0);
}

void Dashboard::with_port_checked(std::function<void()> work, std::function<void()> if_silent) {
  // The check connects and reads the system's tables: a listener that never
  // accepts, or a slow /proc, must not hold the windows.
  post_request({.kind = Request::Kind::CheckPort, .work = std::move(work), .if_silent = std::move(if_silent)});
}

void Dashboard::check(Request& r) {
  if (r.if_silent && !port_answers(kProbeLimit)) {
    (void)s_.shell.post(std::move(r.if_silent));
    return;
  }
  uint64_t checked = server_->generation;
  auto c = check_port();
  if (c.owner != PortOwner::Ours) {
    report_server_error(c.text);
    return;
  }
  server_proven(checked);
  (void)s_.shell.post(std::move(r.work));
}

void register_dashboard_commands(Commands& commands, Dashboard& dashboard) {
  // One behaviour for both: the wizard's last step and the server-error
  // screen's "Try again".
  register_secret_commands(commands, dashboard);
  for (const char* name : {"launch_dashboards", "retry_server_launch"}) {
    commands.add(name, {}, [&dashboard](const CommandArgs&) -> Result<Json> {
      dashboard.launch_dashboards();
      return Json(nullptr);
    });
  }
}

}  // namespace merivane
