/*
 * Plays the desktop shell in memory: windows, menus, trays and dialogs are records a test reads
 * back, and user actions are calls the test makes. Work given to post() waits in one queue,
 * drained by run() until an exit code is set, or by the test through pump() and run_until(). One
 * mutex, mu_, guards the queue and the records; handlers and callbacks are called after it is
 * released, because they may call back into the shell. A page receives events only after
 * page_signals_ready, and a reload or new address ends that, so events sent in between land in the
 * lost list.
 */
#include "support/headless_shell.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/permissions.h"

namespace merivane {

HeadlessShell::HeadlessShell(AppIdentity identity) : Shell(std::move(identity)) {}
HeadlessShell::~HeadlessShell() = default;

// Fails only when the start sequence returns false and left an error text; a false result with no
// text counts as success.
Status HeadlessShell::start() {
  if (!start_sequence() && !start_error().empty()) return fail(start_error());
  return {};
}

// Enters the loop whether or not start() succeeded, and leaves it only once end_loop_impl has set
// an exit code.
int HeadlessShell::run() {
  (void)start();
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty() || exit_code_.has_value(); });
      // end_loop_impl empties the queue in the same locked step that sets the code, and post()
      // refuses work from then on, so both conditions hold together at the end.
      if (exit_code_ && queue_.empty()) break;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs with mu_ released, since the function may post more work or call shell methods that
    // take the lock.
    fn();
  }
  return *exit_code_;
}

// Once the loop has ended the function is dropped unrun and false is returned, so a caller waiting
// for its effect must look at the result.
bool HeadlessShell::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (loop_ended_) return false;
  queue_.push_back(std::move(fn));
  cv_.notify_all();
  return true;
}

// Sorts the event by the state of the page at this moment: a missing window or one not yet
// listening puts it in lost_, and it is not delivered later when the page starts to listen.
void HeadlessShell::emit_impl(const std::string& label, const std::string& event, const Json& payload) {
  std::lock_guard lock(mu_);
  const Window* w = find(label);
  if (w && w->listening)
    events_.push_back({event, payload, label});
  else
    lost_.push_back({event, payload, label});
  cv_.notify_all();
}

// Windows are only hidden here; they stay in the list, still to be found by label, until
// end_loop_impl clears it.
void HeadlessShell::exit_begins_impl() {
  std::lock_guard lock(mu_);
  for (auto& [label, w] : windows_) w.visible = false;
}

// Marks the windows that exist now and keeps the page and title for those created while the lock
// is up, which create_window_impl marks itself. The count goes up on each call.
void HeadlessShell::lock_impl(const std::string& app_page, const std::string& title) {
  std::lock_guard lock(mu_);
  lock_page_ = app_page;
  lock_title_ = title;
  ++locks_shown_;
  for (auto& [label, w] : windows_) {
    w.lock_page = app_page;
    w.locked_title = title;
  }
}

// The kept page and title stay as they are: create_window_impl reads them only while locked() is
// true.
void HeadlessShell::unlock_impl() {
  std::lock_guard lock(mu_);
  for (auto& [label, w] : windows_) {
    w.lock_page.clear();
    w.locked_title.clear();
  }
}

int HeadlessShell::locks_shown() const {
  std::lock_guard lock(mu_);
  return locks_shown_;
}

void HeadlessShell::end_loop_impl(int code) {
  // As with the real loop, work still queued when the loop ends never runs.
  std::deque<std::function<void()>> dropped;
  // Runs before mu_ is taken, because window_labels() takes it too, and before the list is
  // cleared, because the labels come from it.
  for (const auto& label : window_labels()) page_closed(label);
  std::lock_guard lock(mu_);
  windows_.clear();
  loop_ended_ = true;
  // The swapped-out work is destroyed when dropped goes out of scope. Being declared before the
  // lock, it outlives it, so destructors of captured objects run with mu_ released.
  dropped.swap(queue_);
  exit_code_ = code;
  cv_.notify_all();
}

