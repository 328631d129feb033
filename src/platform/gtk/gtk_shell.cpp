#include "platform/gtk/gtk_shell.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include <glib-unix.h>
#include <unistd.h>

#include "platform/gtk/bridge_text.h"
#include "platform/gtk/gtk_scripts.h"
#include "platform/gtk/gtk_shell_impl.h"
#include "platform/permissions.h"
#include "platform/process.h"
#include "shell/app_paths.h"
#include "shell/bundle_config.h"
#include "util/log.h"

namespace merivane {

namespace gtk {

GtkShell* GtkShell::instance = nullptr;

namespace {

// Milliseconds since this process was started by exec, from the kernel's
// record of the start time (10 ms resolution), for the start-up benchmark.
long long ms_since_exec() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; fields are counted after its ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 22) {
      start_ticks = std::stoull(field);
      break;
    }
  }
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  long ticks = sysconf(_SC_CLK_TCK);
  long long now_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  return now_ms - static_cast<long long>(start_ticks * 1000 / static_cast<unsigned long long>(ticks));
}

bool bench_marks_wanted() {
  static const bool wanted = [] {
    const char* v = std::getenv("MERIVANE_BENCH_MARK");
    return v && std::string(v) == "1";
  }();
  return wanted;
}

// --- signal trampolines: user data is the View or TopLevel they belong to ---

void on_load_changed(WebKitWebView* web, WebKitLoadEvent event, gpointer data) {
  auto* view = static_cast<View*>(data);
  GtkShell& shell = *GtkShell::instance;
  const char* uri = webkit_web_view_get_uri(web);
  std::string url = uri ? uri : "";
  // The page that listened is gone from here on, until the new one says it
  // listens again.
  if (event == WEBKIT_LOAD_STARTED) shell.on_page_loading(view, url);
  if (event == WEBKIT_LOAD_FINISHED && bench_marks_wanted())
    shell_diag("page load finished: " + view->label + " " + std::to_string(ms_since_exec()));
  if (!shell.handlers().page_load) return;
  if (event == WEBKIT_LOAD_STARTED)
    shell.handlers().page_load(view->label, url, PageLoadPhase::Started);
  else if (event == WEBKIT_LOAD_FINISHED)
    shell.handlers().page_load(view->label, url, PageLoadPhase::Finished);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* view = static_cast<View*>(data);
  // A navigation we refused or replaced is not a failure worth a line.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
    return FALSE;
  shell_diag("page failed to load in " + view->label + ": " + (uri ? uri : "") + ": " +
             (error ? error->message : "unknown error"));
  return FALSE;
}

void on_title_changed(GObject*, GParamSpec*, gpointer data) { GtkShell::instance->on_view_title(static_cast<View*>(data)); }

void report_new_window(View* view, WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string url = uri ? uri : "";
  std::string label = view->label;
  GtkShell& shell = *GtkShell::instance;
  // The product decides what happens instead; it may create windows, which
  // must not happen inside WebKit's own signal.
  if (shell.handlers().new_window_request)
    shell.post([label, url] {
      if (GtkShell::instance && GtkShell::instance->handlers().new_window_request)
        GtkShell::instance->handlers().new_window_request(label, url);
    });
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  report_new_window(static_cast<View*>(data), action);
  return nullptr;  // the request itself is always refused
}

// Schemes the web view shows itself. A navigation to any other (mailto:,
// tel:, a handler of some program) can only be handed to the desktop.
bool web_view_shows(std::string_view uri) {
  for (std::string_view scheme : {"http:", "https:", "about:", "data:", "blob:", "file:"})
    if (uri.starts_with(scheme)) return true;
  return uri.starts_with(std::string(kAppScheme) + ":");
}

