#pragma once
// Internals of the GTK shell, shared by its .cpp files only. Toolkit types
// live here and never in a header that product code includes.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/desktop_notifications.h"
#include "platform/gtk/glib_handles.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/process.h"

namespace merivane::gtk {

struct TopLevel;
class SandboxProbe;
// Browsing in dashboard windows (gtk_browsing.cpp): a window's find bar, and
// what the shell keeps for printing and spell checking. Made on first use.
struct FindBar;
struct FindBarDeleter {
  void operator()(FindBar* bar) const;
};
struct Browsing;
struct BrowsingDeleter {
  void operator()(Browsing* browsing) const;
};

// One web view, known to the product by its label. A tabbed view is a page of
// its top-level's notebook; any other view fills its top-level alone.
struct View {
  std::string label;
  WindowOptions options;
  ObjectRef<WebKitWebView> web;
  ObjectRef<WebKitUserContentManager> ucm;
  TopLevel* top = nullptr;
  GtkWidget* tab_title = nullptr;  // the tab's label, for tabbed views
  // A page to show in place of `in_place_address` at the next load
  // (show_page_in_place before the page filter was ready).
  std::string in_place_html;
  std::string in_place_address;
  // The address of the page this view is being given in place, until that
  // load commits: the view's own loading, not a navigation of its page.
  std::string in_place_loading;
  // The page last asked for is such a stand-in (for the benchmark's lines).
  bool stand_in_loading = false;
  bool find_watched = false;  // its find controller's results reach the find bar
  // Where the link a person last pressed pointed at the press ("" when the
  // press was on no link), as link_press.js saw it.
  std::string pressed_link;
  // A download may start only within a while of a person's press or
  // activating key on the page, one download for each.
  std::chrono::steady_clock::time_point pressed_at{};
  bool press_unused = false;
  // The tab's own search while another tab is in front: the find bar
  // belongs to the tab it searches.
  std::string find_text;
  bool find_open = false;
  // Declared last: our handlers come off before the references go.
  std::vector<SignalConnection> signals;
};

// A GTK top-level window holding one view, or a notebook of dashboard views.
struct TopLevel {
  GtkWindow* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  GtkAccelGroup* accel = nullptr;
  GtkNotebook* notebook = nullptr;  // tabbed top-levels only
  View* single = nullptr;           // the view of a top-level without tabs
  SourceId pending_show;            // idle source that shows a new tabbed window
  bool fullscreen = false;
  // The size and state the user left the window in (gtk_window_state.cpp):
  // the size while neither maximised nor full screen, and a report of them
  // that waits for a resize to settle.
  int normal_width = 0;
  int normal_height = 0;
  bool maximized = false;
  // The size a window of its own was last given for the screen its page
  // shows (WindowOptions::screen_sizes); a resize by the user stays until
  // the page moves to a screen of another size.
  std::pair<int, int> screen_size{};
  SourceId geometry_report;
  // Dashboard windows: the find bar once asked for, and the menu bar's
  // Back and Forward items, enabled only when there is somewhere to go.
  std::unique_ptr<FindBar, FindBarDeleter> find_bar;
  GtkWidget* back_item = nullptr;
  GtkWidget* forward_item = nullptr;
  // While locked: the lock's page, shown in place of the window's own
  // (the notebook or the single view), which is hidden meanwhile.
  View* lock_view = nullptr;
  // On the window and its notebook; they come off before the window is
  // destroyed, so that its destruction reaches no product code.
  std::vector<SignalConnection> signals;
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(GtkShellOptions options);
  ~GtkShell() override;

  // Prepares the web context. Called once by make_gtk_shell.
  Status init();

  // --- Shell ---
  int run() override;
  bool post(std::function<void()> fn) override;
  bool has_window(const std::string& label) const override;
  std::vector<std::string> window_labels() const override;
  Status hide_window(const std::string& label) override;
  Status focus_window(const std::string& label) override;
  Status unminimize_window(const std::string& label) override;
  Status close_window(const std::string& label) override;
  bool window_is_focused(const std::string& label) const override;
  bool window_is_visible(const std::string& label) const override;
  Status reload_window(const std::string& label) override;
  Status eval_script(const std::string& label, const std::string& script) override;
  std::optional<std::string> key_window() const override;
  Status attach_as_tab(const std::string& label, const std::string& key_label) override;
  Status set_app_menu(const std::vector<MenuItem>& submenus) override;
  Status set_window_menu(const std::string& label, const std::vector<MenuItem>& submenus) override;
  Status create_tray(const std::string& id, const std::vector<MenuItem>& menu) override;
  Status set_tray_menu(const std::string& id, const std::vector<MenuItem>& menu) override;
  Status set_tray_tooltip(const std::string& id, const std::string& tooltip) override;
  bool has_tray(const std::string& id) const override;
  TrayHost tray_host() const override { return tray_host_; }
  void warm_up(const std::string& process_group) override;
  // The view of the warmed-up process group has committed its first page.
  void retire_spare(const View* view);
  Status set_zoom(const std::string& label, double level) override;