// Takes no lock itself: callers hold mu_, and must not use the returned pointer after releasing
// it, as the window may be removed.
HeadlessShell::Window* HeadlessShell::find(const std::string& label) {
  for (auto& [l, w] : windows_)
    if (l == label) return &w;
  return nullptr;
}

const HeadlessShell::Window* HeadlessShell::find(const std::string& label) const {
  for (const auto& [l, w] : windows_)
    if (l == label) return &w;
  return nullptr;
}

// An app page takes precedence over the plain address. A window created visible takes the focus
// from the others and becomes the key window; a hidden one leaves both as they were.
Status HeadlessShell::create_window_impl(const WindowOptions& options) {
  std::string address = options.app_page.empty() ? options.url : app_page_url(options.app_page);
  {
    std::lock_guard lock(mu_);
    Window w;
    w.options = options;
    w.visible = options.visible == Visible::Yes;
    w.current_url = address;
    // Tells a test which cookies were set before the window: with two set_cookie_impl calls made
    // first this is 2, even if their answers are still in the queue.
    w.cookies_at_creation = cookies_.size();
    if (locked()) {
      w.lock_page = lock_page_;
      w.locked_title = lock_title_;
    }
    windows_.emplace_back(options.label, std::move(w));
    made_in_order_.push_back("window " + options.label);
    if (options.visible == Visible::Yes) {
      for (auto& [l, other] : windows_) other.focused = (l == options.label);
      key_ = options.label;
    }
  }
  return {};
}

void HeadlessShell::load_page_impl(const std::string& label) {
  // As in a web view, the page starts loading now and listens only later.
  std::lock_guard lock(mu_);
  if (Window* w = find(label)) w->load_started = true;
}

void HeadlessShell::warm_up(const std::string& process_group) {
  std::lock_guard lock(mu_);
  warmed_up_.push_back(process_group);
  // Shares one list with create_window_impl, so a test can see whether the warm-up came before or
  // after a given window.
  made_in_order_.push_back("warm-up " + process_group);
}

std::vector<std::string> HeadlessShell::made_in_order() const {
  std::lock_guard lock(mu_);
  return made_in_order_;
}

Status HeadlessShell::set_zoom(const std::string& label, double level) {
  std::lock_guard lock(mu_);
  Window* w = find(label);
  if (!w) return fail("window not found: " + label);
  w->zoom = level;
  return {};
}

std::vector<std::string> HeadlessShell::warmed_up() const {
  std::lock_guard lock(mu_);
  return warmed_up_;
}

bool HeadlessShell::has_window(const std::string& label) const {
  std::lock_guard lock(mu_);
  return find(label) != nullptr;
}

std::vector<std::string> HeadlessShell::window_labels() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [l, w] : windows_) out.push_back(l);
  return out;
}

// Declares the lock and w in the scope where it is used and returns from the whole method when the
// label is unknown. The lock lasts until that scope ends, so methods that go on to call
// page_loading put it in a block of their own.
#define HEADLESS_WINDOW_OR_FAIL(label)                               \
  std::lock_guard lock(mu_);                                         \
  Window* w = find(label);                                           \
  if (!w) return fail("window not found: " + (label));

Status HeadlessShell::reload_window(const std::string& label) {
  std::string url;
  {
    HEADLESS_WINDOW_OR_FAIL(label);
    ++w->reloads;
    // From here until page_signals_ready the events for this window go to lost_, as the old page
    // is gone and the new one has not reported yet.
    w->listening = false;
    url = w->current_url;
  }
  page_loading(label, url);
  return {};
}

// Keeps the HTML beside the address it is shown under, so current_url reads as if that address had
// been loaded; load_address_impl clears the HTML again.
Status HeadlessShell::show_in_place_impl(const std::string& label, const std::string& html,
                                         const std::string& address) {
  {
    HEADLESS_WINDOW_OR_FAIL(label);
    w->current_url = address;
    w->in_place_html = html;
    ++w->in_place_shown;
    w->load_started = true;
    w->listening = false;
  }
  page_loading(label, address);
  return {};
}