std::string request_uri(WebKitURIRequest* request) {
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* view = static_cast<View*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    report_new_window(view, webkit_navigation_policy_decision_get_navigation_action(nav));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  std::string uri;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // WebKit asks here for frames too and does not say which frame navigates,
    // so only what cannot be a frame's own loading is decided now: what the
    // user started (a link, a form) and addresses no web view can show. A
    // top-frame navigation by script or redirect is decided at its response.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    uri = request_uri(webkit_navigation_action_get_request(action));
    WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
    bool by_user = kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED || kind == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED ||
                   kind == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED;
    if (!by_user && web_view_shows(uri)) return FALSE;
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    uri = request_uri(webkit_response_policy_decision_get_request(response));
  } else {
    return FALSE;
  }
  if (GtkShell::instance->navigation_allowed(view, uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_web_close(WebKitWebView*, gpointer data) {
  // window.close() from the page asks like the close button does.
  auto* view = static_cast<View*>(data);
  std::string label = view->label;
  GtkShell::instance->post([label] {
    if (View* v = GtkShell::instance->find(label)) GtkShell::instance->request_close(v);
  });
}

void on_web_process_terminated(WebKitWebView* web, WebKitWebProcessTerminationReason reason, gpointer data) {
  // Whatever the reason, nothing listens in this view until it loads again.
  const char* uri = webkit_web_view_get_uri(web);
  GtkShell::instance->on_page_loading(static_cast<View*>(data), uri ? uri : "");
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  shell_diag("the web process of " + static_cast<View*>(data)->label +
             (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? " exceeded its memory limit" : " crashed"));
}

gboolean on_bridge_signal(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                          gpointer data) {
  GtkShell::instance->on_bridge_message(static_cast<View*>(data), value, reply);
  return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  GtkShell::instance->request_close_top(static_cast<TopLevel*>(data));
  return TRUE;  // the shell destroys what was allowed to close
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  GtkShell::instance->on_focus_change(static_cast<TopLevel*>(data), true);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  GtkShell::instance->on_focus_change(static_cast<TopLevel*>(data), false);
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<TopLevel*>(data)->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

void on_switch_page(GtkNotebook*, GtkWidget* page, guint, gpointer data) {
  auto* top = static_cast<TopLevel*>(data);
  if (WEBKIT_IS_WEB_VIEW(page))
    GtkShell::instance->on_tab_switched(top, GtkShell::instance->find(WEBKIT_WEB_VIEW(page)));
}

void on_tab_close_clicked(GtkButton*, gpointer data) {
  // The view may go away inside the handler; act on its label afterwards.
  std::string label = static_cast<View*>(data)->label;
  if (View* v = GtkShell::instance->find(label)) GtkShell::instance->request_close(v);
}

gboolean on_unix_signal(gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  // Termination by the system takes the same orderly path as Quit.
  shell->begin_exit(0);
  return G_SOURCE_CONTINUE;
}

gboolean show_pending_top(gpointer data) {
  auto* top = static_cast<TopLevel*>(data);
  top->pending_show = 0;
  GtkShell::instance->present(top);
  return G_SOURCE_REMOVE;
}

}  // namespace

GtkShell::GtkShell(GtkShellOptions options) : options_(std::move(options)) {
  instance = this;
  // Only the program's name is kept: a restart runs the program alone.
  if (options_.argc && options_.argv && *options_.argc > 0) program_name_ = (*options_.argv)[0];
  remember_exe();
}

GtkShell::~GtkShell() {
  teardown();
  if (instance == this) instance = nullptr;
}

void GtkShell::remember_exe() {
  // The path as it is now: after an update has replaced the installation,
  // /proc/self/exe still names the old, deleted file, while this path names
  // the new program.
  std::error_code ec;
  exe_path_ = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) exe_path_.clear();
}

Status GtkShell::init() {
  if (!gtk_init_check(options_.argc, options_.argv))
    return fail("Could not open the display: no desktop session to show windows on");
  g_set_application_name(kProductName);
  // Every size the bundle has, so the desktop picks a sharp one.
  GList* icons = nullptr;
  for (int size : {32, 128, 256})
    if (auto icon = app_icon_path(size))
      if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(icon->c_str(), nullptr)) icons = g_list_append(icons, pixbuf);
  if (icons) {
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
  }

  // WebKit keeps its storage and caches under the application's own
  // directories rather than under a name taken from the executable.
  WebKitWebsiteDataManager* data = nullptr;
  auto data_base = user_data_base();
  if (data_base) {
    std::string data_dir = (*data_base / bundle_id() / "webkit").string();
    std::string cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / bundle_id() / "webkit").string();
    data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                           cache_dir.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  // One set of settings for every view.
  settings_ = webkit_settings_new();
  // Pages that do not name their encoding are read as UTF-8.
  webkit_settings_set_default_charset(settings_, "utf-8");
  webkit_settings_set_javascript_can_open_windows_automatically(settings_, FALSE);
  // The application's pages are documents and forms. Drawn without the
  // compositor, a page costs its document and little more; composited, each
  // one kept layer buffers of its own in the shared web process (about 55 MB
  // a dashboard tab, measured), which made every tab nearly as heavy as the
  // first.
  webkit_settings_set_hardware_acceleration_policy(settings_, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), serve_app_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Local: pages from the network cannot load or navigate to the app's pages.
  // Secure and CORS-enabled: the setup page is a secure context and may make
  // the cross-origin requests the dashboard server allows it.
  webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return {};
}

