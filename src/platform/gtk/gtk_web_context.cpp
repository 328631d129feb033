// The web context every view shares (storage, settings, the app scheme), the
// views themselves, and what pages hand to the desktop.
#include <string>

#include <gio/gdesktopappinfo.h>

#include "platform/gtk/bridge_text.h"
#include "platform/gtk/gtk_scripts.h"
#include "platform/gtk/gtk_shell_impl.h"
#include "platform/permissions.h"
#include "platform/process.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/start_marks.h"

namespace merivane::gtk {

namespace {

// The dashboard needs no service worker, and one registered for its origin
// by whoever held the port for a moment would answer its pages from then on.
void keep_service_workers_out(WebKitSettings* settings) {
  bool found = false;
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "ServiceWorkers") != 0) continue;
    webkit_settings_set_feature_enabled(settings, feature, FALSE);
    found = true;
  }
  webkit_feature_list_unref(features);
  if (!found) shell_diag("this WebKit has no switch for service workers; they are removed at every start instead");
}

}  // namespace

Status GtkShell::init() {
  // Asked while the toolkit starts; the answer is needed before the first
  // web process.
  start_mark("shell options made");
  SandboxProbe sandbox_probe;
  start_mark("sandbox probe started");
  if (!gtk_init_check(options_.argc, options_.argv))
    return fail("Could not open the display: no desktop session to show windows on");
  start_mark("toolkit started");
  follow_desktop_color_scheme();
  start_mark("desktop theme read");
  g_set_application_name(identity().name.c_str());

  // WebKit keeps its storage and caches under the application's own
  // directories rather than under a name taken from the executable.
  WebKitWebsiteDataManager* data = nullptr;
  // What pages keep (storage, caches, service workers) is the user's alone;
  // an earlier start may have left the folders with the usual modes.
  for (const auto& dir : {options_.web_data_dir, options_.web_cache_dir})
    if (!dir.empty())
      if (auto made = make_private_folder(dir, FolderContents::MakePrivate); !made)
        shell_diag("could not make " + dir.string() + " private: " + made.error().text);
  if (!options_.web_data_dir.empty()) {
    std::string data_dir = options_.web_data_dir.string();
    std::string cache_dir = options_.web_cache_dir.string();
    data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                           cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  context_.reset(webkit_web_context_new_with_website_data_manager(data));
  g_object_unref(data);
  start_mark("web context made");
  enable_sandbox(sandbox_probe);
  start_mark("sandbox probe answered");

  // One set of settings for every view.
  settings_.reset(webkit_settings_new());
  // Pages that do not name their encoding are read as UTF-8.
  webkit_settings_set_default_charset(settings_, "utf-8");
  webkit_settings_set_javascript_can_open_windows_automatically(settings_, FALSE);
  keep_service_workers_out(settings_);
  // The application's pages are documents and forms. Drawn without the
  // compositor, a page costs its document and little more; composited, each
  // one kept layer buffers of its own in the shared web process (about 55 MB
  // a dashboard tab, measured), which made every tab nearly as heavy as the
  // first.
  webkit_settings_set_hardware_acceleration_policy(settings_, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Inspect Element in the pages' context menu, for the people who build them.
  if (options_.developer_tools) webkit_settings_set_enable_developer_extras(settings_, TRUE);

  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), serve_app_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Local: pages from the network cannot load or navigate to the app's pages.
  // Secure and CORS-enabled: the setup page is a secure context and may make
  // the cross-origin requests the dashboard server allows it.
  webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  start_mark("settings and scheme made");
  compile_page_filter();
  start_mark("page filter asked");
  watch_downloads();
  return {};
}

void GtkShell::read_window_icons() {
  // Every size the bundle has, so the desktop picks a sharp one.
  GList* icons = nullptr;
  for (const auto& [size, file] : options_.icons)
    if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr)) icons = g_list_append(icons, pixbuf);
  if (icons) {
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
  }
  start_mark("icons read");
}

void GtkShell::enable_sandbox(SandboxProbe& probe) {
  // Set before any web process starts (the spare view starts one early).
  const std::string& refused = probe.unavailable_reason();
  if (!refused.empty()) {
    shell_diag("pages run without the web process sandbox: " + refused);
    return;
  }
  // The app's own pages come from the scheme handler in this process, so
  // the web process needs no folder of ours.
  webkit_web_context_set_sandbox_enabled(context_, TRUE);
}

bool GtkShell::navigation_allowed(View* view, const std::string& uri, NavigationCause cause) {
  return decide_navigation(view->label, uri, cause) == NavigationResponse::Follow;
}

ObjectRef<WebKitUserContentManager> GtkShell::new_content_manager() {
  std::string page(gtk_script("bridge_page.js"));
  std::string relay(gtk_script("bridge_relay.js"));
  std::string press(gtk_script("link_press.js"));
  if (page.empty() || relay.empty() || press.empty()) return {};
  ObjectRef<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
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
  // What a pressed link pointed at, in every frame of every page, from a
  // world of its own: the navigation that follows is compared with it.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kPressHandler, kPressWorld);
  WebKitUserScript* press_script =
      webkit_user_script_new_for_world(press.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kPressWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, press_script);
  webkit_user_script_unref(press_script);
  add_page_filter(ucm);
  return ucm;
}