Status HeadlessShell::load_address_impl(const std::string& label, const std::string& address) {
  {
    HEADLESS_WINDOW_OR_FAIL(label);
    w->current_url = address;
    w->in_place_html.clear();
    ++w->address_loads;
    // Compared with cookies_at_creation it shows what was set in between: a window created after
    // one cookie and loaded after a second has 1 there and 2 here.
    w->cookies_at_last_load = cookies_.size();
    w->load_started = true;
    w->listening = false;
  }
  page_loading(label, address);
  return {};
}

// Changes visibility only; the focus and the key window move through focus_window.
Status HeadlessShell::show_window_impl(const std::string& label) {
  HEADLESS_WINDOW_OR_FAIL(label);
  w->visible = true;
  return {};
}

Status HeadlessShell::hide_window(const std::string& label) {
  HEADLESS_WINDOW_OR_FAIL(label);
  w->visible = false;
  w->focused = false;
  // No other window takes over: there is no key window until one is focused or created visible.
  if (key_ == label) key_.reset();
  return {};
}

Status HeadlessShell::focus_window(const std::string& label) {
  HEADLESS_WINDOW_OR_FAIL(label);
  for (auto& [l, other] : windows_) other.focused = (l == label);
  key_ = label;
  return {};
}

Status HeadlessShell::unminimize_window(const std::string& label) {
  HEADLESS_WINDOW_OR_FAIL(label);
  w->minimized = false;
  return {};
}

// Follows the order of a user's close: the handler is asked first, then told of the end while the
// window can still be found by label, and only then is the window removed.
Status HeadlessShell::close_window(const std::string& label) {
  {
    std::lock_guard lock(mu_);
    if (!find(label)) return fail("window not found: " + label);
  }
  // A refused close still returns success and leaves the window in place, so a caller that needs
  // to know must check has_window.
  if (handlers_.window_event &&
      handlers_.window_event({label, WindowEventKind::CloseRequested}) == CloseResponse::Prevent)
    return {};
  if (handlers_.window_event) handlers_.window_event({label, WindowEventKind::Destroyed});
  {
    std::lock_guard lock(mu_);
    // Looks the window up afresh by label, because the handlers ran without the lock and may have
    // changed the list.
    std::erase_if(windows_, [&](const auto& p) { return p.first == label; });
    if (key_ == label) key_.reset();
  }
  page_closed(label);
  return {};
}

bool HeadlessShell::window_is_focused(const std::string& label) const {
  std::lock_guard lock(mu_);
  const Window* w = find(label);
  return w && w->focused;
}

bool HeadlessShell::window_is_visible(const std::string& label) const {
  std::lock_guard lock(mu_);
  const Window* w = find(label);
  return w && w->visible;
}

Status HeadlessShell::eval_script(const std::string& label, const std::string& script) {
  HEADLESS_WINDOW_OR_FAIL(label);
  w->scripts.push_back(script);
  return {};
}

std::optional<std::string> HeadlessShell::key_window() const {
  std::lock_guard lock(mu_);
  return key_;
}

Status HeadlessShell::attach_as_tab(const std::string& label, const std::string& key_label) {
  std::lock_guard lock(mu_);
  Window* w = find(label);
  Window* key = find(key_label);
  if (!w || !key) return fail("window not found");
  // The group takes the label of the window first attached to: B attached to A gets group A, and C
  // then attached to B gets group A as well. The key window's own group field is not changed.
  w->tab_group = key->tab_group.empty() ? key_label : key->tab_group;
  return {};
}

Status HeadlessShell::set_app_menu(const std::vector<MenuItem>& submenus) {
  std::lock_guard lock(mu_);
  app_menu_ = submenus;
  return {};
}