int GtkShell::run() {
  main_thread_ = std::this_thread::get_id();
  running_ = true;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal_sources_.push_back(g_unix_signal_add(sig, on_unix_signal, this));
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        static_cast<GtkShell*>(data)->start();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  gtk_main();
  loop_ended_ = true;
  teardown();
  return exit_code_;
}

void GtkShell::start() {
  if (auto st = start_sequence(); !st) return fatal(st.error().text);
  if (exiting_) return;
  if (handlers_.run_event) handlers_.run_event(RunEvent::Ready);
  // Launches handed over by later instances are acted on from now on; before
  // this they wait in the socket.
  if (options_.instance.valid())
    instance_watch_ = watch_instance_listener(options_.instance, [this](std::vector<std::string> args) {
      if (!exiting_ && handlers_.second_instance) handlers_.second_instance(args);
    });
}

void GtkShell::fatal(const std::string& text) {
  std::fprintf(stderr, "error while running the application: %s\n", text.c_str());
  std::fflush(stderr);
  exiting_ = true;
  exit_code_ = 1;
  gtk_main_quit();
}

bool GtkShell::post(std::function<void()> fn) {
  if (loop_ended_) return false;
  auto* box = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (const std::exception& e) {
          shell_diag(std::string("posted work failed: ") + e.what());
        }
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return true;
}

void GtkShell::emit_impl(const std::string& label, const std::string& event, const Json& payload) {
  auto deliver = [this, label, script = event_script(event, payload)] {
    View* view = find(label);
    if (!view) return;
    const char* uri = webkit_web_view_get_uri(view->web);
    // Events are for the application's own pages; the relay that receives
    // them exists only there, and other pages are not even asked.
    if (!uri || !is_app_uri(uri)) return;
    webkit_web_view_evaluate_javascript(view->web, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld,
                                        nullptr, nullptr, nullptr, nullptr);
  };
  // On the main thread (a page just said it is ready) the page gets it at
  // once, before anything can start to replace it.
  if (std::this_thread::get_id() == main_thread_)
    deliver();
  else
    post(std::move(deliver));
}

bool GtkShell::navigation_allowed(View* view, const std::string& uri) {
  if (exiting_ || !handlers_.navigation) return true;
  return handlers_.navigation(view->label, uri) == NavigationResponse::Follow;
}

void GtkShell::request_exit(int code) {
  post([this, code] { begin_exit(code); });
}

void GtkShell::begin_exit(int code) {
  if (exiting_) return;
  exiting_ = true;
  if (open_dialog_) gtk_dialog_response(GTK_DIALOG(open_dialog_), GTK_RESPONSE_CANCEL);
  if (handlers_.run_event) handlers_.run_event(RunEvent::ExitRequested);
  deliver_exit_events();
  if (handlers_.run_event) handlers_.run_event(RunEvent::Exit);
  exit_code_ = code;
  if (running_) gtk_main_quit();
}

void GtkShell::deliver_exit_events() {
  for (const auto& top : tops_) gtk_widget_hide(GTK_WIDGET(top->window));
  // The windows close with the application; the product hears of each one
  // (its routes stay as they are, because the exit was requested first).
  std::vector<std::string> labels = window_labels();
  if (!handlers_.window_event) return;
  for (const auto& label : labels) {
    (void)handlers_.window_event({label, WindowEventKind::CloseRequested});
    handlers_.window_event({label, WindowEventKind::Destroyed});
  }
}

void GtkShell::teardown() {
  for (guint id : signal_sources_) g_source_remove(id);
  signal_sources_.clear();
  if (instance_watch_) g_source_remove(instance_watch_);
  instance_watch_ = 0;
  options_.instance.close();
  // Our own signal handlers come off first, so that destroying the windows
  // reaches no product code and no half-destroyed view.
  for (const auto& view : views_) {
    g_signal_handlers_disconnect_by_data(view->web, view.get());
    g_signal_handlers_disconnect_by_data(view->ucm, view.get());
  }
  for (const auto& top : tops_) {
    for (gulong id : top->signal_ids) g_signal_handler_disconnect(top->window, id);
    top->signal_ids.clear();
    if (top->notebook) g_signal_handlers_disconnect_by_data(top->notebook, top.get());
    if (top->pending_show) g_source_remove(top->pending_show);
    top->pending_show = 0;
    gtk_widget_destroy(GTK_WIDGET(top->window));
  }
  for (const auto& view : views_) {
    g_object_unref(view->web);
    g_object_unref(view->ucm);
  }
  views_.clear();
  tops_.clear();
  last_active_ = nullptr;
  if (spare_) {
    gtk_widget_destroy(GTK_WIDGET(spare_->web));
    g_object_unref(spare_->web);
    g_object_unref(spare_->ucm);
    spare_.reset();
  }
  for (auto& [id, tray] : trays_) {
    if (tray.menu) gtk_widget_destroy(tray.menu);
    if (tray.indicator) g_object_unref(tray.indicator);
  }
  trays_.clear();
  // WebKit's own processes are told to finish their work and end.
  if (context_) g_object_unref(context_);
  context_ = nullptr;
  if (settings_) g_object_unref(settings_);
  settings_ = nullptr;
}