  // --- for the shell's own callbacks (main thread) ---
  // The page life cycle, as the web views report it.
  void on_page_loading(View* view, const std::string& uri) { page_loading(view->label, uri); }
  // Whether a navigation in `view` may go on (the shared rule, then the
  // product decides).
  bool navigation_allowed(View* view, const std::string& uri, NavigationCause cause);
  const ShellHandlers& handlers() const { return handlers_; }
  View* find(const std::string& label) const;
  View* find(WebKitWebView* web) const;
  // The view shown in front in a top-level (its current tab).
  View* current_view(TopLevel* top) const;
  // A close request for one view, as the close button or the menu makes it.
  void request_close(View* view);
  // The top-level's close button: each of its views in turn.
  void request_close_top(TopLevel* top);
  // Shows a top-level in front and makes it the one key_window() falls back to.
  void present(TopLevel* top);
  void on_focus_change(TopLevel* top, bool focused);
  void on_tab_switched(TopLevel* top, View* view);
  void on_view_title(View* view);
  // The window is titled for the page in front.
  void update_window_title(TopLevel* top);
  // A key pressed in the window, before its menu shortcuts: true when it
  // switched tabs.
  bool on_window_key(TopLevel* top, GdkEventKey* event);
  // Brings the tab at `page` to the front with the focus in its page.
  void show_tab(TopLevel* top, int page);
  // An editing item (cut, copy, paste, select_all, undo, redo) for the
  // window's focused text field; false when no field has the focus.
  bool edit_focused_field(TopLevel* top, const std::string& id);
  // SIGTERM, SIGINT and SIGHUP take the same orderly path as Quit.
  void quit_on_signal() { begin_exit(0); }

  // Bridge (gtk_bridge.cpp).
  void on_bridge_message(View* view, JSCValue* value, WebKitScriptMessageReply* reply);


  // The filter that stops pages' requests to other origins
  // (gtk_page_filter.cpp): compiled once at start; no page loads before it
  // is in place.
  void compile_page_filter();
  void page_filter_settled(WebKitUserContentFilter* filter, const std::string& error);
  void add_page_filter(WebKitUserContentManager* ucm);

  // Window size and state (gtk_window_state.cpp): opened as saved, within
  // the screen, and reported to the product when the user changes them.
  void open_with_geometry(TopLevel* top, const WindowOptions& options);
  void report_geometry_soon(TopLevel* top);
  void report_geometry(TopLevel* top);
  void flush_geometry_reports();

  // Dark mode from the desktop's settings portal (gtk_appearance.cpp).
  void follow_desktop_color_scheme();
  void stop_following_color_scheme();

  // Downloads (gtk_downloads.cpp): saved into the Downloads folder, and
  // told of in a notification.
  void watch_downloads();
  void end_downloads();
  void report_download_saved(const std::filesystem::path& file);
  void report_download_failed(const std::string& name, const std::string& why);
  // Browsing in dashboard windows (gtk_browsing.cpp).
  // Connects a dashboard view's zoom, mouse, print and context-menu signals.
  void connect_browsing(View* view);
  // The standard items that act on the page in front (back, forward, find,
  // print, zoom); false for any other id.
  bool on_browsing_item(TopLevel* top, const std::string& id);
  void on_browsing_load(View* view, WebKitLoadEvent event);
  // A dashboard tab's background while it loads: the one its origin's pages
  // last had under this theme, else the theme's.
  void show_loading_background(View* view, const std::string& address);
  std::string page_background_key(View* view, const std::string& address);
  // What the page showed once loaded: its opaque background, or none.
  void remember_page_background(WebKitWebView* web, const std::string& key, const GdkRGBA* color);
  void on_browsing_tab_switched(TopLevel* top, View* view);
  void update_history_items(TopLevel* top);
  // The print dialog for the view's page (`operation`: the page's own
  // window.print(), else a new one). Never waits.
  void print_view(View* view, WebKitPrintOperation* operation);
  void open_find_bar(TopLevel* top);
  void find_step(TopLevel* top, bool forward);
  void search_find_text(TopLevel* top);
  void on_find_closed(TopLevel* top);
  // Closes the window's find bar and empties it (the lock).
  void forget_find_bar(TopLevel* top);
  void ask_zoom(View* view, ZoomStep step);
  // The exit has begun: an open print dialog goes.
  void end_browsing();
  Browsing& browsing();