// Stored by label without checking that such a window exists, so a menu may be set before its
// window is created.
Status HeadlessShell::set_window_menu(const std::string& label, const std::vector<MenuItem>& submenus) {
  std::lock_guard lock(mu_);
  window_menus_[label] = submenus;
  return {};
}

std::vector<MenuItem> HeadlessShell::window_menu(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = window_menus_.find(label);
  return it == window_menus_.end() ? std::vector<MenuItem>{} : it->second;
}

TrayHost HeadlessShell::tray_host() const {
  std::lock_guard lock(mu_);
  return tray_host_;
}

void HeadlessShell::set_tray_host(TrayHost host) {
  std::lock_guard lock(mu_);
  tray_host_ = host;
}

// An id already in use gets a fresh tray: the new menu replaces the old one and the tooltip is
// unset again.
Status HeadlessShell::create_tray(const std::string& id, const std::vector<MenuItem>& menu) {
  std::lock_guard lock(mu_);
  trays_[id] = Tray{menu, std::nullopt};
  return {};
}

Status HeadlessShell::set_tray_menu(const std::string& id, const std::vector<MenuItem>& menu) {
  std::lock_guard lock(mu_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return fail("tray not found: " + id);
  it->second.menu = menu;
  return {};
}

Status HeadlessShell::set_tray_tooltip(const std::string& id, const std::string& tooltip) {
  std::lock_guard lock(mu_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return fail("tray not found: " + id);
  it->second.tooltip = tooltip;
  return {};
}

bool HeadlessShell::has_tray(const std::string& id) const {
  std::lock_guard lock(mu_);
  return trays_.contains(id);
}

// What is opened goes into one list, so the order across kinds is kept. Addresses go in bare and
// the other kinds with a prefix, for example dir:/tmp/a for a folder.
Status HeadlessShell::open_external_impl(const std::string& address) {
  std::lock_guard lock(mu_);
  opened_.push_back(address);
  return {};
}

void HeadlessShell::notify_impl(Notification notification) {
  std::function<void(const Notification&)> observer;
  {
    std::lock_guard lock(mu_);
    notifications_.push_back(notification);
    observer = notification_observer_;
  }
  // Called without mu_ on a copy of the observer, so the observer may read the shell's records or
  // replace itself.
  if (observer) observer(notification);
}

void HeadlessShell::download_completes(const std::filesystem::path& file) { download_saved(file); }

void HeadlessShell::download_fails(const std::string& name, const std::string& why) { download_failed(name, why); }

// Updates the stored options first, so a handler that reads the window back sees the new size. An
// unknown label never reaches the handler.
void HeadlessShell::user_sets_geometry(const std::string& label, const WindowGeometry& geometry) {
  {
    std::lock_guard lock(mu_);
    Window* w = find(label);
    if (!w) return;
    w->options.width = geometry.width;
    w->options.height = geometry.height;
    w->options.maximized = geometry.maximized;
    w->options.fullscreen = geometry.fullscreen;
  }
  if (handlers_.window_geometry) handlers_.window_geometry(label, geometry);
}

Status HeadlessShell::show_in_folder_impl(const std::filesystem::path& file) {
  std::lock_guard lock(mu_);
  opened_.push_back("folder:" + file.string());
  return {};
}

// The index counts notifications in the order they were shown, from 0; with two shown, index 2
// returns false. True means the notification exists, even when it has no callback to run.
bool HeadlessShell::choose_notification_action(size_t index, const std::string& action) {
  std::function<void(const std::string&)> on_action;
  {
    std::lock_guard lock(mu_);
    if (index >= notifications_.size()) return false;
    on_action = notifications_[index].on_action;
  }
  if (on_action) on_action(action);
  return true;
}

void HeadlessShell::on_notification(std::function<void(const Notification&)> observer) {
  std::lock_guard lock(mu_);
  notification_observer_ = std::move(observer);
}

// With the viewer switched off by set_viewers it fails and records nothing, so a test can check
// how the caller copes.
Status HeadlessShell::open_local_file_impl(const std::filesystem::path& path) {
  std::lock_guard lock(mu_);
  if (!file_viewer_) return fail("no application shows this kind of file");
  opened_.push_back("file:" + path.string());
  return {};
}

Status HeadlessShell::open_local_folder_impl(const std::filesystem::path& path) {
  std::lock_guard lock(mu_);
  if (!folder_viewer_) return fail("no application shows folders");
  opened_.push_back("dir:" + path.string());
  return {};
}

Status HeadlessShell::show_text_window_impl(const std::string& title, const std::string& text) {
  std::lock_guard lock(mu_);
  opened_.push_back("text:" + title);
  text_window_ = {title, text};
  return {};
}

std::pair<std::string, std::string> HeadlessShell::text_window() const {
  std::lock_guard lock(mu_);
  return text_window_;
}

void HeadlessShell::set_viewers(bool files, bool folders) {
  std::lock_guard lock(mu_);
  file_viewer_ = files;
  folder_viewer_ = folders;
}

// The cookie is recorded at once but done runs only when the queue is drained. After the loop has
// ended post() refuses it and done is not called.
void HeadlessShell::set_cookie_impl(const std::string& name, const std::string& value,
                                    const std::vector<std::string>& hosts, std::function<void(Status)> done) {
  {
    std::lock_guard lock(mu_);
    cookies_.push_back({name, value, hosts});
  }
  // Answered later, from the loop, as the real cookie store does.
  post([done = std::move(done)] { done({}); });
}

void HeadlessShell::forget_service_workers_impl(std::function<void()> done) {
  {
    std::lock_guard lock(mu_);
    // Stores how many cookies were set by then, which gives the order of the two: 0 means the
    // removal came before the first cookie.
    service_worker_removals_.push_back(cookies_.size());
  }
  post(std::move(done));
}

std::vector<size_t> HeadlessShell::service_worker_removals() const {
  std::lock_guard lock(mu_);
  return service_worker_removals_;
}

std::vector<HeadlessShell::Cookie> HeadlessShell::cookies() const {
  std::lock_guard lock(mu_);
  return cookies_;
}

void HeadlessShell::restart_impl(const std::vector<std::string>& arguments) {
  {
    std::lock_guard lock(mu_);
    ++restarts_;
    restart_args_ = arguments;
  }
  // The new process would take over from here; this one is done.
  end_loop_impl(0);
}

// Also runs work queued by the functions it runs, and returns their total once the queue is empty;
// it does not wait for other threads.
size_t HeadlessShell::pump() {
  size_t ran = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return ran;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
    ++ran;
  }
}

// Checks the condition before the deadline, so a timeout of 0 still drains the queue and looks
// once. Time spent in queued work is not cut short by the deadline.
bool HeadlessShell::run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mu_);
    // Wakes after 5 ms even without new work, because the condition may depend on something
    // another thread changes without posting.
    cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !queue_.empty(); });
  }
}

