// What a dashboard tab shows while the practice server is not there: the
// embedded opening and stopped pages (ui/opening.html, ui/server_stopped.html),
// put in place of the tab's route. Main thread.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dashboard/dashboard.h"
#include "dashboard/routes.h"
#include "platform/ui_resources.h"
#include "base/bundle_config.h"
#include "util/log.h"

namespace merivane {

namespace {

// The stand-in's links. Addresses on the dashboard's own origin, so that no
// rule of the web view stands between the click and the navigation handler,
// which takes them before any request is made.
constexpr std::string_view kStandInPrefix = "/.merivane-shell/";
constexpr std::string_view kTryAgainRoute = "/.merivane-shell/try-again";
constexpr std::string_view kShowLogsRoute = "/.merivane-shell/show-logs";
constexpr std::string_view kGoBackRoute = "/.merivane-shell/go-back";

std::string as_html_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void fill(std::string& page, std::string_view field, std::string_view value) {
  std::string mark = "{{" + std::string(field) + "}}";
  for (size_t at = page.find(mark); at != std::string::npos; at = page.find(mark, at + value.size()))
    page.replace(at, mark.size(), value);
}

std::string stopped_page(Dashboard::StandInText text, const std::string& detail,
                         const std::optional<std::string>& go_back) {
  auto file = ui_file("server_stopped.html");
  if (!file) return {};
  std::string page(*file);
  const char* heading = "";
  const char* message = "";
  switch (text) {
    case Dashboard::StandInText::Stopped:
      heading = "The practice server stopped";
      message = "Merivane’s practice server stopped unexpectedly, so this page can’t be shown. "
                "Choose Try again to start it again.";
      break;
    case Dashboard::StandInText::NotAnswering:
      heading = "The practice server isn’t answering";
      message = "This page can’t be shown because Merivane’s practice server isn’t answering. "
                "Choose Try again to start it again.";
      break;
    case Dashboard::StandInText::FailedToStart:
      heading = "The practice server couldn’t start";
      message = "Merivane couldn’t start its practice server. Choose Try again. If it still doesn’t start, "
                "Show diagnostic logs opens the details a supporter will ask for.";
      break;
  }
  // The detail is filled in last, so that nothing in it is read as a field.
  fill(page, "heading", as_html_text(heading));
  fill(page, "message", as_html_text(message));
  fill(page, "try_again", std::string(kDashboardBase) + std::string(kTryAgainRoute));
  fill(page, "show_logs", std::string(kDashboardBase) + std::string(kShowLogsRoute));
  fill(page, "go_back", std::string(kDashboardBase) + std::string(kGoBackRoute));
  fill(page, "go_back_hidden", go_back ? "" : " hidden");
  fill(page, "go_back_label", as_html_text(go_back ? *go_back : std::string()));
  fill(page, "detail", as_html_text(detail));
  return page;
}

// The opening page, or with `reconnecting` its words for a restart.
std::string opening_page(bool reconnecting = false) {
  auto file = ui_file("opening.html");
  if (!file) return {};
  std::string page(*file);
  fill(page, "heading", reconnecting ? "Reconnecting to your practice…" : "Opening your practice…");
  fill(page, "message", reconnecting ? "Merivane is restarting its practice server. This page comes back by "
                                       "itself in a moment; nothing you saved is lost."
                                     : "This can take a little longer after an update.");
  return page;
}

}  // namespace

std::string Dashboard::address_of(const std::string& label) {
  if (opening_label_ == label && !opening_plan_.routes.empty())
    return std::string(kDashboardBase) + opening_plan_.routes.front();
  for (const auto& [l, route] : routes_.entries)
    if (l == label) return std::string(kDashboardBase) + route;
  return std::string(kDashboardBase) + std::string(kDefaultRoute);
}

void Dashboard::put_stand_in(const std::string& label, StandIn kind, StandInText text, const std::string& detail,
                             const std::string& address) {
  // A newly updated version whose server cannot start offers the way back,
  // when there is one.
  std::optional<std::string> go_back;
  if (kind == StandIn::Stopped && text == StandInText::FailedToStart) {
    if (s_.way_back_label) go_back = s_.way_back_label(s_.paths.data_dir);
  }
  std::string html = kind == StandIn::Stopped ? stopped_page(text, detail, go_back)
                                              : opening_page(kind == StandIn::Reconnecting);
  if (html.empty()) {
    shell_diag("the page shown while the practice server is away is missing from this build");
    return;
  }
  if (auto st = s_.shell.show_page_in_place(label, html, address); !st) {
    shell_diag("couldn't show what the practice server's absence means in " + label + ": " + st.error().text);
    return;
  }
  stand_ins_[label] = kind;
}

void Dashboard::show_server_stopped(const std::string& /*why*/) {
  Shell& shell = s_.shell;
  if (shell.exiting()) return;
  for (const auto& label : shell.window_labels())
    if (is_dashboard_label(label)) put_stand_in(label, StandIn::Stopped, StandInText::Stopped, {}, address_of(label));
}

void Dashboard::show_start_failed(const std::string& text) {
  std::vector<std::string> labels;
  for (const auto& [label, kind] : stand_ins_) labels.push_back(label);
  for (const auto& label : labels)
    put_stand_in(label, StandIn::Stopped, StandInText::FailedToStart, text, address_of(label));
}

bool Dashboard::on_load_failed(const std::string& label, const std::string& url) {
  auto route = route_of(url);
  if (!route || route->starts_with(kStandInPrefix) || s_.shell.exiting()) return false;
  // A tab that waits on a start keeps saying so; any other learns the server
  // isn't answering.
  auto it = stand_ins_.find(label);
  StandIn kind = it != stand_ins_.end() && it->second != StandIn::Stopped ? it->second : StandIn::Stopped;
  put_stand_in(label, kind, StandInText::NotAnswering, {}, url);
  return stand_ins_.contains(label);
}

bool Dashboard::take_stand_in_link(const std::string& label, const std::string& url, NavigationCause cause) {
  auto route = route_of(url);
  if (!route || !route->starts_with(kStandInPrefix)) return false;
  // Only the stand-in's own links, clicked by a person: a dashboard page
  // that names these addresses reaches nothing.
  if (cause != NavigationCause::LinkClick || !stand_ins_.contains(label)) {
    shell_diag("a page in " + label + " asked for an address of the application's own; refused");
    return true;
  }
  // Acted on once the web view's decision is over.
  if (*route == kTryAgainRoute)
    (void)s_.shell.post([this] { try_again(); });
  else if (*route == kShowLogsRoute)
    (void)s_.shell.post([this] { if (s_.show_logs) s_.show_logs(); });
  else if (*route == kGoBackRoute)
    (void)s_.shell.post([this] { if (s_.go_back) s_.go_back(); });
  return true;
}

std::string Dashboard::reconnecting_page() { return opening_page(true); }

bool Dashboard::server_going_away() {
  // Before the server goes: from here no tab follows a link to the port,
  // and a tab made now shows the reconnecting page.
  if (!server_->child) return false;
  server_away_.store(true);
  return true;
}

void Dashboard::cover_tabs_soon() { (void)s_.shell.post([this] { cover_tabs(); }); }

void Dashboard::cover_tabs() {
  Shell& shell = s_.shell;
  if (shell.exiting() || !server_away_.load()) return;
  // A tab that already says why the server is away keeps saying so.
  for (const auto& label : shell.window_labels())
    if (is_dashboard_label(label) && !stand_ins_.contains(label))
      put_stand_in(label, StandIn::Reconnecting, StandInText::Stopped, {}, address_of(label));
}

void Dashboard::server_proven(uint64_t generation) {
  // Only for the server that answered the check: a stop since then began
  // another absence.
  if (server_->child && server_->generation == generation) server_away_.store(false);
}

void Dashboard::show_opening_window() {
  Shell& shell = s_.shell;
  if (shell.exiting()) return;
  for (const auto& label : shell.window_labels()) {
    if (!is_dashboard_label(label)) continue;
    (void)shell.unminimize_window(label);
    (void)shell.show_window(label);
    (void)shell.focus_window(label);
    return;
  }
  // A restore under way brings its windows in a moment.
  if (restoring_.load()) return;
  SavedRoutes plan = restore_plan();
  if (plan.routes.empty()) plan = SavedRoutes{{std::string(kDefaultRoute)}, 0};
  std::string label = dashboard_label(next_label_++);
  WindowOptions w = window_options(label, std::string(kDashboardBase) + plan.routes.front());
  if (!restore_geometry_.empty() && restore_geometry_.front()) apply_geometry(w, *restore_geometry_.front());
  w.in_place_html = opening_page();
  if (w.in_place_html.empty()) return;
  if (auto st = shell.create_window(w); !st) {
    shell_diag("couldn't open a window while the practice server starts: " + st.error().text);
    return;
  }
  // It becomes the first restored tab: at the pages' zoom from the start.
  if (double level = zoom_level(); level != 1.0) (void)shell.set_zoom(label, level);
  opening_label_ = label;
  opening_plan_ = std::move(plan);
  stand_ins_[label] = StandIn::Opening;
}

void Dashboard::bring_back_tabs() {
  Shell& shell = s_.shell;
  std::optional<std::string> opening = std::exchange(opening_label_, std::nullopt);
  SavedRoutes plan = std::exchange(opening_plan_, {});
  std::vector<std::pair<std::string, std::string>> loads;
  for (const auto& [label, kind] : stand_ins_)
    if (label != opening) loads.emplace_back(label, address_of(label));
  stand_ins_.clear();
  if (opening && shell.has_window(*opening) && !plan.routes.empty()) {
    // It becomes the window of the first saved route, as a restore would
    // have made it; the restore makes the others.
    routes_.entries.emplace_back(*opening, plan.routes.front());
    routes_.focused = *opening;
    loads.emplace_back(*opening, std::string(kDashboardBase) + plan.routes.front());
  } else {
    opening.reset();
  }
  // Every page is asked for with the running server's pass in place.
  plant_secret_then([this, loads = std::move(loads), opening, plan = std::move(plan)]() mutable {
    Shell& shell = s_.shell;
    for (const auto& [label, address] : loads)
      if (shell.has_window(label)) (void)shell.load_address(label, address);
    if (!opening || restoring_.exchange(true)) return;
    std::optional<std::filesystem::path> data_dir = s_.paths.data_dir;
    auto started = s_.threads.start_thread("the window restore", [this, plan = std::move(plan), data_dir,
                                                            first = *opening](std::stop_token stop) {
      run_restore(plan, data_dir, stop, first);
    });
    if (!started) {
      restoring_.store(false);
      shell_diag("couldn't start restoring the dashboard windows: " + started.error().text);
    }
  });
}

}  // namespace merivane