  // Menus (gtk_menus.cpp).
  void install_menubar(TopLevel* top);
  void on_standard_item(TopLevel* top, const std::string& id);

  static GtkShell* instance;  // the one shell of the process (signal handlers)

 protected:
  void emit_impl(const std::string& label, const std::string& event, const Json& payload) override;
  Status create_window_impl(const WindowOptions& options) override;
  void load_page_impl(const std::string& label) override;
  Status show_in_place_impl(const std::string& label, const std::string& html, const std::string& address) override;
  Status load_address_impl(const std::string& label, const std::string& address) override;
  Status show_window_impl(const std::string& label) override;
  Status open_external_impl(const std::string& address) override;
  Status open_local_file_impl(const std::filesystem::path& path) override;
  Status open_local_folder_impl(const std::filesystem::path& path) override;
  Status show_text_window_impl(const std::string& title, const std::string& text) override;
  void notify_impl(Notification notification) override;
  std::optional<std::string> choose_folder_impl(const std::string& label, const std::string& title) override;
  Status show_in_folder_impl(const std::filesystem::path& file) override;
  std::optional<std::filesystem::path> choose_path_impl(const std::string& label, const PathChoice& choice) override;
  bool confirm_impl(const std::string& label, const Confirmation& question) override;
  // gtk_cookies.cpp
  void set_cookie_impl(const std::string& name, const std::string& value, const std::vector<std::string>& hosts,
                       std::function<void(Status)> done) override;
  void forget_service_workers_impl(std::function<void()> done) override;
  void exit_begins_impl() override;
  // gtk_lock.cpp
  void lock_impl(const std::string& app_page, const std::string& title) override;
  void unlock_impl() override;
  void end_loop_impl(int code) override;
  void restart_impl(const std::vector<std::string>& arguments) override;

 private:
  Status create_view(const WindowOptions& options, View*& out);
#if defined(MERIVANE_START_MARKS)
  void mark_first_draw(View* view);
#endif
  void start_load(View* view);
  // The bundle's icons as every window's default.
  void read_window_icons();
  // Waits for the probe, then turns the sandbox on when it may be.
  void enable_sandbox(SandboxProbe& probe);
  void end_page_filter();
  // A content manager with the bridge's scripts; nothing when they are
  // missing from the build.
  ObjectRef<WebKitUserContentManager> new_content_manager();
  // A web view of this shell's context; a related view shares that view's
  // web process.
  ObjectRef<WebKitWebView> new_web_view(WebKitUserContentManager* ucm, WebKitWebView* related);
  TopLevel* new_top_level(bool tabbed, const WindowOptions& options);
  void put_in_notebook(TopLevel* top, View* view);
  void destroy_view(View* view);
  void destroy_top_level(TopLevel* top);
  // The lock's page in one top-level window, and back (gtk_lock.cpp).
  void lock_top(TopLevel* top);
  void unlock_top(TopLevel* top);
  // The title a window shows: its own, or the lock's while locked.
  void set_top_title(TopLevel* top, const std::string& own);
  void size_for_page(TopLevel* top, const WindowOptions& options, std::string_view page_title);
  // GTK's file chooser dialog, run to its answer (a folder, or a file the
  // filter lets through): the path chosen, or nothing when cancelled.
  std::optional<std::string> run_chooser_dialog(GtkWindow* parent, const std::string& title, bool folder,
                                                const std::string& accept, const std::string& start,
                                                GtkFileFilter* filter);
  // The shell's dialogs and the find bar close as cancelled.
  void close_dialogs();
  void start();
  void teardown();
  void remember_exe();

