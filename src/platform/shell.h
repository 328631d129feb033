#pragma once
// The desktop shell: everything the product needs from the windowing toolkit,
// behind one interface. The GTK backend is the real one; the headless backend
// runs the same product code in-process for tests. No toolkit type appears here.
//
// Threading: the shell's main thread runs the run loop and every callback
// below. Methods marked "any thread" may be called from background threads;
// every other method must be called on the main thread (background threads use
// post()).
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace merivane {

using Json = nlohmann::json;

enum class Visible { No, Yes };
enum class Focus { No, Yes };

// Where a page comes from decides what it may do: only pages the application
// serves itself (App) get the command bridge and the page facilities.
enum class PageOrigin { App, Other };

struct WindowOptions {
  std::string label;
  // Either an embedded page path ("index.html", served from the app scheme)
  // or a full web address. Exactly one is set.
  std::string app_page;
  std::string url;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  Visible visible = Visible::Yes;
  // Injected into the top frame before the page's own scripts.
  std::string init_script;
  // Dashboard windows are grouped into one tabbed top-level window.
  bool tabbed = false;
  // A window created hidden loads its page only when it is first shown or
  // sent an event: a page nobody looks at costs no web process.
  bool load_when_needed = false;
  // Windows with the same non-empty group are one site with one trust: a
  // backend may run their pages in one shared web process.
  std::string process_group;
  // With `url`: shown in place of the page at `url` until load_address asks
  // for it (see show_page_in_place). Not with load_when_needed.
  std::string in_place_html;
  // How the window was left last time. The size above is kept within the
  // screen the window opens on.
  bool maximized = false;
  bool fullscreen = false;
  // A window of its own whose page shows screens of different needs (setup):
  // while its page is titled `title` the window has this size, and it goes
  // back to the size above when the page takes another title. Only the
  // product's own sizes, never one a page asks for.
  struct ScreenSize {
    std::string title;
    int width = 0;
    int height = 0;
  };
  std::vector<ScreenSize> screen_sizes;
};

// A window's size and state as the user left it: the size it has when it is
// neither maximised nor full screen, and whether it is either.
struct WindowGeometry {
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool fullscreen = false;

  bool operator==(const WindowGeometry&) const = default;
};

// A window of `wanted` size that fits the screen's work area (the screen
// less panels and docks), never below the window's minimum: what a window
// saved on a larger screen opens with.
WindowGeometry fit_to_screen(WindowGeometry wanted, int area_width, int area_height, int min_width, int min_height);

// The size a window of its own is meant to have while its page is titled
// `page_title`: that screen's size when the window names one for it, else the
// size the window was declared with.
std::pair<int, int> size_for_screen(const WindowOptions& options, std::string_view page_title);

enum class WindowEventKind { CloseRequested, Focused, Unfocused, Destroyed };

struct WindowEvent {
  std::string label;
  WindowEventKind kind;
};

enum class CloseResponse { Allow, Prevent };

enum class RunEvent { Ready, ExitRequested, Exit, Reopen };

enum class PageLoadPhase { Started, Finished };

// What becomes of a navigation that would replace a window's page.
enum class NavigationResponse { Follow, Refuse };

// Who started a navigation or a new-window request: a person's click on a
// link that goes where the link pointed when it was pressed (LinkClick); a
// person's click that goes elsewhere, because a script made or changed the
// address during the click (ChangedLinkClick); or anything else (a script, a
// redirect, a refresh, a dropped link). Only a click may hand an outside
// address to the desktop, and a changed one only after a question.
enum class NavigationCause { LinkClick, ChangedLinkClick, Other };

// Either kind of click.
inline bool is_click(NavigationCause cause) { return cause != NavigationCause::Other; }

// A menu entry: a custom item (id and label, optional accelerator in GTK's
// form such as "<Primary>n"), a separator, a submenu, or one of the
// toolkit's standard items (id names it: "about", "quit", "close_tab",
// "close_window", "undo", "redo", "cut", "copy", "paste", "select_all",
// "fullscreen", "minimize", "maximize"), or of the page in front:
// "back", "forward", "find", "find_next", "find_previous", "print", and
// "zoom_in", "zoom_out", "actual_size", which ask the zoom handler.
struct MenuItem {
  enum class Kind { Custom, Separator, Submenu, Standard };
  Kind kind = Kind::Custom;
  std::string id;
  std::string label;
  std::string accelerator;
  bool enabled = true;
  std::vector<MenuItem> children;  // for Submenu

  static MenuItem custom(std::string id, std::string label, std::string accel = {}) {
    return {Kind::Custom, std::move(id), std::move(label), std::move(accel), true, {}};
  }
  static MenuItem separator() { return {Kind::Separator, {}, {}, {}, true, {}}; }
  static MenuItem standard(std::string id) { return {Kind::Standard, std::move(id), {}, {}, true, {}}; }
  static MenuItem submenu(std::string title, std::vector<MenuItem> items) {
    return {Kind::Submenu, {}, std::move(title), {}, true, std::move(items)};
  }
};

// A change of the pages' zoom a person asked for (menu, keys, Ctrl+scroll).
enum class ZoomStep { In, Out, Reset };

// The zoom level after `step` from `level`: the next of the usual levels
// (30 % to 300 %), or 100 % for Reset. The shared rule for every backend.
double zoom_level_after(double level, ZoomStep step);
// A level read back from disk, made usable: within 30 % to 300 %; 100 % for
// anything that is not a number.
double usable_zoom_level(double level);

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Pressed, Released };