// Takes the calling thread for the main thread. A reply given on it is handed over at once,
// possibly before this method returns; one from another thread goes through the queue and needs
// pump() or run() to arrive.
void HeadlessShell::call_async(const std::string& label, const std::string& name, Json args,
                               std::function<void(Result<Json>)> answered, PageOrigin origin) {
  PageCall call{label, origin, name, std::move(args)};
  // Arguments that are not an object, such as null, are replaced by an empty one, so commands
  // always get an object.
  if (!call.args.is_object()) call.args = Json::object();
  // As in the real bridge: answers reach the page on the main thread, once.
  auto once = std::make_shared<std::once_flag>();
  auto caller = std::this_thread::get_id();
  CommandReply reply = [this, once, caller, answered = std::move(answered)](Result<Json> outcome) {
    // The flag is shared by all copies of the reply, so a second answer is dropped even when it
    // comes through another copy.
    std::call_once(*once, [&] {
      if (std::this_thread::get_id() == caller) return answered(std::move(outcome));
      (void)post([answered, outcome = std::move(outcome)] { answered(outcome); });
    });
  };
  answer_page_call(call, reply);
}

// Turns the asynchronous call into a blocking one by draining the queue while it waits, so
// unrelated queued work runs here too. It gives up after five minutes.
Result<Json> HeadlessShell::call(const std::string& label, const std::string& name, Json args,
                                 PageOrigin origin) {
  // Held by shared pointer because an answer may still come after the wait was given up, when this
  // method's locals no longer exist.
  auto answer = std::make_shared<std::optional<Result<Json>>>();
  call_async(label, name, std::move(args), [answer](Result<Json> outcome) { *answer = std::move(outcome); },
             origin);
  if (!answer->has_value()) run_until([&] { return answer->has_value(); }, std::chrono::minutes(5));
  if (!answer->has_value()) return fail("the call was not answered");
  return std::move(**answer);
}

