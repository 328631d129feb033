// The rules every backend shares. Events wait here for pages that cannot hear
// them yet: a script run in a page before it has registered its listeners is
// lost, and the cold start is exactly when that happens (the setup window's
// page is still loading when the launch's deep link is handled).
#include "platform/shell.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>

#include "platform/downloads.h"
#include "platform/page_origins.h"
#include "platform/permissions.h"
#include "util/fault.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/start_marks.h"

namespace merivane {

void Shell::route_event(const std::string& label, PageEvents& page, const std::string& event, const Json& payload) {
  if (!page.app_page) return;  // events are for the application's own pages only
  if (page.ready) {
    emit_impl(label, event, payload);
    return;
  }
  page.waiting.emplace_back(event, payload);
  if (page.deferred) {
    // The page is wanted now. Loading is the main thread's work, and this
    // may be any thread.
    page.deferred = false;
    post([this, label] { load_page_impl(label); });
  }
}

bool Shell::take_deferred_load(const std::string& label) {
  std::lock_guard lock(events_mu_);
  auto it = pages_.find(label);
  if (it == pages_.end() || !it->second.deferred) return false;
  it->second.deferred = false;
  return true;
}

void Shell::emit(const std::string& event, const Json& payload) {
  std::lock_guard lock(events_mu_);
  for (auto& [label, page] : pages_) route_event(label, page, event, payload);
}

void Shell::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  std::lock_guard lock(events_mu_);
  if (auto it = pages_.find(label); it != pages_.end()) route_event(label, it->second, event, payload);
}

void Shell::page_loading(const std::string& label, std::string_view address) {
  std::lock_guard lock(events_mu_);
  PageEvents& page = pages_[label];
  page.ready = false;
  page.app_page = is_app_uri(address);
  // A window that leaves the application's pages gets no events; what waited
  // was meant for a page that is no longer coming. A reload keeps it.
  if (!page.app_page) page.waiting.clear();
}

void Shell::page_ready(const std::string& label) {
  std::lock_guard lock(events_mu_);
  auto it = pages_.find(label);
  if (it == pages_.end()) return;
  PageEvents& page = it->second;
  page.ready = true;
  // Delivered once: a later reload starts with an empty queue.
  auto waiting = std::exchange(page.waiting, {});
  for (const auto& [event, payload] : waiting) emit_impl(label, event, payload);
}

void Shell::page_closed(const std::string& label) {
  std::lock_guard lock(events_mu_);
  pages_.erase(label);
}

Status Shell::create_window(const WindowOptions& options) {
  if (options.label.empty()) return fail("a window needs a label");
  if (has_window(options.label)) return fail("a window with label `" + options.label + "` already exists");
  if (options.app_page.empty() == options.url.empty())
    return fail("window `" + options.label + "` needs either an application page or an address");
  bool in_place = !options.in_place_html.empty();
  if (in_place && (options.url.empty() || options.load_when_needed))
    return fail("window `" + options.label + "` can show a page in place only of an address, at once");
  if (auto st = create_window_impl(options); !st) return st;
  start_mark((options.visible == Visible::Yes ? "window shown: " : "window made: ") + options.label);
  std::string address = options.app_page.empty() ? options.url : app_page_url(options.app_page);
  bool deferred = options.load_when_needed && options.visible == Visible::No;
  {
    // Until it has loaded and said it listens, what is sent to it waits.
    std::lock_guard lock(events_mu_);
    pages_[options.label] = PageEvents{is_app_uri(address), false, deferred, {}};
  }
  if (in_place) return show_in_place_impl(options.label, options.in_place_html, options.url);
  if (!deferred) load_page_impl(options.label);
  return {};
}

Status Shell::show_page_in_place(const std::string& label, const std::string& html, const std::string& address) {
  if (!has_window(label)) return fail("window not found: " + label);
  // Only under an address its pages may reach: the page is ours, the origin
  // it runs in must be one of the application's too.
  if (!page_may_reach(address, identity_.page_origins) || is_app_uri(address))
    return fail("a page can stand in only for an address of the application's server");
  take_deferred_load(label);
  start_mark("stand-in asked: " + label);
  return show_in_place_impl(label, html, address);
}