struct TrayClick {
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Released;
  bool double_click = false;
};

// Whether the desktop shows tray icons: a tray host owns
// org.kde.StatusNotifierWatcher on the session bus. Stock GNOME has none.
// Unknown until the bus has answered.
enum class TrayHost { Unknown, Present, Absent };

// Whether a window the user closes ends the application: with
// `windows_on_screen` other windows still shown it never does; with none, it
// does unless a tray host shows the icon that brings the application back.
// An unknown host counts as none: a process nobody can see, holding the
// server, is the worse mistake.
bool closing_ends_application(TrayHost host, size_t windows_on_screen);

// A desktop notification: a title, a text, and buttons the desktop's
// notification server may offer (actions, each an id and a label).
struct NotificationAction {
  std::string id;
  std::string label;
};

// A question for the user's own file system: a file to open, or a folder to
// write into.
struct PathChoice {
  enum class Kind { OpenFile, SelectFolder };
  Kind kind = Kind::OpenFile;
  std::string title;
  // Where the chooser starts (a folder); the home folder when empty or gone.
  std::filesystem::path start_folder;
  std::string accept_label;  // "_Back Up", "_Open"
  // With OpenFile: the file names offered ("*.tar.gz"), under `filter_name`.
  std::string filter_name;
  std::vector<std::string> patterns;
};

// A question the user answers yes or no, before something that cannot be
// taken back lightly: `text` is the question, `detail` says exactly what
// happens.
struct Confirmation {
  std::string title;
  std::string text;
  std::string detail;
  std::string accept_label;  // the button that goes ahead ("_Restore")
};

struct Notification {
  std::string title;
  std::string text;
  std::vector<NotificationAction> actions;
  // Runs on the main thread with the id of the action a person chose. A
  // desktop that shows no buttons never calls it.
  std::function<void(const std::string& action)> on_action;
};

// A call from a page to a native command or page facility.
struct PageCall {
  std::string window_label;
  PageOrigin origin = PageOrigin::Other;
  std::string name;
  Json args;  // always an object by the time product code sees it
};

// Settles one page call with its outcome. Any thread; the first call counts.
// The answer reaches the page on the main thread. A call whose every reply
// is dropped unanswered is rejected ("the call was not answered").
using CommandReply = std::function<void(Result<Json>)>;

