// Starts, watches and retries the dashboard server.
#include "dashboard/supervisor.h"

#include <unistd.h>

#include <utility>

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

// With the slot's lock held: the listening socket the next server gets, or
// -1 when it binds the port itself. Held from the first start on and never
// let go, the port stays the application's while its server restarts, so no
// other program can take it in between. A back end that binds by itself
// needs the port free, so only one that declares it takes the socket gets
// it. Where the port cannot be had (another program holds it), the server
// starts as before and the port check names that program.
int hand_over_port(ServerSlot::Lock& lock, const std::filesystem::path& resource_dir) {
  std::error_code ec;
  if (!std::filesystem::exists(resource_dir / kTakesListeningSocket, ec)) {
    if (lock.listener() >= 0) ::close(std::exchange(lock.listener(), -1));
    return -1;
  }
  if (lock.listener() < 0) {
    auto fd = listen_loopback(kServerPort);
    if (!fd) {
      shell_diag("Port " + std::to_string(kServerPort) + " could not be held for the practice server (" +
                 fd.error().text + ")");
      return -1;
    }
    lock.listener() = *fd;
  }
  return lock.listener();
}

// With the slot's lock held: ends a stale group, then starts the server and
// records its group. The child's pid, or why it could not start.
Result<pid_t> spawn_server(ServerSlot::Lock& lock, const std::filesystem::path& data_dir,
                           const std::filesystem::path& resource_dir) {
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
  options.listen_fd = hand_over_port(lock, resource_dir);
  auto child = spawn(options);
  if (!child) return fail("Failed to start combined_dashboard.py: ", child.error());
  pid_t leader = child->pid();
  lock.child() = std::move(*child);
  lock.secret() = std::move(secret);
  ++lock.generation();
  record_server_group(data_dir, leader);
  return leader;
}

// With the slot's lock held: ends the server with every process it started,
// also those that left its group, and empties the slot.
void stop_server_family(ServerSlot::Lock& lock, const std::filesystem::path& data_dir) {
  std::optional<pid_t> leader;
  if (auto& child = lock.child()) {
    // An ended child's number may already name another process.
    if (auto ended = child->try_wait(); ended && !ended->has_value()) leader = child->pid();
  }
  end_server_family(data_dir, leader);
  merivane::stop_server(lock);
}

}  // namespace