View* GtkShell::find(const std::string& label) const {
  for (const auto& v : views_)
    if (v->label == label) return v.get();
  return nullptr;
}

View* GtkShell::find(WebKitWebView* web) const {
  for (const auto& v : views_)
    if (v->web == web) return v.get();
  return nullptr;
}

View* GtkShell::current_view(TopLevel* top) const {
  if (!top) return nullptr;
  if (!top->notebook) return top->single;
  int page = gtk_notebook_get_current_page(top->notebook);
  if (page < 0) return nullptr;
  GtkWidget* child = gtk_notebook_get_nth_page(top->notebook, page);
  return child && WEBKIT_IS_WEB_VIEW(child) ? find(WEBKIT_WEB_VIEW(child)) : nullptr;
}

WebKitUserContentManager* GtkShell::new_content_manager() {
  std::string page(gtk_script("bridge_page.js"));
  std::string relay(gtk_script("bridge_relay.js"));
  if (page.empty() || relay.empty()) return nullptr;
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The bridge: the handler exists only in the bridge's own script world, and
  // the relay that uses it is injected there only for the top frame of the
  // application's pages. Neither the page's world nor any frame reaches it.
  std::string allow_pattern = app_origin() + "/*";
  const char* allow[] = {allow_pattern.c_str(), nullptr};
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kBridgeHandler, kBridgeWorld);
  WebKitUserScript* relay_script =
      webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, relay_script);
  webkit_user_script_unref(relay_script);
  WebKitUserScript* page_script = webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, page_script);
  webkit_user_script_unref(page_script);
  return ucm;
}

WebKitWebView* GtkShell::new_web_view(WebKitUserContentManager* ucm, WebKitWebView* related) {
  // Each view keeps a content manager of its own even when it shares a web
  // process: the bridge's replies are told apart by it.
  // The settings are given at construction: changed later, on a page whose
  // web process runs already, WebKit takes the process down.
  GObject* web = related ? static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                               "settings", settings_, "user-content-manager", ucm,
                                                               nullptr))
                         : static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings",
                                                               settings_, "user-content-manager", ucm, nullptr));
  g_object_ref_sink(web);
  return WEBKIT_WEB_VIEW(web);
}