// Product callbacks. Every callback runs on the main thread.
struct ShellHandlers {
  // Runs once when the loop is ready, after the declared windows exist and
  // before the Ready run event. An error ends the process.
  std::function<Status()> setup;
  std::function<void(RunEvent)> run_event;
  std::function<CloseResponse(const WindowEvent&)> window_event;
  std::function<void(const std::string& id)> app_menu;
  std::function<void(const std::string& id)> tray_menu;
  std::function<void(const TrayClick&)> tray_icon;
  // Native commands. The shell has already refused calls from pages that are
  // not the application's own; what is passed to `reply`, now or later from
  // another thread, becomes the page's promise outcome.
  std::function<void(const PageCall&, CommandReply reply)> command;
  // A second launch handed over its arguments (argv[1..]); runs in the first
  // instance.
  std::function<void(const std::vector<std::string>& args)> second_instance;
  // Deep links delivered while running (URLs in arrival order).
  std::function<void(const std::vector<std::string>& urls)> open_urls;
  std::function<void(const std::string& label, const std::string& url, PageLoadPhase)> page_load;
  // A page asked for a new window (blank-target link or script). The shell
  // always refuses the request itself; this decides what happens instead.
  std::function<void(const std::string& label, const std::string& url, NavigationCause)> new_window_request;
  // A navigation is about to replace the page of a window (a link, a form, a
  // script or a redirect), or to open an address the web view cannot show
  // (mailto:, tel:). Refuse keeps the window on its page. Unset: followed.
  // Addresses no page may reach (page_origins) never load whatever this
  // answers; it hears of them only when a person clicked a link to one, so
  // that it may hand the address to the desktop.
  std::function<NavigationResponse(const std::string& label, const std::string& url, NavigationCause)> navigation;
  // A load of a web address failed at the network (nobody answered, the
  // connection broke), not a refusal or a cancel. True when the handler put a
  // page of its own in place (show_page_in_place), which then stands instead
  // of the toolkit's error page. Unset: the toolkit's error page.
  std::function<bool(const std::string& label, const std::string& url)> load_failed;
  // A window was resized, maximised, restored or made full screen by the
  // user (reported once it has settled, and for each tab of the window).
  std::function<void(const std::string& label, const WindowGeometry&)> window_geometry;
  // A person asked to zoom the page of `label` in, out or back to its size
  // (the zoom menu items, their keys, Ctrl+scroll). The product decides the
  // level and applies it with set_zoom. Unset: nothing zooms.
  std::function<void(const std::string& label, ZoomStep)> zoom;
};

// Who the application is. The product hands this to its backend, which
// knows nothing of the product otherwise.
struct AppIdentity {
  std::string name;     // shown: untitled windows, the About dialog, the tray
  std::string version;  // the About dialog
  std::string id;       // reverse-DNS id: per-application directories, the tray
  std::string program;  // the executable's and the icon theme's name
  // The desktop entry's id without ".desktop": notification servers group
  // and style the application's notifications by it.
  std::string desktop_entry;
  // Windows whose pages, when they are the application's own, get the
  // command bridge and the page facilities: these labels, and labels that
  // begin with one of the prefixes. Every other window's calls are refused.
  std::vector<std::string> bridge_labels;
  std::vector<std::string> bridge_label_prefixes;
  // The origins ("http://127.0.0.1:9222") the pages of every window may send
  // requests to, besides the application's own pages: no link, script,
  // redirect, frame, form or subresource of any page reaches another address.
  std::vector<std::string> page_origins;

  bool has_bridge(std::string_view label) const;
};

class Shell {
 public:
  virtual ~Shell() = default;
  explicit Shell(AppIdentity identity) : identity_(std::move(identity)) {}
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Call once, before run().
  void set_handlers(ShellHandlers handlers) { handlers_ = std::move(handlers); }
  const AppIdentity& identity() const { return identity_; }

  // Declares a window that is created (hidden or shown as declared) when the
  // loop becomes ready, before the setup handler runs.
  void declare_window(WindowOptions options) { declared_.push_back(std::move(options)); }

  // Runs the loop until exit; returns the process exit code.
  virtual int run() = 0;

  // --- any thread ---
  // Queues fn to run on the main thread. False when the loop has ended.
  virtual bool post(std::function<void()> fn) = 0;
  // Sends a named event with a JSON payload to every page the application
  // serves itself (never to other origins). A page hears events only once it
  // has signalled that it listens (the bridge's `ready`): until then, while it
  // has not loaded yet, while it loads and while it reloads, its events wait,
  // in order, and are delivered once when it is ready. A window that closes
  // first takes its waiting events with it. Failures are ignored.
  void emit(const std::string& event, const Json& payload);
  // The same, for the page of one window only.
  void emit_to(const std::string& label, const std::string& event, const Json& payload);
  // Shows a desktop notification with the application's name and icon.
  // Never waits and never fails: a desktop without a notification server
  // only gets a line in the log. Dropped once the loop has ended.
  void notify(Notification notification);
  // Asks the loop to end with the exit code: on the main thread, the exit
  // sequence runs once (ExitRequested; each window's CloseRequested and
  // Destroyed; Exit), then the loop ends. A later request changes nothing.
  void request_exit(int code);