  GtkShellOptions options_;
  std::string program_name_;  // argv[0]
  std::filesystem::path exe_path_;
  ObjectRef<WebKitWebContext> context_;
  ObjectRef<WebKitSettings> settings_;  // shared by every view
  // A view whose web process is already running, in no window; the next
  // window of its process group is made related to it, in that process, and
  // the spare goes once that window's first page has committed (until then
  // it holds the process). Its own blank page stays out of the window's
  // history.
  struct Spare {
    std::string group;
    ObjectRef<WebKitWebView> web;
    ObjectRef<WebKitUserContentManager> ucm;
    bool lent = false;
  };
  // One for each group warmed up: the setup window's and the dashboard's
  // when a package refresh shows the one before the other.
  std::vector<Spare> spares_;

  // The page filter: its store, the compiled filter once it is there, and
  // the windows whose first load waits for it.
  ObjectRef<WebKitUserContentFilterStore> filter_store_;
  ObjectRef<GCancellable> filter_cancel_;
  WebKitUserContentFilter* page_filter_ = nullptr;
  bool page_filter_settled_ = false;
  std::vector<std::string> loads_waiting_for_filter_;
  std::filesystem::path filter_temp_dir_;  // removed at the end
  SourceId filter_deadline_;

  SignalConnection download_started_;  // on the web context

  std::vector<std::unique_ptr<View>> views_;       // creation order
  // The lock's pages, one per top-level while locked; not among views_, so
  // that no window operation or label list of the product's meets them.
  std::vector<std::unique_ptr<View>> lock_views_;
  std::string lock_page_;
  std::string lock_title_;
  int lock_serial_ = 0;
  std::vector<std::unique_ptr<TopLevel>> tops_;
  TopLevel* last_active_ = nullptr;

  std::vector<MenuItem> app_menu_;
  // The menu bars of windows without tabs, by label.
  std::map<std::string, std::vector<MenuItem>> window_menus_;
  // Who shows tray icons, as the session bus last said (gtk_menus.cpp).
  void watch_tray_host();
  guint tray_host_watch_ = 0;
  TrayHost tray_host_ = TrayHost::Unknown;
  struct Tray {
    ObjectRef<AppIndicator> indicator;
    GtkWidget* menu = nullptr;
  };
  std::vector<std::pair<std::string, Tray>> trays_;
  std::unique_ptr<Browsing, BrowsingDeleter> browsing_;
  GtkWidget* text_window_ = nullptr;  // show_text_window's, while it is open
  GtkWidget* open_dialog_ = nullptr;  // the folder chooser or a question while it runs
  GtkNativeDialog* open_native_ = nullptr;  // the file chooser while it runs
  // The session bus's notification server, reached on the first notification.
  std::unique_ptr<DesktopNotifications> notifications_;

  std::atomic<bool> loop_ended_{false};
  // Shared with every posted closure, which outlives the shell in the
  // context's queue.
  std::shared_ptr<std::atomic<bool>> loop_over_ = std::make_shared<std::atomic<bool>>(false);
  bool running_ = false;
  int exit_code_ = 0;
  SourceId instance_watch_;
  // The desktop's permission to raise a window, from this launch or the
  // last second launch; the next window presented uses it while it is fresh.
  void keep_activation_token(const std::string& token);
  // Hands the kept token, while fresh, to the window about to be shown.
  void use_activation_token(TopLevel* top);
  std::string activation_token_;
  gint64 activation_token_until_ = 0;
  std::vector<SourceId> signal_sources_;
  std::thread::id main_thread_;
};

// Whether bubblewrap can make the namespaces of WebKit's web-process
// sandbox, asked of a child started at once and answered later, so that the
// toolkit starts meanwhile without a thread of ours.
class SandboxProbe {
 public:
  SandboxProbe();
  // A probe still running is ended with it.
  ~SandboxProbe();
  SandboxProbe(const SandboxProbe&) = delete;
  SandboxProbe& operator=(const SandboxProbe&) = delete;
  // Empty when the sandbox may be used; why not otherwise. Waits for the
  // child until 3 s after it started at most. The same answer every time.
  const std::string& unavailable_reason();

 private:
  Result<Child> child_;
  std::chrono::steady_clock::time_point deadline_;
  std::optional<std::string> reason_;
};

// The app scheme's request handler.
void serve_app_scheme(WebKitURISchemeRequest* request, gpointer);

}  // namespace merivane::gtk