void GtkShell::warm_up(const std::string& process_group) {
  if (process_group.empty() || spare_) return;
  for (const auto& v : views_)
    if (v->options.process_group == process_group) return;  // its process runs already
  WebKitUserContentManager* ucm = new_content_manager();
  if (!ucm) return;
  WebKitWebView* web = new_web_view(ucm, nullptr);
  // A script, unlike a page load, starts the web process without leaving an
  // entry in the view's history for Back to return to.
  webkit_web_view_evaluate_javascript(web, "0", -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  spare_ = Spare{process_group, web, ucm};
}

Status GtkShell::create_view(const WindowOptions& options, View*& out) {
  auto view = std::make_unique<View>();
  view->label = options.label;
  view->options = options;
  if (spare_ && !options.process_group.empty() && spare_->group == options.process_group) {
    view->web = spare_->web;
    view->ucm = spare_->ucm;
    spare_.reset();
  } else {
    view->ucm = new_content_manager();
    if (!view->ucm) return fail("the page bridge scripts are missing from this build");
    // The practice's windows and tabs are one site with one trust: one web
    // process serves them all. Other windows get a process of their own.
    WebKitWebView* related = nullptr;
    if (!options.process_group.empty())
      for (const auto& v : views_)
        if (v->options.process_group == options.process_group) {
          related = v->web;
          break;
        }
    view->web = new_web_view(view->ucm, related);
  }
  if (!options.init_script.empty()) {
    WebKitUserScript* init = webkit_user_script_new(options.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(view->ucm, init);
    webkit_user_script_unref(init);
  }

  if (options.min_width > 0 || options.min_height > 0)
    gtk_widget_set_size_request(GTK_WIDGET(view->web), options.min_width > 0 ? options.min_width : -1,
                                options.min_height > 0 ? options.min_height : -1);

  View* v = view.get();
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  g_signal_connect(view->ucm, signal.c_str(), G_CALLBACK(on_bridge_signal), v);
  g_signal_connect(view->web, "load-changed", G_CALLBACK(on_load_changed), v);
  g_signal_connect(view->web, "load-failed", G_CALLBACK(on_load_failed), v);
  g_signal_connect(view->web, "notify::title", G_CALLBACK(on_title_changed), v);
  g_signal_connect(view->web, "create", G_CALLBACK(on_create), v);
  g_signal_connect(view->web, "decide-policy", G_CALLBACK(on_decide_policy), v);
  g_signal_connect(view->web, "close", G_CALLBACK(on_web_close), v);
  g_signal_connect(view->web, "web-process-terminated", G_CALLBACK(on_web_process_terminated), v);

  views_.push_back(std::move(view));
  out = v;
  return {};
}

TopLevel* GtkShell::new_top_level(bool tabbed, const WindowOptions& options) {
  auto top = std::make_unique<TopLevel>();
  TopLevel* t = top.get();
  t->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(t->window, options.title.empty() ? kProductName : options.title.c_str());
  gtk_window_set_default_size(t->window, options.width > 0 ? options.width : 800,
                              options.height > 0 ? options.height : 600);
  t->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(t->window), t->box);
  if (tabbed) {
    t->accel = gtk_accel_group_new();
    gtk_window_add_accel_group(t->window, t->accel);
    g_object_unref(t->accel);  // the window keeps it
    t->notebook = GTK_NOTEBOOK(gtk_notebook_new());
    gtk_notebook_set_scrollable(t->notebook, TRUE);
    gtk_notebook_set_show_border(t->notebook, FALSE);
    gtk_box_pack_end(GTK_BOX(t->box), GTK_WIDGET(t->notebook), TRUE, TRUE, 0);
    g_signal_connect(t->notebook, "switch-page", G_CALLBACK(on_switch_page), t);
    install_menubar(t);
  }
  t->signal_ids.push_back(g_signal_connect(t->window, "delete-event", G_CALLBACK(on_delete), t));
  t->signal_ids.push_back(g_signal_connect(t->window, "focus-in-event", G_CALLBACK(on_focus_in), t));
  t->signal_ids.push_back(g_signal_connect(t->window, "focus-out-event", G_CALLBACK(on_focus_out), t));
  t->signal_ids.push_back(g_signal_connect(t->window, "window-state-event", G_CALLBACK(on_window_state), t));
  gtk_widget_show_all(t->box);
  tops_.push_back(std::move(top));
  return t;
}

void GtkShell::put_in_notebook(TopLevel* top, View* view) {
  GtkWidget* tab = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  view->tab_title = gtk_label_new(view->options.title.empty() ? kProductName : view->options.title.c_str());
  gtk_label_set_ellipsize(GTK_LABEL(view->tab_title), PANGO_ELLIPSIZE_END);
  gtk_label_set_width_chars(GTK_LABEL(view->tab_title), 12);
  gtk_label_set_max_width_chars(GTK_LABEL(view->tab_title), 28);
  GtkWidget* close = gtk_button_new_from_icon_name("window-close-symbolic", GTK_ICON_SIZE_MENU);
  gtk_button_set_relief(GTK_BUTTON(close), GTK_RELIEF_NONE);
  gtk_widget_set_focus_on_click(close, FALSE);
  gtk_widget_set_tooltip_text(close, "Close Tab");
  g_signal_connect(close, "clicked", G_CALLBACK(on_tab_close_clicked), view);
  gtk_box_pack_start(GTK_BOX(tab), view->tab_title, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(tab), close, FALSE, FALSE, 0);
  gtk_widget_show_all(tab);

  gtk_widget_show(GTK_WIDGET(view->web));
  int at = gtk_notebook_get_current_page(top->notebook) + 1;
  gtk_notebook_insert_page(top->notebook, GTK_WIDGET(view->web), tab, at);
  gtk_notebook_set_tab_reorderable(top->notebook, GTK_WIDGET(view->web), TRUE);
  gtk_notebook_set_show_tabs(top->notebook, gtk_notebook_get_n_pages(top->notebook) > 1);
  view->top = top;
  on_view_title(view);
}

Status GtkShell::create_window_impl(const WindowOptions& options) {
  View* view = nullptr;
  if (auto st = create_view(options, view); !st) return st;
  TopLevel* top = new_top_level(options.tabbed, options);
  if (options.tabbed) {
    put_in_notebook(top, view);
    // A new dashboard window is shown once the current main-loop turn is
    // over, so that one which is attached to another window as a tab right
    // after its creation never flashes up on its own.
    if (options.visible == Visible::Yes) top->pending_show = g_idle_add(show_pending_top, top);
  } else {
    top->single = view;
    view->top = top;
    gtk_box_pack_start(GTK_BOX(top->box), GTK_WIDGET(view->web), TRUE, TRUE, 0);
    gtk_widget_show(GTK_WIDGET(view->web));
    if (options.visible == Visible::Yes) present(top);
  }
  return {};
}

void GtkShell::load_page_impl(const std::string& label) {
  View* view = find(label);
  if (!view) return;
  const WindowOptions& o = view->options;
  std::string uri = o.app_page.empty() ? o.url : app_page_url(o.app_page);
  webkit_web_view_load_uri(view->web, uri.c_str());
}

bool GtkShell::has_window(const std::string& label) const { return find(label) != nullptr; }

std::vector<std::string> GtkShell::window_labels() const {
  std::vector<std::string> out;
  for (const auto& v : views_) out.push_back(v->label);
  return out;
}

#define GTK_VIEW_OR_FAIL(label)                                  \
  View* view = find(label);                                      \
  if (!view) return fail("window not found: " + (label));

Status GtkShell::show_window_impl(const std::string& label) {
  GTK_VIEW_OR_FAIL(label);
  TopLevel* top = view->top;
  gtk_widget_show(GTK_WIDGET(view->web));
  if (top->pending_show) {
    g_source_remove(top->pending_show);
    top->pending_show = 0;
  }
  if (!gtk_widget_get_visible(GTK_WIDGET(top->window))) gtk_widget_show(GTK_WIDGET(top->window));
  return {};
}

Status GtkShell::hide_window(const std::string& label) {
  GTK_VIEW_OR_FAIL(label);
  TopLevel* top = view->top;
  if (top->notebook) {
    int visible_pages = 0;
    for (int i = 0; i < gtk_notebook_get_n_pages(top->notebook); ++i)
      if (gtk_widget_get_visible(gtk_notebook_get_nth_page(top->notebook, i))) ++visible_pages;
    if (visible_pages > 1) {
      gtk_widget_hide(GTK_WIDGET(view->web));
      return {};
    }
  }
  if (top->pending_show) {
    g_source_remove(top->pending_show);
    top->pending_show = 0;
  }
  gtk_widget_hide(GTK_WIDGET(top->window));
  return {};
}

Status GtkShell::focus_window(const std::string& label) {
  GTK_VIEW_OR_FAIL(label);
  TopLevel* top = view->top;
  gtk_widget_show(GTK_WIDGET(view->web));
  if (top->notebook) {
    int page = gtk_notebook_page_num(top->notebook, GTK_WIDGET(view->web));
    if (page >= 0) gtk_notebook_set_current_page(top->notebook, page);
  }
  if (top->pending_show) {
    g_source_remove(top->pending_show);
    top->pending_show = 0;
  }
  present(top);
  gtk_widget_grab_focus(GTK_WIDGET(view->web));
  return {};
}

Status GtkShell::unminimize_window(const std::string& label) {
  GTK_VIEW_OR_FAIL(label);
  gtk_window_deiconify(view->top->window);
  return {};
}

Status GtkShell::close_window(const std::string& label) {
  GTK_VIEW_OR_FAIL(label);
  request_close(view);
  return {};
}

bool GtkShell::window_is_focused(const std::string& label) const {
  View* view = find(label);
  return view && gtk_window_is_active(view->top->window) && current_view(view->top) == view;
}

bool GtkShell::window_is_visible(const std::string& label) const {
  View* view = find(label);
  if (!view) return false;
  bool top_visible = view->top->pending_show != 0 || gtk_widget_get_visible(GTK_WIDGET(view->top->window));
  return top_visible && gtk_widget_get_visible(GTK_WIDGET(view->web));
}

Status GtkShell::reload_window(const std::string& label) {
  GTK_VIEW_OR_FAIL(label);
  // After a crash of its web process the view still knows its address; this
  // starts a new process for it.
  webkit_web_view_reload(view->web);
  return {};
}

Status GtkShell::eval_script(const std::string& label, const std::string& script) {
  GTK_VIEW_OR_FAIL(label);
  webkit_web_view_evaluate_javascript(view->web, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return {};
}

std::optional<std::string> GtkShell::key_window() const {
  for (const auto& top : tops_)
    if (gtk_window_is_active(top->window))
      if (View* v = current_view(top.get())) return v->label;
  // No window of ours has the keyboard at this moment (another program
  // does, the request came from a second launch, or the window manager has
  // not yet given the focus to a window just brought forward): the window
  // the user worked in last still counts, as long as it is on screen.
  if (last_active_ && gtk_widget_get_visible(GTK_WIDGET(last_active_->window)))
    if (View* v = current_view(last_active_)) return v->label;
  return std::nullopt;
}

Status GtkShell::attach_as_tab(const std::string& label, const std::string& key_label) {
  GTK_VIEW_OR_FAIL(label);
  View* key = find(key_label);
  if (!key) return fail("window not found: " + key_label);
  if (!view->top->notebook) return fail("window `" + label + "` cannot become a tab");
  if (!key->top->notebook) return fail("window `" + key_label + "` does not take tabs");
  TopLevel* from = view->top;
  TopLevel* to = key->top;
  bool wanted_visible = from->pending_show != 0 || gtk_widget_get_visible(GTK_WIDGET(from->window));
  if (from != to) {
    int page = gtk_notebook_page_num(from->notebook, GTK_WIDGET(view->web));
    // The notebook lets go of the view; our own reference keeps it (and its
    // page) alive on the way to the other notebook.
    gtk_notebook_remove_page(from->notebook, page);
    gtk_notebook_set_show_tabs(from->notebook, gtk_notebook_get_n_pages(from->notebook) > 1);
    // Put the new tab right after the key window's tab.
    int key_page = gtk_notebook_page_num(to->notebook, GTK_WIDGET(key->web));
    if (key_page >= 0) gtk_notebook_set_current_page(to->notebook, key_page);
    put_in_notebook(to, view);
    if (gtk_notebook_get_n_pages(from->notebook) == 0) destroy_top_level(from);
  }
  int page = gtk_notebook_page_num(to->notebook, GTK_WIDGET(view->web));
  if (page >= 0) gtk_notebook_set_current_page(to->notebook, page);
  if (wanted_visible) present(to);
  return {};
}

void GtkShell::request_close(View* view) {
  if (exiting_) return;
  std::string label = view->label;
  CloseResponse response = CloseResponse::Allow;
  if (handlers_.window_event) response = handlers_.window_event({label, WindowEventKind::CloseRequested});
  if (response == CloseResponse::Prevent) return;
  // The handler may have closed or replaced it already.
  if (View* v = find(label)) destroy_view(v);
}

void GtkShell::request_close_top(TopLevel* top) {
  std::vector<std::string> labels;
  if (top->notebook) {
    for (int i = 0; i < gtk_notebook_get_n_pages(top->notebook); ++i)
      if (View* v = find(WEBKIT_WEB_VIEW(gtk_notebook_get_nth_page(top->notebook, i)))) labels.push_back(v->label);
  } else if (top->single) {
    labels.push_back(top->single->label);
  }
  for (const auto& label : labels)
    if (View* v = find(label)) request_close(v);
}

void GtkShell::destroy_view(View* view) {
  std::string label = view->label;
  TopLevel* top = view->top;
  g_signal_handlers_disconnect_by_data(view->web, view);
  g_signal_handlers_disconnect_by_data(view->ucm, view);
  if (top->notebook) {
    int page = gtk_notebook_page_num(top->notebook, GTK_WIDGET(view->web));
    if (page >= 0) gtk_notebook_remove_page(top->notebook, page);
    gtk_notebook_set_show_tabs(top->notebook, gtk_notebook_get_n_pages(top->notebook) > 1);
  } else {
    gtk_container_remove(GTK_CONTAINER(top->box), GTK_WIDGET(view->web));
    top->single = nullptr;
  }
  gtk_widget_destroy(GTK_WIDGET(view->web));
  g_object_unref(view->web);
  g_object_unref(view->ucm);
  std::erase_if(views_, [&](const auto& v) { return v.get() == view; });
  page_closed(label);
  bool empty = top->notebook ? gtk_notebook_get_n_pages(top->notebook) == 0 : top->single == nullptr;
  if (empty) destroy_top_level(top);
  if (handlers_.window_event) handlers_.window_event({label, WindowEventKind::Destroyed});
}

void GtkShell::destroy_top_level(TopLevel* top) {
  if (top->pending_show) g_source_remove(top->pending_show);
  top->pending_show = 0;
  for (gulong id : top->signal_ids) g_signal_handler_disconnect(top->window, id);
  top->signal_ids.clear();
  if (top->notebook) g_signal_handlers_disconnect_by_data(top->notebook, top);
  gtk_widget_destroy(GTK_WIDGET(top->window));
  if (last_active_ == top) last_active_ = nullptr;
  std::erase_if(tops_, [&](const auto& t) { return t.get() == top; });
}

void GtkShell::present(TopLevel* top) {
  // A window the application brings forward is the one the user works in
  // next, even before (or without) the window manager giving it the focus.
  last_active_ = top;
  gtk_window_present(top->window);
}

void GtkShell::on_focus_change(TopLevel* top, bool focused) {
  if (focused) last_active_ = top;
  View* view = current_view(top);
  if (!view || !handlers_.window_event || exiting_) return;
  handlers_.window_event({view->label, focused ? WindowEventKind::Focused : WindowEventKind::Unfocused});
}

void GtkShell::on_tab_switched(TopLevel* top, View* view) {
  if (!view) return;
  gtk_window_set_title(top->window, view->options.title.empty() ? kProductName : view->options.title.c_str());
  // Switching tabs in the window the user works in moves the focus.
  if (gtk_window_is_active(top->window) && handlers_.window_event && !exiting_) {
    std::string label = view->label;
    post([this, label] {
      View* v = find(label);
      if (v && current_view(v->top) == v && gtk_window_is_active(v->top->window) && handlers_.window_event)
        handlers_.window_event({label, WindowEventKind::Focused});
    });
  }
}

void GtkShell::on_view_title(View* view) {
  if (!view->tab_title) return;
  const char* title = webkit_web_view_get_title(view->web);
  std::string text = title && *title ? title : (view->options.title.empty() ? kProductName : view->options.title);
  gtk_label_set_text(GTK_LABEL(view->tab_title), text.c_str());
  gtk_widget_set_tooltip_text(view->tab_title, text.c_str());
}

Status GtkShell::open_external_impl(const std::string& address) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) return {};
  std::string gio_error = error ? error->message : "no default application";
  g_clear_error(&error);
  // The desktop's own opener, with the address as its only argument.
  SpawnOptions spawn_options;
  spawn_options.program = "xdg-open";
  spawn_options.args = {address};
  spawn_options.in = Stdio::Null;
  auto child = spawn(spawn_options);
  if (!child) return fail("Could not open " + address + ": " + gio_error + "; xdg-open: " + child.error().text);
  // GLib reaps it when it ends, so no zombie stays behind.
  g_child_watch_add(child->pid(), [](GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }, nullptr);
  return {};
}

