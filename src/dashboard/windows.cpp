#include "dashboard/windows.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "dashboard/routes.h"
#include "dashboard/server_identity.h"
#include "dashboard/supervisor.h"
#include "platform/permissions.h"
#include "platform/ui_resources.h"
#include "shell/app.h"
#include "shell/bundle_config.h"
#include "util/fs.h"
#include "util/log.h"

namespace merivane {

struct DashboardState {
  // The WindowRoutes lock: held only to read or change `routes`, never while
  // a window is built or the file is written, and never with another lock.
  std::mutex mu;
  WindowRoutes routes;
  // Counts every creation attempt, so a label is never reused in a process.
  std::atomic<uint64_t> next_label{0};
  // Set while a restore thread runs, so overlapping calls restore once.
  std::atomic<bool> restoring{false};
};

std::shared_ptr<DashboardState> make_dashboard_state() { return std::make_shared<DashboardState>(); }

namespace {

constexpr const char* kLastRouteFile = "last_route";

Result<std::string> create_dashboard_window(App& app, const std::string& address);

// Rewrites last_route from the current record. Without AppState (no data
// directory yet) there is nowhere to save; write failures leave the previous
// file, which only costs the next launch an out-of-date set of windows.
void save_routes(App& app) {
  auto st = app.state();
  if (!st) return;
  SavedRoutes saved;
  {
    std::lock_guard lock(app.dashboard()->mu);
    saved = saved_form(app.dashboard()->routes);
  }
  (void)atomic_write(st->data_dir / kLastRouteFile, serialize_last_route(saved));
}

std::string link_script() {
  auto js = ui_file("dashboard_links.js");
  return js ? std::string(*js) : std::string();
}

// The window a new tab joins: the key window, when it is a dashboard window.
// The setup window can be key too (a desktop-entry action while it is in
// front), and a dashboard page must never become a tab of it.
std::optional<std::string> dashboard_key_window(App& app) {
  auto key = app.shell().key_window();
  if (key && is_dashboard_label(*key) && app.shell().has_window(*key)) return key;
  return std::nullopt;
}

// Creates a dashboard window and, when a key window was noted, makes it a tab
// of that window. Tabbing failures are ignored: the page is open either way.
Result<std::string> create_as_tab(App& app, const std::string& address, const std::optional<std::string>& key) {
  auto label = create_dashboard_window(app, address);
  if (label && key) (void)app.shell().attach_as_tab(*label, *key);
  return label;
}

// What the posted creations of one restore report back: the label of each
// window made, or nothing, in order.
struct RestoreTally {
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::optional<std::string>> made;
};

// One restore: posts the creation of each window to the main thread, gap
// apart, then reports and focuses. It touches the App's windows only from
// the main thread (inside posted work) and keeps the dashboard state alive
// itself. Quitting ends it early: pauses and the wait for the posted work
// wake on the stop request, since work the loop drops is never answered.
void run_restore(App* app, std::shared_ptr<DashboardState> dash, milliseconds gap, SavedRoutes plan,
                 std::optional<std::filesystem::path> data_dir, std::stop_token stop) {
  Shell* shell = &app->shell();
  auto tally = std::make_shared<RestoreTally>();
  size_t posted = 0;
  // Main-thread only: whether an earlier window of this restore exists.
  auto any_created = std::make_shared<bool>(false);
  for (const auto& route : plan.routes) {
    std::string address = std::string(kDashboardBase) + route;
    bool ok = shell->post([app, address, tally, any_created, data_dir] {
      std::optional<std::string> key;
      if (*any_created) key = dashboard_key_window(*app);
      auto label = create_as_tab(*app, address, key);
      std::optional<std::string> made;
      if (label) {
        *any_created = true;
        made = *label;
      } else {
        shell_diag("couldn't reopen the window at " + address + ": " + label.error().text);
        log_line(data_dir, "Window restore failed at " + address + ": " + label.error().text);
      }
      std::lock_guard lock(tally->mu);
      tally->made.push_back(std::move(made));
      tally->cv.notify_all();
    });
    if (!ok) break;
    ++posted;
    if (!app->pause(gap)) break;
  }

  // The count must describe the windows actually made, so wait for every
  // posted creation.
  std::vector<std::string> created;
  {
    std::unique_lock lock(tally->mu);
    if (!tally->cv.wait(lock, stop, [&] { return tally->made.size() == posted; })) {
      dash->restoring.store(false);
      return;
    }
    for (auto& label : tally->made)
      if (label) created.push_back(std::move(*label));
  }
  log_line(data_dir, "Window restore: " + std::to_string(created.size()) + "/" +
                         std::to_string(plan.routes.size()) + " windows created");

  if (!created.empty()) {
    std::string front = plan.focused < created.size() ? created[plan.focused] : created.front();
    (void)shell->post([app, front] {
      // Not every desktop reports focus given by the program itself (no
      // window manager, or the window already active), so record it here too.
      if (app->shell().focus_window(front)) remember_focused_window(*app, front);
    });
  }
  dash->restoring.store(false);
}

// Creates one dashboard window at `address` and returns its label, or the
// shell's error for the caller to report. Main thread.
Result<std::string> create_dashboard_window(App& app, const std::string& address) {
  auto& dash = *app.dashboard();
  std::string label = dashboard_label(dash.next_label.fetch_add(1));
  std::string route = route_of(address).value_or(std::string(kDefaultRoute));

  // The entry exists before the window is built: the shell may report page
  // loads and focus for the window while it is being created.
  std::optional<std::string> previous_focus;
  {
    std::lock_guard lock(dash.mu);
    dash.routes.entries.emplace_back(label, route);
    previous_focus = std::exchange(dash.routes.focused, label);
  }
  save_routes(app);

  WindowOptions w;
  w.label = label;
  w.url = address;
  w.title = kProductName;
  w.width = 1280;
  w.height = 860;
  w.min_width = 880;
  w.min_height = 600;
  w.visible = Visible::Yes;
  w.init_script = link_script();
  w.tabbed = true;
  w.process_group = kDashboardProcessGroup;
  if (auto st = app.shell().create_window(w); !st) {
    // A window that was never built must not be reopened on the next launch.
    {
      std::lock_guard lock(dash.mu);
      std::erase_if(dash.routes.entries, [&](const auto& e) { return e.first == label; });
      if (dash.routes.focused == label) dash.routes.focused = previous_focus;
    }
    save_routes(app);
    return fail(st.error());
  }
  return label;
}

}  // namespace

bool dashboard_port_is_ours(App& app) {
  auto st = app.state();
  if (!st) return true;  // before the setup hook nothing has started a server
  std::optional<pid_t> leader;
  {
    ServerSlot::Lock lock(*app.server());
    if (lock.child()) leader = lock.child()->pid();
  }
  auto foreign = foreign_port_holder(st->data_dir, leader);
  if (!foreign) return true;
  report_server_error(app, *foreign);
  return false;
}

bool open_dashboards(App& app) {
  // Another program's pages must never appear in the practice's window: one
  // of them could ask for the access code.
  if (!dashboard_port_is_ours(app)) return false;
  // The macOS build adds a dock menu (New Window, New Tab) here. On Linux the
  // same two entries are actions of the desktop entry, which start
  // `merivane --new-window` / `--new-tab`; the running instance receives them
  // as a second launch, so there is no dock menu to build.
  Shell& shell = app.shell();
  for (const auto& label : shell.window_labels()) {
    if (!is_dashboard_label(label)) continue;
    (void)shell.unminimize_window(label);
    (void)shell.show_window(label);
    if (shell.focus_window(label)) remember_focused_window(app, label);
    return true;
  }

  auto dash = app.dashboard();
  if (dash->restoring.exchange(true)) return true;

  SavedRoutes plan;
  std::optional<std::filesystem::path> data_dir;
  if (auto st = app.state()) {
    data_dir = st->data_dir;
    auto text = read_file(st->data_dir / kLastRouteFile);
    plan = routes_to_restore(text ? *text : std::string());
  } else {
    plan = SavedRoutes{{std::string(kDefaultRoute)}, 0};
  }

  auto st = app.start_thread("the window restore", [&app, dash, gap = app.timings().restore_gap, plan = std::move(plan),
                                                      data_dir = std::move(data_dir)](std::stop_token stop) {
    run_restore(&app, dash, gap, plan, data_dir, stop);
  });
  if (!st) {
    dash->restoring.store(false);
    shell_diag("couldn't start restoring the dashboard windows: " + st.error().text);
  }
  return true;
}

void new_dashboard_window(App& app) {
  if (!dashboard_port_is_ours(app)) return;
  if (auto made = create_dashboard_window(app, std::string(kDashboardBase)); !made)
    shell_diag("new window failed: " + made.error().text);
}

void new_dashboard_tab(App& app) {
  if (!dashboard_port_is_ours(app)) return;
  auto key = dashboard_key_window(app);
  if (auto made = create_as_tab(app, std::string(kDashboardBase), key); !made)
    shell_diag("new tab failed: " + made.error().text);
}

void reload_dashboard(App& app) {
  Shell& shell = app.shell();
  std::optional<std::string> target;
  for (const auto& label : shell.window_labels()) {
    if (!is_dashboard_label(label)) continue;
    if (shell.window_is_focused(label)) {
      target = label;
      break;
    }
    if (!target) target = label;
  }
  if (target) (void)shell.reload_window(*target);
}

void open_help(App& app) {
  if (!dashboard_port_is_ours(app)) return;
  if (auto made = create_dashboard_window(app, std::string(kHelpAddress)); !made)
    shell_diag("couldn't open Help: " + made.error().text);
}

void forget_dashboard_window(App& app, const std::string& label) {
  {
    std::lock_guard lock(app.dashboard()->mu);
    auto& r = app.dashboard()->routes;
    std::erase_if(r.entries, [&](const auto& e) { return e.first == label; });
    if (r.focused == label) r.focused.reset();
  }
  save_routes(app);
}

void remember_focused_window(App& app, const std::string& label) {
  {
    std::lock_guard lock(app.dashboard()->mu);
    auto& r = app.dashboard()->routes;
    if (r.focused == label) return;  // already saved this way
    r.focused = label;
  }
  save_routes(app);
}

void on_dashboard_page_load(App& app, const std::string& label, const std::string& url) {
  auto route = route_of(url);
  if (!route) return;  // a page on another site keeps the last dashboard route
  {
    std::lock_guard lock(app.dashboard()->mu);
    auto& entries = app.dashboard()->routes.entries;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == label; });
    if (it == entries.end() || it->second == *route) return;
    it->second = *route;
  }
  save_routes(app);
}

namespace {

// Only web, mail and telephone addresses reach the desktop's opener, the same
// rule as the open_url command: a page must not get local files or other
// handlers opened, nor pass something the opener reads as an option.
void open_outside(App& app, const std::string& url, const char* what) {
  if (!is_openable_address(url)) {
    shell_diag(std::string(what) + " an address that is not a web, mail or telephone address; it was not opened");
    return;
  }
  (void)app.shell().open_external(url);
}

}  // namespace

void on_dashboard_new_window(App& app, const std::string& /*label*/, const std::string& url) {
  if (is_dashboard_address(url)) {
    app.shell().post([&app, url] {
      auto key = dashboard_key_window(app);
      if (auto made = create_as_tab(app, url, key); !made)
        shell_diag("couldn't open the link in a new tab: " + made.error().text);
    });
    return;
  }
  open_outside(app, url, "a link asked for a new window with");
}

NavigationResponse on_dashboard_navigation(App& app, const std::string& /*label*/, const std::string& url) {
  if (is_dashboard_address(url)) return NavigationResponse::Follow;
  open_outside(app, url, "a dashboard page tried to leave for");
  return NavigationResponse::Refuse;
}

}  // namespace merivane