Status Shell::load_address(const std::string& label, const std::string& address) {
  if (!has_window(label)) return fail("window not found: " + label);
  if (!page_may_reach(address, identity_.page_origins)) return fail("no page may reach this address");
  take_deferred_load(label);
  start_mark("address load asked: " + label);
  return load_address_impl(label, address);
}

bool closing_ends_application(TrayHost host, size_t windows_on_screen) {
  return windows_on_screen == 0 && host != TrayHost::Present;
}

bool AppIdentity::has_bridge(std::string_view label) const {
  for (const auto& l : bridge_labels)
    if (label == l) return true;
  for (const auto& p : bridge_label_prefixes)
    if (!p.empty() && label.starts_with(p)) return true;
  return false;
}

Status Shell::show_window(const std::string& label) {
  if (take_deferred_load(label)) load_page_impl(label);
  start_mark("window shown: " + label);
  return show_window_impl(label);
}

bool Shell::start_sequence() {
  Status st;
  for (const auto& w : declared_)
    if (st = create_window(w); !st) break;
  start_mark("declared windows made");
  if (st && handlers_.setup) {
    try {
      st = handlers_.setup();
    } catch (const std::exception& e) {
      st = fail(e.what());
    }
  }
  if (!st) {
    // Whatever the setup started is told to stop, then the loop ends.
    start_error_ = st.error().text;
    exiting_ = true;
    if (handlers_.run_event) handlers_.run_event(RunEvent::Exit);
    end_loop_impl(1);
    return false;
  }
  if (exiting_) return false;
  start_mark("loop ready");
  if (handlers_.run_event) handlers_.run_event(RunEvent::Ready);
  return true;
}

void Shell::notify(Notification notification) {
  auto box = std::make_shared<Notification>(std::move(notification));
  post([this, box] {
    if (!locked_) {
      notify_impl(std::move(*box));
      return;
    }
    // A locked screen may be read by anyone in the room: the text waits.
    held_notifications_.push_back(std::move(*box));
    Notification placeholder;
    placeholder.title = identity_.name;
    placeholder.text = "A message waits for you: unlock " + identity_.name + " to read it.";
    notify_impl(std::move(placeholder));
  });
}

void Shell::lock_windows(const std::string& app_page, const std::string& title) {
  if (locked_ || exiting_) return;
  locked_ = true;
  lock_impl(app_page, title);
}

void Shell::unlock_windows() {
  if (!locked_) return;
  locked_ = false;
  unlock_impl();
  for (auto& n : std::exchange(held_notifications_, {})) notify_impl(std::move(n));
}

void Shell::download_saved(const std::filesystem::path& file) {
  Notification n;
  n.title = "Download finished";
  n.text = download_saved_text(file);
  n.actions = {{"open", "Open"}, {"show", "Show in folder"}};
  n.on_action = [this, file](const std::string& action) {
    Status st;
    if (action == "open") st = open_local_file(file);
    else if (action == "show") st = show_in_folder_impl(file);
    if (!st) shell_diag("couldn't " + action + " a download: " + st.error().text);
  };
  // File names can name clients: the log says where, not what.
  shell_diag("a download was saved in " + file.parent_path().string());
  notify_impl(std::move(n));
}

void Shell::download_failed(const std::string& name, const std::string& why) {
  shell_diag("a download failed: " + why);
  notify_impl({"Download failed", download_failed_text(name, why), {}, {}});
}

WindowGeometry fit_to_screen(WindowGeometry wanted, int area_width, int area_height, int min_width, int min_height) {
  // Without a known screen only the minimum applies.
  if (area_width > 0) wanted.width = std::min(wanted.width, area_width);
  if (area_height > 0) wanted.height = std::min(wanted.height, area_height);
  wanted.width = std::max(wanted.width, min_width);
  wanted.height = std::max(wanted.height, min_height);
  return wanted;
}

