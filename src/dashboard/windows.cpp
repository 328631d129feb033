// The dashboard's windows and tabs, and their remembered routes. Main thread,
// except the restore thread's own work.
#include "dashboard/dashboard.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "dashboard/outside_links.h"
#include "dashboard/routes.h"
#include "dashboard/server_challenge.h"
#include "dashboard/server_identity.h"
#include "platform/permissions.h"
#include "platform/ui_resources.h"
#include "base/timings.h"
#include "base/bundle_config.h"
#include "util/fs.h"
#include "util/log.h"

namespace merivane {

Dashboard::Dashboard(DashboardServices services, std::shared_ptr<ServerSlot> server)
    : s_(std::move(services)), server_(server ? std::move(server) : std::make_shared<ServerSlot>()) {
  if (!s_.end_family) s_.end_family = end_server_family;
}

namespace {

constexpr const char* kLastRouteFile = "last_route";

std::string link_script() {
  auto js = ui_file("dashboard_links.js");
  return js ? std::string(*js) : std::string();
}

// What the posted creations of one restore report back: the label of each
// window made, or nothing, in order.
struct RestoreTally {
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::optional<std::string>> made;
};

}  // namespace

// Rewrites last_route from the current record. Write failures leave the
// previous file, which only costs the next launch an out-of-date set of
// windows.
void Dashboard::save_routes() {
  SavedRoutes saved;
  SavedGeometry geometry;
  saved = saved_form(routes_);
  for (const auto& [label, route] : routes_.entries) {
    auto it = geometry_.find(label);
    geometry.push_back(it == geometry_.end() ? std::nullopt : std::optional<WindowGeometry>(it->second));
  }
  saved.zoom = zoom_level();
  (void)atomic_write(s_.paths.data_dir / kLastRouteFile, with_window_geometry(serialize_last_route(saved), geometry));
}

// The window a new tab joins: the key window, when it is a dashboard window.
// The setup window can be key too (a desktop-entry action while it is in
// front), and a dashboard page must never become a tab of it.
std::optional<std::string> Dashboard::key_window() {
  auto key = s_.shell.key_window();
  if (key && is_dashboard_label(*key) && s_.shell.has_window(*key)) return key;
  return std::nullopt;
}

// Creates a dashboard window and, when a key window was noted, makes it a tab
// of that window. Tabbing failures are ignored: the page is open either way.
Result<std::string> Dashboard::create_as_tab(const std::string& address, const std::optional<std::string>& key,
                                             const std::optional<WindowGeometry>& geometry) {
  auto label = create_window(address, geometry);
  if (label && key) (void)s_.shell.attach_as_tab(*label, *key);
  return label;
}

// One restore: posts the creation of each window to the main thread, gap
// apart, then reports and focuses. It touches the App's windows only from
// the main thread (inside posted work). Quitting ends it early: pauses and
// the wait for the posted work wake on the stop request, since work the loop
// drops is never answered.
void Dashboard::run_restore(SavedRoutes plan, std::optional<std::filesystem::path> data_dir,
                            std::stop_token stop, std::optional<std::string> first) {
  Shell* shell = &s_.shell;
  const milliseconds gap = s_.timings.restore_gap;
  auto tally = std::make_shared<RestoreTally>();
  size_t posted = 0;
  // Main-thread only: whether an earlier window of this restore exists.
  auto any_created = std::make_shared<bool>(first.has_value());
  if (first) tally->made.push_back(first);
  for (size_t i = first ? 1 : 0; i < plan.routes.size(); ++i) {
    std::string address = std::string(kDashboardBase) + plan.routes[i];
    bool ok = shell->post([this, address, i, tally, any_created, data_dir] {
      std::optional<std::string> key;
      if (*any_created) key = key_window();
      auto label = create_as_tab(address, key, i < restore_geometry_.size() ? restore_geometry_[i] : std::nullopt);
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
    if (!s_.threads.pause(gap)) break;
  }

  // The count must describe the windows actually made, so wait for every
  // posted creation.
  std::vector<std::string> created;
  {
    std::unique_lock lock(tally->mu);
    if (!tally->cv.wait(lock, stop, [&] { return tally->made.size() == posted + (first ? 1 : 0); })) {
      restoring_.store(false);
      return;
    }
    for (auto& label : tally->made)
      if (label) created.push_back(std::move(*label));
  }
  log_line(data_dir, "Window restore: " + std::to_string(created.size()) + "/" +
                         std::to_string(plan.routes.size()) + " windows created");

  if (!created.empty()) {
    std::string front = plan.focused < created.size() ? created[plan.focused] : created.front();
    (void)shell->post([this, front] {
      // Not every desktop reports focus given by the program itself (no
      // window manager, or the window already active), so record it here too.
      if (s_.shell.focus_window(front)) remember_focused(front);
      // A screen the user asked for meanwhile (the access-code screen of a
      // link that started the application) was covered by each window made
      // since; it goes back on top, with the focus.
      if (s_.flags.setup_window_wanted && s_.shell.has_window(kSetupLabel)) {
        (void)s_.shell.show_window(kSetupLabel);
        (void)s_.shell.focus_window(kSetupLabel);
      }
    });
  }
  restoring_.store(false);
}

WindowOptions Dashboard::window_options(const std::string& label, const std::string& address) {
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
  return w;
}

// Creates one dashboard window at `address` and returns its label, or the
// shell's error for the caller to report. Main thread.
Result<std::string> Dashboard::create_window(const std::string& address,
                                             const std::optional<WindowGeometry>& geometry) {
  std::string label = dashboard_label(next_label_++);
  std::string route = route_of(address).value_or(std::string(kDefaultRoute));

  // The entry exists before the window is built: the shell may report page
  // loads and focus for the window while it is being created.
  routes_.entries.emplace_back(label, route);
  std::optional<std::string> previous_focus = std::exchange(routes_.focused, label);
  save_routes();

  WindowOptions options = window_options(label, address);
  if (geometry) apply_geometry(options, *geometry);
  // While the server restarts a new tab waits like the others, under its
  // own address.
  const bool waits = server_away_.load();
  if (waits) options.in_place_html = reconnecting_page();
  if (auto st = s_.shell.create_window(options); !st) {
    // A window that was never built must not be reopened on the next launch.
    std::erase_if(routes_.entries, [&](const auto& e) { return e.first == label; });
    if (routes_.focused == label) routes_.focused = previous_focus;
    save_routes();
    return fail(st.error());
  }
  if (double level = zoom_level(); level != 1.0) (void)s_.shell.set_zoom(label, level);
  if (waits) stand_ins_[label] = StandIn::Reconnecting;
  return label;
}

double Dashboard::zoom_level() {
  if (!zoom_) {
    // Read before anything is saved this run, so the first save keeps it.
    double saved = 1.0;
    if (auto text = read_file(s_.paths.data_dir / kLastRouteFile)) saved = parse_last_route(*text).zoom;
    zoom_ = usable_zoom_level(saved);
  }
  return *zoom_;
}

void Dashboard::zoom(const std::string& label, ZoomStep step) {
  if (!is_dashboard_label(label)) return;
  double level = zoom_level_after(zoom_level(), step);
  if (level == *zoom_) return;
  zoom_ = level;
  // One level for every dashboard window, as a browser keeps one per site.
  Shell& shell = s_.shell;
  for (const auto& l : shell.window_labels())
    if (is_dashboard_label(l)) (void)shell.set_zoom(l, level);
  save_routes();
}

void Dashboard::show_windows_and_hide_setup() {
  show_windows();
  Shell& shell = s_.shell;
  if (shell.has_window(kSetupLabel) && !s_.flags.setup_window_wanted) (void)shell.hide_window(kSetupLabel);
}

SavedRoutes Dashboard::restore_plan() {
  auto text = read_file(s_.paths.data_dir / kLastRouteFile);
  restore_geometry_ = geometry_to_restore(text ? *text : std::string());
  SavedRoutes plan = routes_to_restore(text ? *text : std::string());
  if (s_.reopen_windows && !s_.reopen_windows()) {
    // One window on the home page, as large as the first one was; the
    // zoom is the pages', not the windows'.
    plan.routes = {std::string(kDefaultRoute)};
    plan.focused = 0;
    restore_geometry_.resize(std::min<size_t>(restore_geometry_.size(), 1));
  }
  return plan;
}

void Dashboard::show_windows() {
  // The macOS build adds a dock menu (New Window, New Tab) here. On Linux the
  // same two entries are actions of the desktop entry, which start
  // `merivane --new-window` / `--new-tab`; the running instance receives them
  // as a second launch, so there is no dock menu to build.
  Shell& shell = s_.shell;
  // The server answers: tabs that stood in for it get their pages, and the
  // one the user works in (where "Try again" was chosen) stays in front.
  std::optional<std::string> front;
  // Until the server has proved it is ours, the tabs keep standing in.
  if ((opening_label_ || !stand_ins_.empty()) && !server_away_.load()) {
    bring_back_tabs();
    front = key_window();
  }
  for (const auto& label : shell.window_labels()) {
    if (!is_dashboard_label(label) || (front && label != *front)) continue;
    (void)shell.unminimize_window(label);
    (void)shell.show_window(label);
    if (shell.focus_window(label)) remember_focused(label);
    return;
  }

  if (restoring_.exchange(true)) return;

  SavedRoutes plan = restore_plan();
  std::optional<std::filesystem::path> data_dir = s_.paths.data_dir;

  // The restore thread is the App's, joined before this object goes.
  auto st = s_.threads.start_thread("the window restore",
                              [this, plan = std::move(plan), data_dir = std::move(data_dir)](std::stop_token stop) {
                                run_restore(plan, data_dir, stop);
                              });
  if (!st) {
    restoring_.store(false);
    shell_diag("couldn't start restoring the dashboard windows: " + st.error().text);
  }
}

void Dashboard::new_window() {
  if (auto made = create_window(std::string(kDashboardBase)); !made)
    shell_diag("new window failed: " + made.error().text);
}

void Dashboard::new_tab() {
  auto key = key_window();
  if (auto made = create_as_tab(std::string(kDashboardBase), key); !made)
    shell_diag("new tab failed: " + made.error().text);
}

void Dashboard::reload() {
  Shell& shell = s_.shell;
  std::optional<std::string> target;
  for (const auto& label : shell.window_labels()) {
    if (!is_dashboard_label(label)) continue;
    if (shell.window_is_focused(label)) {
      target = label;
      break;
    }
    if (!target) target = label;
  }
  if (!target) return;
  // A stand-in's address is its route: a reload asks the server again, and a
  // failure puts the stand-in back (a window still opening keeps saying so).
  if (auto it = stand_ins_.find(*target); it != stand_ins_.end() && it->second == StandIn::Stopped)
    stand_ins_.erase(it);
  (void)shell.reload_window(*target);
}

void Dashboard::open_help() {
  if (auto made = create_window(std::string(kHelpAddress)); !made)
    shell_diag("couldn't open Help: " + made.error().text);
}

void Dashboard::forget_window(const std::string& label) {
  stand_ins_.erase(label);
  if (opening_label_ == label) {
    // It was never among the saved routes; they stay as they are.
    opening_label_.reset();
    opening_plan_ = {};
    return;
  }
  std::erase_if(routes_.entries, [&](const auto& e) { return e.first == label; });
  if (routes_.focused == label) routes_.focused.reset();
  geometry_.erase(label);
  save_routes();
}

void Dashboard::remember_geometry(const std::string& label, const WindowGeometry& geometry) {
  auto [it, added] = geometry_.try_emplace(label, geometry);
  if (!added) {
    if (it->second == geometry) return;  // already saved this way
    it->second = geometry;
  }
  // A window still opening is saved once it has become the dashboard.
  if (std::none_of(routes_.entries.begin(), routes_.entries.end(), [&](const auto& e) { return e.first == label; }))
    return;
  save_routes();
}

void Dashboard::remember_focused(const std::string& label) {
  // A window still opening is not among the saved routes yet.
  if (opening_label_ == label) return;
  if (routes_.focused == label) return;  // already saved this way
  routes_.focused = label;
  save_routes();
}

void Dashboard::on_page_load(const std::string& label, const std::string& url) {
  auto route = route_of(url);
  if (!route) return;  // a page on another site keeps the last dashboard route
  auto& entries = routes_.entries;
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == label; });
  if (it == entries.end() || it->second == *route) return;
  it->second = *route;
  save_routes();
}

// Only web, mail and telephone addresses reach the desktop's opener, the same
// rule as the open_url command: a page must not get local files or other
// handlers opened, nor pass something the opener reads as an option. What
// the page did not show as it stands, or what could carry the page's text
// out, waits for the person's yes.
void Dashboard::open_outside(const std::string& label, const std::string& url, NavigationCause cause,
                             const char* what) {
  if (!is_openable_address(url)) {
    shell_diag(std::string(what) + " an address that is not a web, mail or telephone address; it was not opened");
    return;
  }
  OutsideQuestion ask = outside_question(url, cause == NavigationCause::LinkClick, practice_hosts());
  if (ask == OutsideQuestion::None) {
    (void)s_.shell.open_external(url);
    return;
  }
  // Asked from the loop, never inside the web view's decision.
  (void)s_.shell.post([this, label, url, ask] {
    Confirmation question;
    question.title = kProductName;
    question.text = outside_question_text(ask);
    question.detail = url;
    question.accept_label = outside_question_button(ask);
    if (s_.shell.confirm(label, question))
      (void)s_.shell.open_external(url);
    else
      shell_diag("an address a dashboard page handed over at a click was not opened: the user did not confirm it");
  });
}

void Dashboard::on_new_window(const std::string& label, const std::string& url, NavigationCause cause) {
  // A stand-in's link opened elsewhere acts as a click on it.
  if (take_stand_in_link(label, url, cause)) return;
  if (is_dashboard_address(url)) {
    s_.shell.post([this, url] {
      auto key = key_window();
      if (auto made = create_as_tab(url, key); !made)
        shell_diag("couldn't open the link in a new tab: " + made.error().text);
    });
    return;
  }
  // A script's window.open gets nothing out: only a person's click on a link
  // reaches the desktop's browser.
  if (!is_click(cause)) {
    shell_diag("a dashboard page's script asked for a new window outside the dashboard; dropped");
    return;
  }
  open_outside(label, url, cause, "a link asked for a new window with");
}

NavigationResponse Dashboard::on_navigation(const std::string& label, const std::string& url,
                                            NavigationCause cause) {
  if (take_stand_in_link(label, url, cause)) return NavigationResponse::Refuse;
  if (is_dashboard_address(url) && server_away_.load()) {
    // Whoever holds the port now may not be our server: the tab waits on
    // the reconnecting page, and loads its route once the server is back.
    shell_diag("a page in " + label + " asked for the dashboard while its server restarts; it waits");
    (void)s_.shell.post([this, label] {
      if (server_away_.load() && s_.shell.has_window(label) && !stand_ins_.contains(label))
        put_stand_in(label, StandIn::Reconnecting, StandInText::Stopped, {}, address_of(label));
    });
    return NavigationResponse::Refuse;
  }
  if (is_dashboard_address(url)) return NavigationResponse::Follow;
  if (is_click(cause)) open_outside(label, url, cause, "a dashboard page tried to leave for");
  return NavigationResponse::Refuse;
}

}  // namespace merivane