  // --- main thread ---
  // Fails for an empty or taken label, and unless exactly one of app_page
  // and url is set.
  Status create_window(const WindowOptions& options);
  virtual bool has_window(const std::string& label) const = 0;
  // Labels of every open window, in creation order.
  virtual std::vector<std::string> window_labels() const = 0;
  // Shows the window, loading its page first if it waited to be needed.
  Status show_window(const std::string& label);
  virtual Status hide_window(const std::string& label) = 0;
  virtual Status focus_window(const std::string& label) = 0;
  virtual Status unminimize_window(const std::string& label) = 0;
  virtual Status close_window(const std::string& label) = 0;
  virtual bool window_is_focused(const std::string& label) const = 0;
  virtual bool window_is_visible(const std::string& label) const = 0;
  // Loads the window's current address again. Unlike a script that reloads
  // the page, this also brings back a page whose web process has ended.
  virtual Status reload_window(const std::string& label) = 0;
  // Shows `html` in the window in place of the page at `address`, which
  // stays the window's address: a reload asks for `address` again. The
  // html is the application's own but runs as a page of `address`'s origin,
  // so it gets no bridge and no events; it must make no requests.
  Status show_page_in_place(const std::string& label, const std::string& html, const std::string& address);
  // Loads `address` in the window as a link would, past the same rules.
  Status load_address(const std::string& label, const std::string& address);
  // Runs a script in the window's top frame.
  virtual Status eval_script(const std::string& label, const std::string& script) = 0;
  // The window (or tab) that currently has the keyboard focus, if any.
  virtual std::optional<std::string> key_window() const = 0;
  // Moves `label` into the tab group of `key_label`, in front.
  virtual Status attach_as_tab(const std::string& label, const std::string& key_label) = 0;

  // Gives pages of each of `hosts` (any port, path "/") the cookie
  // `name`=`value`, replacing one of that name: HttpOnly, so no page script
  // reads it; SameSite=Strict, so no other site's page sends it; and with no
  // expiry, so it lives in memory only and is never written to disk. `done`
  // runs on the main thread once every cookie is in place, or with why not.
  // Only letters, digits, '-', '_' and '.' pass in a name, value or host.
  void set_dashboard_cookie(const std::string& name, const std::string& value,
                            const std::vector<std::string>& hosts, std::function<void(Status)> done);
  // Removes every service worker registration and every Cache Storage entry
  // the web pages left, then runs `done` on the main thread (also when the
  // store could not be emptied, which is logged). Main thread.
  void forget_service_workers(std::function<void()> done) { forget_service_workers_impl(std::move(done)); }

  // The menu bar of every tabbed (dashboard) window.
  virtual Status set_app_menu(const std::vector<MenuItem>& submenus) = 0;
  // The menu bar of one window without tabs (the setup window), now or once
  // it is created; its items reach the app_menu handler too.
  virtual Status set_window_menu(const std::string& label, const std::vector<MenuItem>& submenus) = 0;
  // Creates the tray icon with the application's icon. Fails when the bundle
  // has no icon.
  virtual Status create_tray(const std::string& id, const std::vector<MenuItem>& menu) = 0;
  virtual Status set_tray_menu(const std::string& id, const std::vector<MenuItem>& menu) = 0;
  virtual Status set_tray_tooltip(const std::string& id, const std::string& tooltip) = 0;
  virtual bool has_tray(const std::string& id) const = 0;
  // Whether the desktop shows tray icons at all, as last heard from the
  // session bus (watched while the loop runs).
  virtual TrayHost tray_host() const = 0;

  // Opens an address with the desktop's default handler; argument list only.
  // Only web, mail and telephone addresses pass (is_openable_address).
  Status open_external(const std::string& address);
  // Opens one local file the application wrote (a log) with the desktop's
  // default viewer. Only an absolute path naming a regular file (not a link)
  // is opened; product code decides which files may be.
  Status open_local_file(const std::filesystem::path& path);
  // Opens a folder of the application's in the desktop's file manager: an
  // absolute path naming a directory (not a link). An error when the desktop
  // has none that shows folders.
  Status open_local_folder(const std::filesystem::path& path);
  // A window of the application's own showing `text` as it stands, to read
  // and copy from (a log, where the desktop has no viewer for it). One at a
  // time: a second replaces the first.
  Status show_text_window(const std::string& title, const std::string& text);