// The same choice is returned on each call until set_folder_choice changes it, unlike the queued
// answers of choose_path_impl.
std::optional<std::string> HeadlessShell::choose_folder_impl(const std::string&, const std::string&) {
  std::lock_guard lock(mu_);
  return folder_choice_;
}

// Records the question before looking for an answer, then uses up one queued answer, oldest first.
// An empty queue and a queued nullopt look alike to the caller: nothing was chosen.
std::optional<std::filesystem::path> HeadlessShell::choose_path_impl(const std::string&, const PathChoice& choice) {
  std::lock_guard lock(mu_);
  path_choices_asked_.push_back(choice);
  if (path_choices_.empty()) return std::nullopt;
  auto chosen = std::move(path_choices_.front());
  path_choices_.pop_front();
  return chosen;
}

bool HeadlessShell::confirm_impl(const std::string&, const Confirmation& question) {
  std::lock_guard lock(mu_);
  confirmations_asked_.push_back(question);
  return confirm_answer_;
}

void HeadlessShell::queue_path_choice(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mu_);
  path_choices_.push_back(std::move(path));
}

void HeadlessShell::set_confirm_answer(bool go_ahead) {
  std::lock_guard lock(mu_);
  confirm_answer_ = go_ahead;
}

std::vector<PathChoice> HeadlessShell::path_choices_asked() const {
  std::lock_guard lock(mu_);
  return path_choices_asked_;
}

std::vector<Confirmation> HeadlessShell::confirmations_asked() const {
  std::lock_guard lock(mu_);
  return confirmations_asked_;
}

void HeadlessShell::user_close(const std::string& label) { (void)close_window(label); }

// An unknown label ends here without an event, so the handler hears of focus only for windows that
// exist.
void HeadlessShell::user_focus(const std::string& label) {
  if (!focus_window(label)) return;
  if (handlers_.window_event) handlers_.window_event({label, WindowEventKind::Focused});
}

// A refused navigation leaves the window's address and listening state untouched. False can also
// mean that the label is unknown.
bool HeadlessShell::navigate(const std::string& label, const std::string& url, NavigationCause cause) {
  if (decide_navigation(label, url, cause) == NavigationResponse::Refuse) return false;
  return page_loaded(label, url);
}

// Leaves the window's record unchanged and returns the handler's own answer, or false when there
// is no such window or handler.
bool HeadlessShell::load_fails(const std::string& label, const std::string& url) {
  if (!has_window(label)) return false;
  return handlers_.load_failed && handlers_.load_failed(label, url);
}

// Reports both load phases one after the other, but finishing a load does not make the page
// listen: an event sent between this and page_signals_ready is lost.
bool HeadlessShell::page_loaded(const std::string& label, const std::string& url) {
  {
    std::lock_guard lock(mu_);
    Window* w = find(label);
    if (!w) return false;
    w->current_url = url;
    w->listening = false;
  }
  page_loading(label, url);
  if (handlers_.page_load) {
    handlers_.page_load(label, url, PageLoadPhase::Started);
    handlers_.page_load(label, url, PageLoadPhase::Finished);
  }
  return true;
}