std::pair<int, int> size_for_screen(const WindowOptions& options, std::string_view page_title) {
  for (const auto& screen : options.screen_sizes)
    if (screen.title == page_title) return {screen.width, screen.height};
  return {options.width, options.height};
}

void Shell::request_exit(int code) {
  post([this, code] { begin_exit(code); });
}

void Shell::begin_exit(int code) {
  if (exit_sequence()) end_loop_impl(code);
}

void Shell::restart() {
  if (exit_sequence()) restart_impl({});
}

bool Shell::exit_sequence() {
  if (exiting_.exchange(true)) return false;
  exit_begins_impl();
  if (handlers_.run_event) handlers_.run_event(RunEvent::ExitRequested);
  // The windows close with the application; the product hears of each one
  // (its routes stay as they are, because the exit was requested first).
  if (handlers_.window_event)
    for (const auto& label : window_labels()) {
      (void)handlers_.window_event({label, WindowEventKind::CloseRequested});
      handlers_.window_event({label, WindowEventKind::Destroyed});
    }
  // The Exit event stops the dashboard server, so that a new process can
  // start its own on the same port.
  if (handlers_.run_event) handlers_.run_event(RunEvent::Exit);
  return true;
}

// Where a refused navigation was headed, for the log: its origin or its
// scheme, never the rest, which may carry what a page tried to send.
static std::string destination(std::string_view url) {
  if (auto origin = web_origin(url)) return *origin;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon > 32) return "an address without a scheme";
  return "a " + std::string(url.substr(0, colon)) + ": address";
}

NavigationResponse Shell::decide_navigation(const std::string& label, const std::string& url, NavigationCause cause) {
  if (!is_local_document(url) && !page_may_reach(url, identity_.page_origins)) {
    // Stopped before a request leaves. A person's click may still hand the
    // address to the desktop (the handler decides); a script, redirect or
    // refresh gets nothing out of the window.
    if (is_click(cause) && !exiting_ && handlers_.navigation)
      (void)handlers_.navigation(label, url, cause);
    else if (!is_click(cause))
      shell_diag("a page in " + label + " tried to leave for " + destination(url) + " without a click; stopped");
    return NavigationResponse::Refuse;
  }
  if (exiting_ || !handlers_.navigation) return NavigationResponse::Follow;
  return handlers_.navigation(label, url, cause);
}

Status Shell::open_external(const std::string& address) {
  // A page must not get local files or other handlers opened, nor pass
  // something the opener reads as an option.
  if (!is_openable_address(address)) return fail("open not allowed for this address");
  return open_external_impl(address);
}

std::optional<std::filesystem::path> Shell::choose_path(const std::string& label, const PathChoice& choice) {
  if (exiting_ || locked_) return std::nullopt;
  // The end-to-end runs answer for the person at the chooser (test builds
  // only): the answer file names what they pick, and is read at each
  // question so that a run can pick a folder first and a file later.
  if (auto answers = test_setting("CHOOSE_PATH_FROM")) {
    std::string picked = read_file_or_empty(*answers).value_or(std::string());
    while (!picked.empty() && (picked.back() == '\n' || picked.back() == '\r')) picked.pop_back();
    diag("test answer to the chooser \"" + choice.title + "\": " + (picked.empty() ? "cancelled" : picked));
    if (picked.empty()) return std::nullopt;
    return std::filesystem::path(picked);
  }
  return choose_path_impl(label, choice);
}

bool Shell::confirm(const std::string& label, const Confirmation& question) {
  if (exiting_ || locked_) return false;
  if (auto answer = test_setting("CONFIRM")) {
    bool yes = *answer == "yes";
    diag("test answer to the question \"" + question.text + "\": " + (yes ? "yes" : "no") + " (" +
         question.detail + ")");
    return yes;
  }
  return confirm_impl(label, question);
}

Status Shell::open_local_file(const std::filesystem::path& path) {
  if (!local_file_may_open(path)) return fail("open not allowed for this file");
  return open_local_file_impl(path);
}

Status Shell::open_local_folder(const std::filesystem::path& path) {
  std::error_code ec;
  if (!path.is_absolute() || std::filesystem::is_symlink(path, ec) || !std::filesystem::is_directory(path, ec))
    return fail("open not allowed for this folder");
  return open_local_folder_impl(path);
}