ObjectRef<WebKitWebView> GtkShell::new_web_view(WebKitUserContentManager* ucm, WebKitWebView* related) {
  // Each view keeps a content manager of its own even when it shares a web
  // process: the bridge's replies are told apart by it.
  // The settings are given at construction: changed later, on a page whose
  // web process runs already, WebKit takes the process down.
  GObject* web = related ? static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                               "settings", settings_.get(), "user-content-manager", ucm,
                                                               nullptr))
                         : static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                                               "settings", settings_.get(), "user-content-manager",
                                                               ucm, nullptr));
  g_object_ref_sink(web);
  return ObjectRef<WebKitWebView>(WEBKIT_WEB_VIEW(web));
}

void GtkShell::warm_up(const std::string& process_group) {
  if (process_group.empty()) return;
  for (const auto& v : views_)
    if (v->options.process_group == process_group) return;  // its process runs already
  for (const auto& spare : spares_)
    if (spare.group == process_group) return;
  auto ucm = new_content_manager();
  if (!ucm) return;
  start_mark("warm-up scripts made");
  auto web = new_web_view(ucm, nullptr);
  start_mark("warm-up view made");
  // A blank load starts the web process without making a script context (a
  // script would cost the shell a JavaScript engine of its own). The blank
  // page would be an entry for Back in this view's history: the window gets
  // a view of its own in the same process instead (create_view).
  webkit_web_view_load_uri(web, "about:blank");
  spares_.push_back(Spare{process_group, std::move(web), std::move(ucm)});
  start_mark("warm-up asked");
}

void GtkShell::retire_spare(const View* view) {
  std::erase_if(spares_, [&](const Spare& spare) {
    if (!spare.lent || spare.group != view->options.process_group) return false;
    gtk_widget_destroy(GTK_WIDGET(spare.web.get()));
    return true;
  });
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

namespace {

// The desktop's viewer for `path`, as its content type names one. One that
// runs in a terminal is no viewer here: where no terminal is installed it
// starts nothing, and says so only on standard error.
Status open_with_viewer(const std::filesystem::path& path, const char* content_type) {
  GAppInfo* app = g_app_info_get_default_for_type(content_type, FALSE);
  if (app && G_IS_DESKTOP_APP_INFO(app) && g_desktop_app_info_get_boolean(G_DESKTOP_APP_INFO(app), "Terminal")) {
    g_object_unref(app);
    app = nullptr;
  }
  if (!app) return fail(std::string("no application on this desktop shows ") + content_type);
  GError* error = nullptr;
  GFile* file = g_file_new_for_path(path.c_str());
  GList* files = g_list_append(nullptr, file);
  bool launched = g_app_info_launch(app, files, nullptr, &error);
  g_list_free(files);
  g_object_unref(file);
  std::string name = g_app_info_get_name(app) ? g_app_info_get_name(app) : "the viewer";
  g_object_unref(app);
  if (launched) return {};
  std::string why = error ? error->message : "it did not start";
  g_clear_error(&error);
  return fail("Could not open " + path.string() + " with " + name + ": " + why);
}

}  // namespace

Status GtkShell::open_local_file_impl(const std::filesystem::path& path) {
  gchar* type = g_content_type_guess(path.c_str(), nullptr, 0, nullptr);
  // A log's own type may have no viewer of its own where plain text has one.
  Status st = open_with_viewer(path, type ? type : "text/plain");
  if (!st && type && g_content_type_is_a(type, "text/plain") && std::string_view(type) != "text/plain")
    st = open_with_viewer(path, "text/plain");
  g_free(type);
  return st;
}

Status GtkShell::open_local_folder_impl(const std::filesystem::path& path) {
  return open_with_viewer(path, "inode/directory");
}

Status GtkShell::show_text_window_impl(const std::string& title, const std::string& text) {
  if (text_window_) gtk_widget_destroy(text_window_);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  text_window_ = window;
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer shell) {
                     auto* self = static_cast<GtkShell*>(shell);
                     if (self->text_window_ == w) self->text_window_ = nullptr;
                   }),
                   this);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 820, 600);
  if (last_active_) gtk_window_set_transient_for(GTK_WINDOW(window), last_active_->window);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER_ON_PARENT);
  if (auto icon = options_.icons.find(128); icon != options_.icons.end())
    (void)gtk_window_set_icon_from_file(GTK_WINDOW(window), icon->second.c_str(), nullptr);
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  GtkWidget* view = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_monospace(GTK_TEXT_VIEW(view), TRUE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
  g_object_set(view, "left-margin", 12, "right-margin", 12, "top-margin", 8, "bottom-margin", 8, nullptr);
  // Text that is not UTF-8 (a program's raw output) is shown with the
  // replacement character rather than not at all.
  gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  gtk_text_buffer_set_text(buffer, valid, -1);
  g_free(valid);
  // The newest lines are at the end: the window opens there.
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buffer, &end);
  gtk_text_buffer_place_cursor(buffer, &end);
  gtk_container_add(GTK_CONTAINER(scroll), view);
  gtk_container_add(GTK_CONTAINER(window), scroll);
  gtk_widget_show_all(window);
  GtkTextMark* mark = gtk_text_buffer_get_insert(buffer);
  gtk_text_view_scroll_to_mark(GTK_TEXT_VIEW(view), mark, 0, FALSE, 0, 0);
  gtk_window_present(GTK_WINDOW(window));
  return {};
}

}  // namespace merivane::gtk