  // The page zoom of one window (1.0 is the page's own size).
  virtual Status set_zoom(const std::string& label, double level) = 0;
  // Whether a context menu may offer "Open Link in New Tab" for a link to
  // `url` in a tabbed window: only for an address of page_origins (the
  // dashboard's), never the application's own pages or another site. The
  // tab itself comes through new_window_request.
  bool link_opens_as_tab(std::string_view url) const;
  // Asks the user for a file or a folder, over the window `label` (any
  // window, or none). Waits for the answer while the loop runs on; nothing
  // when cancelled, when another chooser or question is open, or while the
  // application exits. Main thread.
  std::optional<std::filesystem::path> choose_path(const std::string& label, const PathChoice& choice);
  // Asks the user a yes-or-no question (see Confirmation) the same way; true
  // only when the user chose to go ahead. Main thread.
  bool confirm(const std::string& label, const Confirmation& question);

  // A window of `process_group` will be created soon: a backend that can
  // start its page process ahead of the page does so now, so that the page's
  // own load is the only work left then. Main thread.
  virtual void warm_up(const std::string& process_group) = 0;

  // Replaces this process with a fresh start of the same program, run alone:
  // the arguments of this launch (a deep link carrying a token, a desktop
  // action) were acted on already and are never replayed. The exit sequence
  // runs first, so that the product stops what the new process starts again
  // (the dashboard server on its port). Nothing happens while an exit runs.
  void restart();

  // Whether a navigation that a page's web view is about to start in window
  // `label` may go on. Main thread, before the request is sent. An address
  // outside page_origins is always refused; the navigation handler hears of
  // it only when a person clicked a link to it, and a script's attempt is
  // dropped with a line in the log. Everything else is the handler's to
  // decide.
  NavigationResponse decide_navigation(const std::string& label, const std::string& url, NavigationCause cause);

  // --- the lock (main thread) ---
  // Every window shows the application's page `app_page` (with the bridge)
  // in place of its own, which is hidden, not covered, and keeps its state;
  // window titles become `title`. The shell's own dialogs (print, find,
  // choosers, questions) are closed as cancelled, and none opens while
  // locked. Windows created while locked are locked too. A notification
  // shown while locked says only that a message waits: the message itself
  // is shown once unlocked.
  void lock_windows(const std::string& app_page, const std::string& title);
  // Every window shows its own page again, as it was.
  void unlock_windows();
  bool locked() const { return locked_; }
  // The label prefix of the lock's pages, one per top-level window; they
  // are not among window_labels().
  static constexpr const char* kLockPagePrefix = "lock-";

  // An exit or restart has begun: the product's windows are closing and no
  // window, navigation or hand-over starts anything new.
  bool exiting() const { return exiting_; }
  // Why the start failed, when run() returned 1 because the setup handler
  // failed; empty otherwise. The caller tells the user.
  const std::string& start_error() const { return start_error_; }

 protected:
  // The start of the loop, the same for every backend, on the main thread:
  // creates the declared windows, runs the setup handler, then delivers
  // Ready. A setup handler that fails or throws delivers Exit, keeps its text
  // as start_error() and ends the loop with exit code 1. False when the loop
  // is ending instead of running on.
  bool start_sequence();

  // The exit sequence on the main thread, then the loop's end with `code`.
  // Signals and the toolkit's own quit take this path too.
  void begin_exit(int code);

  // Answers a call from a page: refused unless the page is the application's
  // own in a window that has the bridge; then a page facility or a native command.
  // Always an answer, exceptions included. Main thread.
  void answer_page_call(const PageCall& call, const CommandReply& reply);