Status Shell::show_text_window(const std::string& title, const std::string& text) {
  if (exiting_) return fail("the application is quitting");
  return show_text_window_impl(title, text);
}

void Shell::answer_page_call(const PageCall& call, const CommandReply& reply) {
  // Nothing new starts while the product is shutting down.
  if (exiting_) return reply(fail("the application is quitting"));
  if (call.origin != PageOrigin::App || !identity_.has_bridge(call.window_label))
    return reply(fail(refused_origin_text(call)));
  try {
    if (call.name.starts_with("facility:")) return reply(call_facility(call));
    if (!handlers_.command) return reply(fail("no command handler"));
    // A command may answer at once or later, from another thread.
    handlers_.command(call, reply);
  } catch (const std::exception& e) {
    // A page's promise must always settle.
    reply(fail("command " + call.name + " failed: " + e.what()));
  }
}

Result<Json> Shell::call_facility(const PageCall& call) {
  if (call.name == kFacilityOpen) {
    auto it = call.args.find("url");
    if (it == call.args.end() || !it->is_string())
      return fail("invalid args `url` for facility open: expected a string");
    std::string url = it->get<std::string>();
    if (!is_openable_address(url)) return fail("open not allowed for this address: " + url);
    if (auto st = open_external(url); !st) return fail(st.error());
    return Json(nullptr);
  }
  if (call.name == kFacilityChooseFolder) {
    std::string title = "Choose working directory";
    if (auto it = call.args.find("title"); it != call.args.end() && it->is_string())
      title = it->get<std::string>();
    if (locked_) return Json(nullptr);
    auto chosen = choose_folder_impl(call.window_label, title);
    return chosen ? Json(*chosen) : Json(nullptr);
  }
  if (call.name == kFacilityReady) {
    page_ready(call.window_label);
    return Json(nullptr);
  }
  return fail("facility not allowed: " + call.name);
}

}  // namespace merivane

namespace merivane {

namespace {

bool cookie_text(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

}  // namespace

void Shell::set_dashboard_cookie(const std::string& name, const std::string& value,
                                 const std::vector<std::string>& hosts, std::function<void(Status)> done) {
  bool ok = cookie_text(name) && cookie_text(value) && !hosts.empty();
  for (const auto& h : hosts) ok = ok && cookie_text(h);
  if (!ok) {
    done(fail("a cookie's name, value and hosts must be letters, digits, '-', '_' or '.'"));
    return;
  }
  set_cookie_impl(name, value, hosts, std::move(done));
}

}  // namespace merivane

namespace merivane {

namespace {

// The levels browsers offer, so that a person finds the steps they know.
constexpr double kZoomLevels[] = {0.3, 0.5, 0.67, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
// Levels closer than this are the same level (a saved 1.1 may read back as
// 1.1000000000000001).
constexpr double kZoomSlack = 0.005;

}  // namespace

double usable_zoom_level(double level) {
  if (!std::isfinite(level)) return 1.0;
  return std::clamp(level, kZoomLevels[0], kZoomLevels[std::size(kZoomLevels) - 1]);
}

double zoom_level_after(double level, ZoomStep step) {
  level = usable_zoom_level(level);
  switch (step) {
    case ZoomStep::Reset:
      return 1.0;
    case ZoomStep::In:
      for (double l : kZoomLevels)
        if (l > level + kZoomSlack) return l;
      return kZoomLevels[std::size(kZoomLevels) - 1];
    case ZoomStep::Out:
      for (auto it = std::rbegin(kZoomLevels); it != std::rend(kZoomLevels); ++it)
        if (*it < level - kZoomSlack) return *it;
      return kZoomLevels[0];
  }
  return level;
}

bool Shell::link_opens_as_tab(std::string_view url) const {
  auto origin = web_origin(url);
  if (!origin) return false;
  return std::find(identity_.page_origins.begin(), identity_.page_origins.end(), *origin) !=
         identity_.page_origins.end();
}

}  // namespace merivane