void Dashboard::supervise(const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir,
                          bool window_soon) {
  const Timings& t = s_.timings;
  std::string last_error;
  bool ready = false;
  // A server that has not answered by `opening_window_after` gets a window
  // showing that the practice opens, instead of nothing on screen.
  const auto window_at = t.now() + t.opening_window_after;
  auto window_if_slow = [&] {
    if (!window_soon || in_background_ || t.now() < window_at || !s_.flags.loop_ready) return;
    window_soon = false;
    (void)s_.shell.post([this] { show_opening_window(); });
  };
  uint64_t generation = 0;
  for (int attempt = 1; attempt <= 3 && !ready; ++attempt) {
    if (attempt > 1) {
      window_if_slow();
      shell_diag("Server start failed (" + last_error + ") — retrying (attempt " + std::to_string(attempt) +
                 "/3).");
      if (!s_.threads.pause(t.server_retry_step * (attempt - 1))) return;
    }
    ServerPipes pipes;
    bool went_away = false;
    {
      ServerSlot::Lock lock(*server_);
      // Checked under the lock: the exit path empties the slot after asking
      // the threads to stop, so no server is started behind it.
      if (s_.threads.stopping()) return;
      // Whoever holds the data starts the server again once it is whole.
      if (s_.data_hold.data_held()) {
        shell_diag("The practice server was not started: its data is being changed");
        return;
      }
      if (attempt == 1 && lock.started_ahead() && lock.child()) {
        lock.started_ahead() = false;  // this is the first attempt's server
      } else {
        went_away = server_going_away(lock);
        stop_server_family(lock, data_dir);
        if (auto leader = spawn_server(lock, data_dir, resource_dir); !leader) {
          last_error = leader.error().text;
          if (went_away) cover_tabs_soon();
          continue;
        }
      }
      pipes = server_pipes(*lock.child());
    }
    if (went_away) cover_tabs_soon();
    watch_server_output(std::move(pipes), data_dir);
    // The deadline counts from here also for a server started ahead: the
    // start-up in between is the shell's time, not the server's.
    auto deadline = t.now() + t.server_deadline;
    bool exited = false;
    while (t.now() < deadline) {
      if (port_answers()) {
        start_mark("server answered");
        ready = true;
        break;
      }
      {
        ServerSlot::Lock lock(*server_);
        if (auto& child = lock.child()) {
          auto st = child->try_wait();
          if (st && st->has_value()) {
            last_error = "the server process exited during startup (" + (*st)->describe() + ")";
            lock.child().reset();
            exited = true;
          }
        }
      }
      if (exited) break;
      window_if_slow();
      if (!s_.threads.pause(t.server_probe_interval)) return;
    }
    if (ready) {
      // Whoever answered may not be the server the shell started. An
      // overlapping start may have replaced this attempt's child meanwhile;
      // the slot's child is the one that counts. Our server stays either
      // way: another program's listener must never take it down.
      uint64_t checked;
      {
        ServerSlot::Lock lock(*server_);
        checked = lock.generation();
      }
      auto check = check_port();
      // A table the system would not show once may show the next time.
      for (int i = 0; i < 3 && check.owner == PortOwner::Unknown; ++i) {
        if (!s_.threads.pause(t.server_probe_interval)) return;
        check = check_port();
      }
      if (check.owner != PortOwner::Ours) {
        last_error = check.text;
        ready = false;
      } else {
        ServerSlot::Lock lock(*server_);
        if (lock.child()) generation = lock.generation();
        server_proven(lock, checked);
      }
      break;
    }
    if (!exited) {
      // A server that never answers is not retried; its child stays in the slot.
      last_error = "the server didn't respond on port 9222 within 40 seconds";
      break;
    }
  }

  if (ready) {
    for (int i = 0; i < t.loop_ready_checks && !s_.flags.loop_ready; ++i)
      if (!s_.threads.pause(t.loop_ready_interval)) return;
    // The port was checked just now, on this thread; the windows get the
    // new server's secret before their first request.
    bool background = in_background_.exchange(false);
    s_.shell.post([this, background] {
      plant_secret_then([this, background] {
        // Without a tray nothing would show that Merivane runs, or bring it back.
        if (background && s_.shell.tray_host() == TrayHost::Present) {
          shell_diag("started in the background: the dashboard opens when asked for");
          return;
        }
        show_windows_and_hide_setup();
      });
    });
    // Only a server of ours is watched; one the port check took for ours
    // without a child in the slot has nothing to wait on.
    if (generation != 0) watch_server(generation, data_dir);
    return;
  }
  // "Try again" after this is the user asking for the dashboard.
  in_background_ = false;
  report_server_error(last_error);
}

void Dashboard::watch_server(uint64_t generation, const std::filesystem::path& data_dir) {
  const Timings& t = s_.timings;
  // The application's own stops and starts change the slot's generation; the
  // watch then ends without a word. Looked at a few times a second: a lock
  // and a non-blocking wait, nothing on the main thread.
  while (sleep_unless_stopped(t.server_watch_interval, s_.threads.stop_token())) {
    std::string why;
    {
      ServerSlot::Lock lock(*server_);
      if (s_.threads.stopping() || lock.generation() != generation || !lock.child()) return;
      auto ended = lock.child()->try_wait();
      if (!ended) return;  // it cannot be waited for; the next start replaces it
      if (!ended->has_value()) continue;
      why = (*ended)->describe();
      // Reaped already: the slot is emptied without another signal. Its
      // tabs are told below; until a new server proves itself none follows
      // a link to the port.
      server_away_.store(true);
      lock.child().reset();
      lock.secret().clear();
      ++lock.generation();
    }
    // No new start from here: the user is told and chooses (Try again).
    shell_diag("The practice server stopped unexpectedly (" + why + ")");
    log_line(data_dir, "The practice server stopped unexpectedly (" + why + ")");
    (void)s_.shell.post([this, why] { show_server_stopped(why); });
    return;
  }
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
                    [this] { launch_server(s_.paths.data_dir, s_.paths.resource_dir, false); });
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
  ServerSlot::Lock lock(slot);
  if (auto leader = spawn_server(lock, data_dir, resource_dir))
    lock.started_ahead() = true;
  else
    shell_diag("Server start ahead failed (" + leader.error().text + ")");
}

void stop_server_started_ahead(const std::filesystem::path& data_dir, ServerSlot& slot) {
  ServerSlot::Lock lock(slot);
  if (!lock.child()) return;
  stop_server_family(lock, data_dir);
  forget_server_group(data_dir);
}

