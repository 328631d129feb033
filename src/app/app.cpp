#include "app/app.h"

#include <condition_variable>
#include <algorithm>
#include <ctime>
#include <mutex>
#include <thread>

#include "backup/at_start.h"
#include "claude/claude_commands.h"
#include "dashboard/server_identity.h"
#include "notices/deep_link.h"
#include "setup/config_writer.h"
#include "platform/net.h"
#include "platform/permissions.h"
#include "platform/process.h"
#include "setup/pipeline.h"
#include "base/build_config.h"
#include "base/bundle_config.h"
#include "app/autostart.h"
#include "app/menus.h"
#include "app/preferences_window.h"
#include "update/flow.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/start_marks.h"

namespace merivane {

bool server_answers() { return probe_loopback(kServerPort); }

App::App(Shell& shell, StartPlan start, AppOptions options)
    : shell_(shell),
      start_(std::move(start)),
      options_(std::move(options)),
      dashboard_(DashboardServices{shell_, options_.timings, start_.paths, threads_, flags_, data_hold_,
                                   [this] { show_diagnostic_logs(*this); },
                                   [this] { choose_go_back(go_back_services()); },
                                   [](const std::filesystem::path& data_dir) -> std::optional<std::string> {
                                     auto way = find_go_back(data_dir);
                                     if (!way) return std::nullopt;
                                     return go_back_label(way->to);
                                   },
                                   [this] { return preferences_.flag("startup", "reopen_windows", true); },
                                   options_.end_server_family},
                 options_.server),
      update_(UpdateServices{start_.paths, flags_, threads_, menus_, notifier_, [this] { shell_.restart(); },
                             options_.timings.update_delay,
                             [this] {
                               return UpdateChoices{
                                   preferences_.flag("updates", "check_automatically", true),
                                   preferences_.flag("updates", "install_automatically", true)};
                             },
                             [this] {
                               if (auto_backups_) (void)auto_backups_->run(backup::Occasion::BeforeUpdate);
                             }}),
      setup_run_(SetupRunServices{setup_runner(), setup_window_, [this](const AppPaths& paths, bool window_soon) {
                                    start_server(paths, window_soon);
                                  }}),
      lock_sources_(options_.lock_sources ? options_.lock_sources : std::make_shared<NoLockSources>()),
      lock_(lock::LockServices{shell_, menus_, notifier_, lock_settings_, *lock_sources_,
                               options_.lock_clock ? options_.lock_clock
                                                   : [] { return lock::LockClock::now(); }}),
      threads_(options_.timings.pause_length) {
  // Set by the entry point before its start ahead began; read before any
  // thread of ours runs.
  if (options_.server) server_started_ahead_ = options_.server->started_ahead;
  register_commands();
}

SetupRunner App::setup_runner() {
  return {threads_, options_.timings, [this](const Json& progress) { shell_.emit("setup-progress", progress); }};
}

GoBackServices App::go_back_services() {
  return {shell_, start_.paths, threads_, dashboard_, notifier_, data_hold_};
}

App::~App() {
  threads_.request_stop();
  // Everything the threads wait for wakes on the stop request, so this
  // normally returns at once; a thread stuck in a system call is still
  // waited for, since it uses this object.
  for (const auto& name : threads_.join(std::chrono::seconds(5))) diag("still waiting for " + name + " to end");
  while (!threads_.join(std::chrono::hours(1)).empty()) {
  }
  dashboard_.end_server_after_threads();
}

void App::install() {
  ShellHandlers h;
  h.second_instance = [this](const std::vector<std::string>& args) { on_second_instance(args); };
  h.open_urls = [this](const std::vector<std::string>& urls) { handle_deep_link_urls(deep_link_intake(), urls); };
  h.app_menu = [this](const std::string& id) { on_app_menu(*this, id); };
  h.command = [this](const PageCall& call, CommandReply reply) {
    commands_.dispatch(threads_, call.name, call.args, std::move(reply), call.window_label);
  };
  h.setup = [this] { return setup_hook(); };
  h.window_event = [this](const WindowEvent& e) { return on_window_event(e); };
  h.run_event = [this](RunEvent e) { on_run_event(e); };
  h.tray_menu = [this](const std::string& id) { on_tray_menu(*this, id); };
  h.tray_icon = [this](const TrayClick& click) { on_tray_icon(*this, click); };
  h.page_load = [this](const std::string& label, const std::string& url, PageLoadPhase) {
    if (is_dashboard_label(label)) dashboard_.on_page_load(label, url);
  };
  h.new_window_request = [this](const std::string& label, const std::string& url, NavigationCause cause) {
    if (is_dashboard_label(label)) dashboard_.on_new_window(label, url, cause);
  };
  h.navigation = [this](const std::string& label, const std::string& url, NavigationCause cause) {
    // Dashboard windows stay on the practice's pages.
    if (is_dashboard_label(label)) return dashboard_.on_navigation(label, url, cause);
    // The setup window trusts its own pages only: a dropped link or a
    // script must not put another page where the bridge and the practice's
    // settings are. An outside link a person clicks goes to the browser.
    if (is_app_uri(url)) return NavigationResponse::Follow;
    if (cause == NavigationCause::LinkClick && is_openable_address(url)) (void)shell_.open_external(url);
    return NavigationResponse::Refuse;
  };
  h.window_geometry = [this](const std::string& label, const WindowGeometry& geometry) {
    if (is_dashboard_label(label)) dashboard_.remember_geometry(label, geometry);
  };
  h.zoom = [this](const std::string& label, ZoomStep step) { dashboard_.zoom(label, step); };
  h.load_failed = [this](const std::string& label, const std::string& url) {
    return is_dashboard_label(label) && dashboard_.on_load_failed(label, url);
  };
  shell_.set_handlers(std::move(h));
  // A server started ahead means a normal start: the dashboard's web process
  // is asked for now, before the hidden setup window is built and the setup
  // hook reads the data directory, so that it launches beside them. A start
  // that shows the setup window asks for that window's process instead: it
  // launches while the page filter compiles, which the page waits for.
  if (server_started_ahead_) {
    shell_.warm_up(kDashboardProcessGroup);
  } else if (start_.kind != StartKind::Normal) {
    shell_.warm_up(kSetupProcessGroup);
  }
  shell_.declare_window(setup_window_options());
}

void App::on_second_instance(const std::vector<std::string>& args) {
  // A plain second launch brings the application back. Launches that carry a
  // deep link or a desktop-entry action do that instead.
  bool acted = false;
  std::vector<std::string> urls;
  for (const auto& a : args) {
    if (a == "--new-window") {
      dashboard_action(&Dashboard::new_window);
      acted = true;
    } else if (a == "--new-tab") {
      dashboard_action(&Dashboard::new_tab);
      acted = true;
    } else if (a == kBackgroundArg) {
      // A login's start while Merivane already runs changes nothing.
      acted = true;
    } else if (is_deep_link_url(a)) {
      urls.push_back(a);
    }
  }
  if (!urls.empty()) {
    handle_deep_link_urls(deep_link_intake(), urls);
    acted = true;
  }
  if (!acted) activate_app();
}

Status App::setup_hook() {
  const AppPaths& paths = start_.paths;
  preferences_.open(paths.data_dir);
  // Before any window shows the practice's data.
  lock_.start();
  open_automatic_backups(paths.data_dir);
  std::vector<std::string> launch_urls;
  for (const auto& a : options_.launch_args)
    if (is_deep_link_url(a)) launch_urls.push_back(a);
  if (!launch_urls.empty()) handle_deep_link_urls(deep_link_intake(), launch_urls);

  // A release whose back end needs other packages installs them before its
  // server starts, with progress in the setup window, as a first run shows
  // its own.
  bool first_run = start_.kind == StartKind::FirstRun;
  if (start_.kind != StartKind::Normal && shell_.has_window(kSetupLabel)) (void)shell_.show_window(kSetupLabel);
  // The dashboard's web process starts while the server does, so that the
  // page's own load is all that is left once the port answers.
  if (!first_run && !server_started_ahead_) shell_.warm_up(kDashboardProcessGroup);

  start_mark("setup hook: data read");
  if (auto st = start_worker(); !st) return st;
  if (auto st = start_automatic_backups(paths.data_dir); !st) return st;
  start_mark("setup hook: threads started");
  if (auto st = build_app_menu(*this); !st) return st;
  start_mark("menus built");
  if (auto st = build_tray(*this); !st) return st;
  start_mark("tray built");
  return {};
}

void App::open_automatic_backups(const std::filesystem::path& data_dir) {
  auto_backups_ = std::make_unique<backup::AutomaticBackups>(backup::AutomaticBackups::Deps{
      data_dir, preferences_, notifier_, app_version(), [] { return std::time(nullptr); },
      // An automatic backup takes the data's turn like any backup: none
      // while a restore or a going back runs.
      [this] {
        auto turn = data_hold_.take_turn();
        if (!turn) return false;
        std::lock_guard lock(backup_turn_mu_);
        backup_turn_ = std::move(*turn);
        return true;
      },
      [this] {
        std::lock_guard lock(backup_turn_mu_);
        backup_turn_.reset();
      }});
}

Status App::start_automatic_backups(const std::filesystem::path& data_dir) {
  return start_thread("automatic backups", [this, data_dir](std::stop_token stop) {
    backup::AutomaticBackups& backups = *auto_backups_;
    std::mutex mu;
    std::condition_variable_any wake;
    // A backup is made only once the practice exists.
    for (auto occasion = backup::Occasion::Start; !stop.stop_requested(); occasion = backup::Occasion::Daily) {
      if (!setup_needed(data_dir)) {
        (void)backups.run(occasion);
        backups.say_overdue_if_due();
        // The notification's button is answered on the main thread.
        backups.ask_for_drill_if_due([this] { open_preferences(*this); });
      }
      // Looked at hourly: a day is counted from the newest backup, not from
      // this start, and a laptop that slept should not wait a whole day
      // more. Not one of the timed pauses: nothing here is shortened for a
      // test, and no test's count of pauses meets it.
      std::unique_lock lock(mu);
      wake.wait_for(lock, stop, std::chrono::hours(1), [] { return false; });
    }
  });
}

Status App::start_worker() {
  return start_thread("the start-up worker", [this](std::stop_token) {
    const AppPaths& paths = start_.paths;
    bool refresh = start_.kind == StartKind::PackageRefresh;
    if (start_.kind == StartKind::FirstRun) {
      // Records the version, so that its first start after setup owes no copy.
      (void)backup::take_start_snapshots(paths.data_dir, app_version(), std::time(nullptr));
      setup_run_.first_setup(paths, gate_);
    } else {
      // A server started ahead was started because nothing was owed.
      if (!server_started_ahead_) {
        for (const auto& text : backup::take_start_snapshots(paths.data_dir, app_version(), std::time(nullptr)))
          notifier_.show(text, "No copy of the practice data");
        // The copy from before this version's first start is one half of
        // the way back ("Go back to version X…").
        menus_.refresh();
      }
      // Started at login: the server, and a window only when asked for.
      if (started_in_background()) dashboard_.start_in_background();
      // The refresh's events wait for the setup page in its queue.
      if (!refresh || setup_run_.refresh(paths)) {
        start_server(paths, /*window_soon=*/true);
        // What a refresh stopped halfway left; the server does not use it.
        if (!refresh) clean_environment_leftovers(paths.data_dir);
      }
      auto data_dir = paths.data_dir;
      if (auto st = start_thread("the update check", [this, data_dir](std::stop_token) {
            update_.run_check(data_dir);
          });
          !st)
        diag(st.error().text);
    }
  });
}

bool App::started_in_background() const {
  return std::find(options_.launch_args.begin(), options_.launch_args.end(), kBackgroundArg) !=
         options_.launch_args.end();
}

void App::start_server(const AppPaths& paths, bool window_soon) {
  dashboard_.launch_server(paths.data_dir, paths.resource_dir, window_soon);
}

bool App::closing_ends_application_now(const std::string& label) const {
  size_t others = 0;
  for (const auto& other : shell_.window_labels())
    if (other != label && shell_.window_is_visible(other)) ++others;
  return closing_ends_application(shell_.tray_host(), others);
}

CloseResponse App::on_window_event(const WindowEvent& e) {
  bool ours = e.label == kSetupLabel || e.label == kPreferencesLabel || is_dashboard_label(e.label);
  if (ours && e.kind == WindowEventKind::CloseRequested && !flags_.exit_requested &&
      closing_ends_application_now(e.label)) {
    // Without a tray nothing would show that the application still runs, or
    // bring it back: closing its last window is Quit. The window stays until
    // the exit closes it, so its route is kept for the next start as Quit
    // keeps every route.
    diag("the last window was closed and the desktop shows no tray icon: quitting");
    shell_.request_exit(0);
    return CloseResponse::Prevent;
  }
  if (e.label == kSetupLabel) {
    if (e.kind == WindowEventKind::CloseRequested && !flags_.exit_requested) {
      flags_.setup_window_wanted = false;
      (void)shell_.hide_window(kSetupLabel);
      return CloseResponse::Prevent;
    }
    return CloseResponse::Allow;
  }
  if (!is_dashboard_label(e.label)) return CloseResponse::Allow;
  if (e.kind == WindowEventKind::CloseRequested) {
    if (!flags_.exit_requested) dashboard_.forget_window(e.label);
  } else if (e.kind == WindowEventKind::Focused) {
    dashboard_.remember_focused(e.label);
  }
  return CloseResponse::Allow;
}

void App::on_run_event(RunEvent event) {
  switch (event) {
    case RunEvent::ExitRequested:
      flags_.exit_requested = true;
      break;
    case RunEvent::Exit: {
      // Pauses and waits end now; the threads are joined when the App goes.
      threads_.request_stop();
      lock_.stop();
      // Children still running (a setup step, a Claude Code check, the
      // server's own group) go with everything they started.
      end_child_groups();
      // The last thing the exit does, bounded: the server worker ends the
      // server's whole family as it ends, and a restart's new process needs
      // the port, so the exit waits for it.
      dashboard_.end_server_at_exit(options_.timings.server_end_at_exit);
      break;
    }
    case RunEvent::Ready:
      dashboard_.loop_ready();
      break;
    case RunEvent::Reopen:
      activate_app();
      break;
  }
}

void App::activate_app() {
  const AppPaths& paths = start_.paths;
  if (setup_needed(paths.data_dir)) {
    if (shell_.has_window(kSetupLabel)) {
      (void)shell_.show_window(kSetupLabel);
      (void)shell_.focus_window(kSetupLabel);
    }
    return;
  }
  dashboard_.with_port_checked([this] { dashboard_.show_windows(); },
                               [this, &paths] { dashboard_.launch_server_unless_running(paths.data_dir, paths.resource_dir); });
}

void App::dashboard_action(void (Dashboard::*action)()) {
  if (setup_needed(start_.paths.data_dir)) {
    activate_app();
    return;
  }
  // A window on a dead address would show an error page and be saved as a
  // route to reopen; bringing the application back starts what is missing.
  dashboard_.with_port_checked([this, action] { (dashboard_.*action)(); }, [this] { activate_app(); });
}

// Every part's commands, each holding what it works on, and the few that
// belong to the application itself.
void App::register_commands() {
  register_config_commands(commands_, start_.paths, dashboard_, notifier_, flags_);
  register_setup_run_commands(commands_, setup_run_);
  register_dashboard_commands(commands_, dashboard_);
  register_wizard_commands(commands_, options_.timings);
  register_claude_config_commands(commands_);
  register_preferences_commands(*this, commands_);
  backup::register_first_launch_restore_commands(commands_, backup_services(), flags_, setup_window_);
  lock::register_lock_commands(commands_, lock_);

  commands_.add("ui_ready", {}, [gate = gate_](const CommandArgs&) -> Result<Json> {
    gate->send();
    return Json(nullptr);
  });
  commands_.add("signup_address", {}, [](const CommandArgs&) -> Result<Json> { return Json(build::kSignupUrl); });
  commands_.add("open_url", {{"url", ArgType::Text}}, [this](const CommandArgs& args) -> Result<Json> {
    const std::string& url = args.text("url");
    // Only web, mail and telephone addresses reach the desktop's opener; a
    // page must not be able to open local files or pass options to it.
    if (!is_openable_address(url)) {
      diag("open_url: ignored an address that is not a web, mail or telephone address");
      return Json(nullptr);
    }
    (void)shell_.open_external(url);
    return Json(nullptr);
  });
  // The setup-failed screen's other way on besides "Try again": the tray
  // that also offers Quit is missing from many desktops; the server and
  // every child end as on any quit.
  commands_.add("quit_app", {}, [this](const CommandArgs&) -> Result<Json> {
    shell_.request_exit(0);
    return Json(nullptr);
  });
  // The access-code screen's Cancel: the window goes as its close button
  // takes it, with nothing saved. Were it the only window on screen with no
  // tray to bring the application back, the dashboards come forward instead
  // of an application nobody can see.
  commands_.add_for(kSetupLabel, "close_setup_window", {}, [this](const CommandArgs&) -> Result<Json> {
    flags_.setup_window_wanted = false;
    bool alone = closing_ends_application_now(kSetupLabel);
    (void)shell_.hide_window(kSetupLabel);
    if (alone) activate_app();
    return Json(nullptr);
  });
}

}  // namespace merivane