Result<Json> HeadlessShell::page_signals_ready(const std::string& label) {
  {
    std::lock_guard lock(mu_);
    Window* w = find(label);
    if (!w) return fail("window not found: " + label);
    // Set before the call below, so events sent while the ready command is being answered already
    // reach the page.
    w->listening = true;
  }
  return call(label, std::string(kFacilityReady), Json::object());
}

// Like the other simulated user actions below, this calls the handler directly on the test's
// thread, not through the queue, and does nothing when no handler is set.
void HeadlessShell::click_app_menu(const std::string& id) {
  if (handlers_.app_menu) handlers_.app_menu(id);
}
void HeadlessShell::user_zoom(const std::string& label, ZoomStep step) {
  if (handlers_.zoom) handlers_.zoom(label, step);
}
void HeadlessShell::click_tray_menu(const std::string& id) {
  if (handlers_.tray_menu) handlers_.tray_menu(id);
}
void HeadlessShell::click_tray_icon(const TrayClick& click) {
  if (handlers_.tray_icon) handlers_.tray_icon(click);
}
void HeadlessShell::reopen() {
  if (handlers_.run_event) handlers_.run_event(RunEvent::Reopen);
}
void HeadlessShell::deliver_second_instance(const std::vector<std::string>& args) {
  if (handlers_.second_instance) handlers_.second_instance(args);
}
void HeadlessShell::deliver_urls(const std::vector<std::string>& urls) {
  if (handlers_.open_urls) handlers_.open_urls(urls);
}
void HeadlessShell::request_new_window(const std::string& label, const std::string& url, NavigationCause cause) {
  if (handlers_.new_window_request) handlers_.new_window_request(label, url, cause);
}
void HeadlessShell::set_folder_choice(std::optional<std::string> path) {
  std::lock_guard lock(mu_);
  folder_choice_ = std::move(path);
}

std::vector<HeadlessShell::Emitted> HeadlessShell::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<HeadlessShell::Emitted> HeadlessShell::events_named(const std::string& name) const {
  std::lock_guard lock(mu_);
  std::vector<Emitted> out;
  for (const auto& e : events_)
    if (e.event == name) out.push_back(e);
  return out;
}

// Returns a snapshot: later changes to the window do not show in it, so a test asks again after
// each step.
std::optional<HeadlessShell::Window> HeadlessShell::window(const std::string& label) const {
  std::lock_guard lock(mu_);
  const Window* w = find(label);
  return w ? std::optional<Window>(*w) : std::nullopt;
}

std::optional<HeadlessShell::Tray> HeadlessShell::tray(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = trays_.find(id);
  return it == trays_.end() ? std::nullopt : std::optional<Tray>(it->second);
}

std::vector<MenuItem> HeadlessShell::app_menu() const {
  std::lock_guard lock(mu_);
  return app_menu_;
}

std::vector<Notification> HeadlessShell::notifications() const {
  std::lock_guard lock(mu_);
  std::vector<Notification> out = notifications_;
  // Only the copies lose their callback; the stored notifications keep theirs for
  // choose_notification_action.
  for (auto& n : out) n.on_action = nullptr;
  return out;
}

std::vector<std::string> HeadlessShell::opened_externally() const {
  std::lock_guard lock(mu_);
  return opened_;
}

// Empty until the loop has ended; a restart ends it with 0, so restart_count is what tells it from
// a normal exit with 0.
std::optional<int> HeadlessShell::exit_code() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}

int HeadlessShell::restart_count() const {
  std::lock_guard lock(mu_);
  return restarts_;
}

std::vector<std::string> HeadlessShell::restart_arguments() const {
  std::lock_guard lock(mu_);
  return restart_args_;
}

std::vector<HeadlessShell::Emitted> HeadlessShell::lost_events() const {
  std::lock_guard lock(mu_);
  return lost_;
}

}  // namespace merivane