void Dashboard::launch_server(const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir,
                              bool window_soon) {
  // The supervisor is the App's thread, joined before this object goes.
  auto st = s_.threads.start_thread("the server supervisor", [this, data_dir, resource_dir, window_soon](std::stop_token) {
    supervise(data_dir, resource_dir, window_soon);
  });
  if (!st) shell_diag(st.error().text);
}

void Dashboard::launch_server_unless_running(const std::filesystem::path& data_dir,
                                             const std::filesystem::path& resource_dir) {
  bool launch = false;
  bool went_away = false;
  {
    ServerSlot::Lock lock(*server_);
    auto& child = lock.child();
    if (!child) {
      launch = true;
    } else {
      auto ended = child->try_wait();
      if (!ended || ended->has_value()) {
        went_away = server_going_away(lock);
        stop_server_family(lock, data_dir);
        launch = true;
      }
    }
  }
  if (went_away) cover_tabs_soon();
  if (launch) launch_server(data_dir, resource_dir);
  // The user asked for the application while its server starts (or after it
  // failed to): a window at once, which becomes the dashboard when it
  // answers.
  (void)s_.shell.post([this] { show_opening_window(); });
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

void Dashboard::restart_server() {
  stop_server();
  launch_server(s_.paths.data_dir, s_.paths.resource_dir);
}

void Dashboard::stop_server() {
  bool went_away;
  {
    ServerSlot::Lock lock(*server_);
    went_away = server_going_away(lock);
    stop_server_family(lock, s_.paths.data_dir);
  }
  if (went_away) cover_tabs_soon();
}

bool Dashboard::port_answers() {
  std::string secret;
  {
    ServerSlot::Lock lock(*server_);
    if (lock.listener() < 0) return probe_loopback(kServerPort);
    // The system takes every connection into the held socket's queue, so a
    // connection says nothing: the server answers only once it reads one.
    auto& child = lock.child();
    if (!child) return false;
    if (auto ended = child->try_wait(); ended && ended->has_value()) return false;
    secret = lock.secret();
  }
  return challenge_server(kServerPort, secret, kProbeLimit) != ServerIdentity::Unknown;
}

PortCheck Dashboard::check_port() {
  std::optional<pid_t> leader;
  std::string secret;
  bool holds_port = false;
  {
    ServerSlot::Lock lock(*server_);
    if (lock.child()) leader = lock.child()->pid();
    secret = lock.secret();
    holds_port = lock.listener() >= 0;
  }
  return identify_port_holder(s_.paths.data_dir, leader, secret, holds_port);
}

void Dashboard::with_port_checked(std::function<void()> work, std::function<void()> if_silent) {
  uint64_t turn;
  {
    std::lock_guard lock(checks_mu_);
    turn = checks_asked_++;
  }
  // The check connects and reads the system's tables: a listener that never
  // accepts, or a slow /proc, must not hold the windows. The thread is the
  // App's, joined before this object goes.
  auto st = s_.threads.start_thread("the port check", [this, turn, work = std::move(work),
                                                  if_silent = std::move(if_silent)](std::stop_token stop) {
    // The turn passes however this ends, so that no later check waits on it.
    struct PassTurn {
      Dashboard* d;
      uint64_t turn;
      ~PassTurn() { d->finish_check_turn(turn); }
    } pass{this, turn};
    bool silent = if_silent && !port_answers();
    PortCheck check;
    uint64_t checked = 0;
    if (!silent) {
      {
        ServerSlot::Lock lock(*server_);
        checked = lock.generation();
      }
      check = check_port();
      if (check.owner == PortOwner::Ours) {
        ServerSlot::Lock lock(*server_);
        server_proven(lock, checked);
      }
    }
    {
      std::unique_lock lock(checks_mu_);
      if (!checks_cv_.wait(lock, stop, [&] { return checks_done_ == turn; })) return;
    }
    if (silent)
      if_silent();
    else if (check.owner == PortOwner::Ours)
      (void)s_.shell.post(work);
    else
      report_server_error(check.text);
  });
  if (!st) {
    shell_diag(st.error().text);
    finish_check_turn(turn);
  }
}

void Dashboard::finish_check_turn(uint64_t turn) {
  {
    std::lock_guard lock(checks_mu_);
    checks_finished_.insert(turn);
    while (checks_finished_.erase(checks_done_)) ++checks_done_;
  }
  checks_cv_.notify_all();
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