Status GtkShell::open_local_file_impl(const std::filesystem::path& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) {
    std::string text = error ? error->message : "not a file name";
    g_clear_error(&error);
    return fail("Could not open " + path.string() + ": " + text);
  }
  bool opened = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (opened) return {};
  std::string gio_error = error ? error->message : "no default application";
  g_clear_error(&error);
  SpawnOptions spawn_options;
  spawn_options.program = "xdg-open";
  spawn_options.args = {path.string()};
  spawn_options.in = Stdio::Null;
  auto child = spawn(spawn_options);
  if (!child) return fail("Could not open " + path.string() + ": " + gio_error + "; xdg-open: " + child.error().text);
  g_child_watch_add(child->pid(), [](GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }, nullptr);
  return {};
}

void GtkShell::restart_impl(const std::vector<std::string>& arguments) {
  if (exiting_) return;
  exiting_ = true;
  if (handlers_.run_event) handlers_.run_event(RunEvent::ExitRequested);
  deliver_exit_events();
  // The Exit event stops the dashboard server, so that the new process can
  // start its own on the same port.
  if (handlers_.run_event) handlers_.run_event(RunEvent::Exit);
  options_.instance.close();
  std::filesystem::path exe = exe_path_;
  std::error_code ec;
  if (exe.empty() || !std::filesystem::exists(exe, ec)) exe = "/proc/self/exe";
  std::vector<std::string> words = {program_name_.empty() ? std::string("merivane") : program_name_};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::fflush(stderr);
  // The new process must not inherit what GLib, WebKit or libcurl opened.
  close_on_exec_above_stdio();
  ::execv(exe.c_str(), argv.data());
  shell_diag("restart failed: " + errno_text(errno));
  exit_code_ = 1;
  if (running_) gtk_main_quit();
}

}  // namespace gtk

Result<std::unique_ptr<Shell>> make_gtk_shell(GtkShellOptions options) {
  // Set before GTK starts: it names the windows' class and the places GLib
  // and WebKit would otherwise derive from the executable's file name.
  g_set_prgname("merivane");
  auto shell = std::make_unique<gtk::GtkShell>(std::move(options));
  if (auto st = shell->init(); !st) return fail(st.error());
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace merivane