  // --- toolkit hooks ---
  // Creates the window without loading anything; the shell then asks for
  // the load with load_page_impl, now or once the page is needed.
  virtual Status create_window_impl(const WindowOptions& options) = 0;
  // Starts loading the window's page (its app page or address).
  virtual void load_page_impl(const std::string& label) = 0;
  // Shows `html` under `address` (show_page_in_place), and loads `address`
  // itself (load_address); both already checked.
  virtual Status show_in_place_impl(const std::string& label, const std::string& html, const std::string& address) = 0;
  virtual Status load_address_impl(const std::string& label, const std::string& address) = 0;
  virtual Status show_window_impl(const std::string& label) = 0;
  virtual Status open_external_impl(const std::string& address) = 0;
  // Hands the notification to the desktop. Main thread; must not wait.
  virtual void notify_impl(Notification notification) = 0;
  virtual Status open_local_file_impl(const std::filesystem::path& path) = 0;
  virtual Status open_local_folder_impl(const std::filesystem::path& path) = 0;
  virtual Status show_text_window_impl(const std::string& title, const std::string& text) = 0;
  // Plants the session cookie (already checked) for every host, then calls
  // `done` on the main thread, once.
  virtual void set_cookie_impl(const std::string& name, const std::string& value,
                               const std::vector<std::string>& hosts, std::function<void(Status)> done) = 0;
  virtual void forget_service_workers_impl(std::function<void()> done) = 0;
  // The folder chooser over the window `label`; nothing when cancelled.
  virtual std::optional<std::string> choose_folder_impl(const std::string& label, const std::string& title) = 0;
  // The file or folder chooser, and the yes-or-no question, over `label`.
  virtual std::optional<std::filesystem::path> choose_path_impl(const std::string& label,
                                                               const PathChoice& choice) = 0;
  virtual bool confirm_impl(const std::string& label, const Confirmation& question) = 0;
  // The lock's pages in place of every window's own, and back (see
  // lock_windows); the shell's dialogs are closed by lock_impl.
  virtual void lock_impl(const std::string& app_page, const std::string& title) = 0;
  virtual void unlock_impl() = 0;
  // Hands one event to the page of `label` now. Called from any thread, in
  // delivery order, while the event queue's lock is held: it must not call
  // back into the Shell.
  virtual void emit_impl(const std::string& label, const std::string& event, const Json& payload) = 0;
  // The exit has begun; before the product hears of it (a dialog that is
  // open is dismissed, windows leave the screen).
  virtual void exit_begins_impl() = 0;
  // Ends the loop: run() returns `code` once the current callback is over.
  // Work still queued never runs.
  virtual void end_loop_impl(int code) = 0;
  // After the exit sequence: starts the program again with exactly these
  // arguments (argv[1..]). A backend that cannot ends the loop instead.
  virtual void restart_impl(const std::vector<std::string>& arguments) = 0;

  // --- page life cycle, reported by the backend (main thread) ---
  // A load (or reload) of `address` began in the window: the page that
  // listened is gone, and the next one has not said it listens yet.
  void page_loading(const std::string& label, std::string_view address);
  // The window's page has registered its listeners: what waited is
  // delivered, then later events go straight to it.
  void page_ready(const std::string& label);
  // The window is gone; what waited for it is dropped.
  void page_closed(const std::string& label);

  // --- downloads, reported by the backend (main thread) ---
  // A download a page started is complete at `file`: the user is told, and
  // may open it or see it in its folder.
  void download_saved(const std::filesystem::path& file);
  // A download of `name` ended without a file; `why` in plain words.
  void download_failed(const std::string& name, const std::string& why);
  // Shows the folder holding `file` (an absolute path the backend saved),
  // with the file selected where the file manager can.
  virtual Status show_in_folder_impl(const std::filesystem::path& file) = 0;

  ShellHandlers handlers_;

 private:
  Result<Json> call_facility(const PageCall& call);
  // ExitRequested, the windows' close events, Exit: once. False when an exit
  // had begun already.
  bool exit_sequence();

  struct PageEvents {
    bool app_page = false;
    bool ready = false;
    // Created with load_when_needed and not loaded yet.
    bool deferred = false;
    std::vector<std::pair<std::string, Json>> waiting;
  };
  void route_event(const std::string& label, PageEvents& page, const std::string& event, const Json& payload);
  // Clears the window's deferral; true when its page must be loaded now.
  bool take_deferred_load(const std::string& label);

  const AppIdentity identity_;
  std::vector<WindowOptions> declared_;
  std::atomic<bool> exiting_{false};
  std::string start_error_;
  bool locked_ = false;
  // What was to be shown while locked, shown at the unlock. Main thread.
  std::vector<Notification> held_notifications_;
  std::mutex events_mu_;  // guards pages_; held while events are handed on
  std::map<std::string, PageEvents> pages_;
};

}  // namespace merivane
