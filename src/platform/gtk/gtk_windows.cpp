// Windows and tabs: views in top-level windows, a notebook of tabs for the
// dashboard, showing, focusing, closing.
#include <algorithm>
#include <string>
#include <utility>

#include "platform/gtk/bridge_text.h"
#include "platform/gtk/gtk_browsing.h"
#include "platform/gtk/gtk_shell_impl.h"
#include "platform/gtk/gtk_signals.h"
#include "platform/permissions.h"
#include "util/log.h"
#include "util/start_marks.h"

namespace merivane::gtk {

View* GtkShell::find(const std::string& label) const {
  for (const auto& v : views_)
    if (v->label == label) return v.get();
  for (const auto& v : lock_views_)
    if (v->label == label) return v.get();
  return nullptr;
}

View* GtkShell::find(WebKitWebView* web) const {
  for (const auto& v : views_)
    if (v->web == web) return v.get();
  for (const auto& v : lock_views_)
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

Status GtkShell::create_view(const WindowOptions& options, View*& out) {
  auto view = std::make_unique<View>();
  view->label = options.label;
  view->options = options;
  {
    view->ucm = new_content_manager();
    if (!view->ucm) return fail("the page bridge scripts are missing from this build");
    start_mark("scripts made: " + options.label);
    // The practice's windows and tabs are one site with one trust: one web
    // process serves them all. Other windows get a process of their own.
    WebKitWebView* related = nullptr;
    if (!options.process_group.empty())
      for (const auto& v : views_)
        if (v->options.process_group == options.process_group) {
          related = v->web;
          break;
        }
    if (!related && !options.process_group.empty())
      for (auto& spare : spares_)
        if (spare.group == options.process_group) {
          related = spare.web;
          spare.lent = true;
          break;
        }
    view->web = new_web_view(view->ucm, related);
    start_mark("view made: " + options.label);
  }
  if (!options.init_script.empty()) {
    WebKitUserScript* init = webkit_user_script_new(options.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(view->ucm, init);
    webkit_user_script_unref(init);
  }

  if (options.min_width > 0 || options.min_height > 0)
    gtk_widget_set_size_request(GTK_WIDGET(view->web.get()), options.min_width > 0 ? options.min_width : -1,
                                options.min_height > 0 ? options.min_height : -1);

  View* v = view.get();
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  WebKitWebView* web = view->web;
  view->signals.push_back(connect(view->ucm.get(), signal.c_str(), on_bridge_signal, v));
  std::string press_signal = std::string("script-message-with-reply-received::") + kPressHandler;
  view->signals.push_back(connect(view->ucm.get(), press_signal.c_str(), on_link_press, v));
  view->signals.push_back(connect(web, "button-press-event", on_person_press, v));
  view->signals.push_back(connect(web, "key-press-event", on_person_key, v));
  view->signals.push_back(connect(web, "load-changed", on_load_changed, v));
  view->signals.push_back(connect(web, "load-failed", on_load_failed, v));
  view->signals.push_back(connect(web, "notify::title", on_title_changed, v));
  view->signals.push_back(connect(web, "create", on_create, v));
  view->signals.push_back(connect(web, "decide-policy", on_decide_policy, v));
  view->signals.push_back(connect(web, "close", on_web_close, v));
  view->signals.push_back(connect(web, "web-process-terminated", on_web_process_terminated, v));
  if (!view->options.app_page.empty())
    view->signals.push_back(connect(web, "context-menu", on_app_page_context_menu, v));
  else if (options.tabbed)
    connect_browsing(v);

  views_.push_back(std::move(view));
  out = v;
  return {};
}

TopLevel* GtkShell::new_top_level(bool tabbed, const WindowOptions& options) {
  auto top = std::make_unique<TopLevel>();
  TopLevel* t = top.get();
  t->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  set_top_title(t, options.title.empty() ? identity().name : options.title);
  open_with_geometry(t, options);
  t->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(t->window), t->box);
  // The menu bar's shortcuts (Ctrl+Q among them) in every window.
  t->accel = gtk_accel_group_new();
  gtk_window_add_accel_group(t->window, t->accel);
  g_object_unref(t->accel);  // the window keeps it
  if (tabbed) {
    t->notebook = GTK_NOTEBOOK(gtk_notebook_new());
    gtk_notebook_set_scrollable(t->notebook, TRUE);
    gtk_notebook_set_show_border(t->notebook, FALSE);
    gtk_box_pack_start(GTK_BOX(t->box), GTK_WIDGET(t->notebook), TRUE, TRUE, 0);
    // After the notebook's own handler: the new tab is then the current one.
    t->signals.push_back(
        SignalConnection(t->notebook, g_signal_connect_after(t->notebook, "switch-page", G_CALLBACK(on_switch_page), t)));
    install_menubar(t);
  }
  t->signals.push_back(connect(t->window, "delete-event", on_delete, t));
  t->signals.push_back(connect(t->window, "focus-in-event", on_focus_in, t));
  t->signals.push_back(connect(t->window, "focus-out-event", on_focus_out, t));
  t->signals.push_back(connect(t->window, "window-state-event", on_window_state, t));
  t->signals.push_back(connect(t->window, "key-press-event", on_key_press, t));
  gtk_widget_show_all(t->box);
  tops_.push_back(std::move(top));
  return t;
}

void GtkShell::put_in_notebook(TopLevel* top, View* view) {
  GtkWidget* tab = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  view->tab_title = gtk_label_new(view->options.title.empty() ? identity().name.c_str() : view->options.title.c_str());
  gtk_label_set_ellipsize(GTK_LABEL(view->tab_title), PANGO_ELLIPSIZE_END);
  // The tabs share the strip and each shows as much of its title as fits
  // there; a tab asks for little, so many still fit before the strip scrolls.
  gtk_label_set_width_chars(GTK_LABEL(view->tab_title), 6);
  gtk_label_set_max_width_chars(GTK_LABEL(view->tab_title), 40);
  gtk_label_set_xalign(GTK_LABEL(view->tab_title), 0);
  GtkWidget* close = gtk_button_new_from_icon_name("window-close-symbolic", GTK_ICON_SIZE_MENU);
  gtk_button_set_relief(GTK_BUTTON(close), GTK_RELIEF_NONE);
  gtk_widget_set_focus_on_click(close, FALSE);
  gtk_widget_set_tooltip_text(close, "Close Tab");
  g_signal_connect(close, "clicked", G_CALLBACK(on_tab_close_clicked), view);
  gtk_box_pack_start(GTK_BOX(tab), view->tab_title, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(tab), close, FALSE, FALSE, 0);
  gtk_widget_show_all(tab);

  // Until its page paints, a view shows the theme's background, light or
  // dark as the desktop is, never WebKit's white.
  GdkRGBA background;
  if (theme_background(GTK_WIDGET(top->window), background)) webkit_web_view_set_background_color(view->web, &background);
  gtk_widget_show(GTK_WIDGET(view->web.get()));
  int at = gtk_notebook_get_current_page(top->notebook) + 1;
  gtk_notebook_insert_page(top->notebook, GTK_WIDGET(view->web.get()), tab, at);
  gtk_notebook_set_tab_reorderable(top->notebook, GTK_WIDGET(view->web.get()), TRUE);
  gtk_container_child_set(GTK_CONTAINER(top->notebook), GTK_WIDGET(view->web.get()), "tab-expand", TRUE, nullptr);
  gtk_notebook_set_show_tabs(top->notebook, gtk_notebook_get_n_pages(top->notebook) > 1);
  view->top = top;
  on_view_title(view);
}

Status GtkShell::create_window_impl(const WindowOptions& options) {
  View* view = nullptr;
  if (auto st = create_view(options, view); !st) return st;
  TopLevel* top = new_top_level(options.tabbed, options);
  start_mark("window built: " + options.label);
  if (options.tabbed) {
    put_in_notebook(top, view);
    // A new dashboard window is shown once the current main-loop turn is
    // over, so that one which is attached to another window as a tab right
    // after its creation never flashes up on its own.
    if (options.visible == Visible::Yes) top->pending_show = SourceId(g_idle_add(show_pending_top, top));
  } else {
    top->single = view;
    view->top = top;
    gtk_box_pack_start(GTK_BOX(top->box), GTK_WIDGET(view->web.get()), TRUE, TRUE, 0);
    gtk_widget_show(GTK_WIDGET(view->web.get()));
    install_menubar(top);
    if (options.visible == Visible::Yes) present(top);
  }
  // A window that opens while locked (a desktop action, a restore) shows
  // only the lock.
  if (locked()) lock_top(top);
#if defined(MERIVANE_START_MARKS)
  if (bench_marks_wanted()) mark_first_draw(view);
#endif
  return {};
}

#if defined(MERIVANE_START_MARKS)
// When the toolkit first draws a view: the window is on screen then.
void GtkShell::mark_first_draw(View* view) {
  auto* label = new std::string(view->label);
  g_signal_connect_data(
      view->web.get(), "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t*, gpointer data) -> gboolean {
        start_mark("first drawn: " + *static_cast<std::string*>(data));
        g_signal_handlers_disconnect_matched(widget, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data);
        return FALSE;
      }),
      label, [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, G_CONNECT_DEFAULT);
}
#endif

void GtkShell::load_page_impl(const std::string& label) {
  View* view = find(label);
  if (!view) return;
  // A page never runs before the filter that keeps its requests home.
  if (!page_filter_settled_) {
    if (std::find(loads_waiting_for_filter_.begin(), loads_waiting_for_filter_.end(), label) ==
        loads_waiting_for_filter_.end())
      loads_waiting_for_filter_.push_back(label);
    return;
  }
  start_load(view);
}

void GtkShell::start_load(View* view) {
  if (!view->in_place_html.empty()) {
    // The address stays the view's own: a reload asks the server again.
    std::string html = std::exchange(view->in_place_html, {});
    view->in_place_loading = view->in_place_address;
    view->stand_in_loading = true;
    start_mark("load started: " + view->label);
    // Under its address as the base too: the page is a document of the
    // dashboard's origin (no bridge there), listed under the tab's route.
    webkit_web_view_load_alternate_html(view->web, html.c_str(), view->in_place_address.c_str(),
                                        view->in_place_address.c_str());
    return;
  }
  view->in_place_loading.clear();
  const WindowOptions& o = view->options;
  std::string uri = o.app_page.empty() ? o.url : app_page_url(o.app_page);
  view->stand_in_loading = false;
  start_mark("load started: " + view->label);
  webkit_web_view_load_uri(view->web, uri.c_str());
}

bool GtkShell::has_window(const std::string& label) const {
  return std::any_of(views_.begin(), views_.end(), [&](const auto& v) { return v->label == label; });
}

std::vector<std::string> GtkShell::window_labels() const {
  std::vector<std::string> out;
  for (const auto& v : views_) out.push_back(v->label);
  return out;
}

#define GTK_VIEW_OR_FAIL(label)                                  \
  View* view = find(label);                                      \
  if (!view) return fail("window not found: " + (label));

Status GtkShell::show_in_place_impl(const std::string& label, const std::string& html, const std::string& address) {
  GTK_VIEW_OR_FAIL(label);
  view->in_place_html = html;
  view->in_place_address = address;
  load_page_impl(label);
  return {};
}

Status GtkShell::load_address_impl(const std::string& label, const std::string& address) {
  GTK_VIEW_OR_FAIL(label);
  view->in_place_html.clear();
  view->options.app_page.clear();
  view->options.url = address;
  load_page_impl(label);
  return {};
}

Status GtkShell::show_window_impl(const std::string& label) {
  GTK_VIEW_OR_FAIL(label);
  TopLevel* top = view->top;
  // A window's only view stays hidden behind the lock.
  if (!top->lock_view || top->notebook) gtk_widget_show(GTK_WIDGET(view->web.get()));
  top->pending_show.reset();
  if (!gtk_widget_get_visible(GTK_WIDGET(top->window))) {
    if (!top->notebook) {
      // A window of its own (setup) opens over the dashboard window it
      // serves, centred on it, or in the middle of the screen.
      TopLevel* over = last_active_ && last_active_ != top && last_active_->notebook &&
                               gtk_widget_get_visible(GTK_WIDGET(last_active_->window))
                           ? last_active_
                           : nullptr;
      gtk_window_set_transient_for(top->window, over ? over->window : nullptr);
      gtk_window_set_position(top->window, over ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    }
    use_activation_token(top);
    gtk_widget_show(GTK_WIDGET(top->window));
  }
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
      gtk_widget_hide(GTK_WIDGET(view->web.get()));
      return {};
    }
  }
  top->pending_show.reset();
  gtk_widget_hide(GTK_WIDGET(top->window));
  return {};
}

Status GtkShell::focus_window(const std::string& label) {
  GTK_VIEW_OR_FAIL(label);
  TopLevel* top = view->top;
  if (!top->lock_view || top->notebook) gtk_widget_show(GTK_WIDGET(view->web.get()));
  if (top->notebook) {
    int page = gtk_notebook_page_num(top->notebook, GTK_WIDGET(view->web.get()));
    if (page >= 0) gtk_notebook_set_current_page(top->notebook, page);
  }
  top->pending_show.reset();
  present(top);
  gtk_widget_grab_focus(GTK_WIDGET(top->lock_view ? top->lock_view->web.get() : view->web.get()));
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
  bool top_visible =
      static_cast<bool>(view->top->pending_show) || gtk_widget_get_visible(GTK_WIDGET(view->top->window));
  return top_visible && gtk_widget_get_visible(GTK_WIDGET(view->web.get()));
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
  bool wanted_visible = static_cast<bool>(from->pending_show) || gtk_widget_get_visible(GTK_WIDGET(from->window));
  if (from != to) {
    int page = gtk_notebook_page_num(from->notebook, GTK_WIDGET(view->web.get()));
    // The notebook lets go of the view; our own reference keeps it (and its
    // page) alive on the way to the other notebook.
    gtk_notebook_remove_page(from->notebook, page);
    gtk_notebook_set_show_tabs(from->notebook, gtk_notebook_get_n_pages(from->notebook) > 1);
    // Put the new tab right after the key window's tab.
    int key_page = gtk_notebook_page_num(to->notebook, GTK_WIDGET(key->web.get()));
    if (key_page >= 0) gtk_notebook_set_current_page(to->notebook, key_page);
    put_in_notebook(to, view);
    if (gtk_notebook_get_n_pages(from->notebook) == 0) destroy_top_level(from);
  }
  int page = gtk_notebook_page_num(to->notebook, GTK_WIDGET(view->web.get()));
  if (page >= 0) gtk_notebook_set_current_page(to->notebook, page);
  if (wanted_visible) present(to);
  // The tab now has this window's size.
  report_geometry_soon(to);
  return {};
}

void GtkShell::request_close(View* view) {
  if (exiting()) return;
  std::string label = view->label;
  CloseResponse response = CloseResponse::Allow;
  if (handlers_.window_event) response = handlers_.window_event({label, WindowEventKind::CloseRequested});
  if (response == CloseResponse::Prevent) return;
  // The handler may have closed or replaced it already.
  if (View* v = find(label)) destroy_view(v);
}

void GtkShell::request_close_top(TopLevel* top) {
  if (exiting()) return;
  // A window of several tabs leaves the screen at once, as its close button
  // promises, so the product hears of each tab knowing what else is still
  // shown (closing the last window may end the application, with every
  // tab's route kept). A tab the product keeps stays with its window off
  // screen until it is shown again.
  if (top->notebook && gtk_notebook_get_n_pages(top->notebook) > 1) {
    top->pending_show.reset();
    gtk_widget_hide(GTK_WIDGET(top->window));
  }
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
  view->signals.clear();
  if (top->notebook) {
    int page = gtk_notebook_page_num(top->notebook, GTK_WIDGET(view->web.get()));
    if (page >= 0) gtk_notebook_remove_page(top->notebook, page);
    gtk_notebook_set_show_tabs(top->notebook, gtk_notebook_get_n_pages(top->notebook) > 1);
  } else {
    gtk_container_remove(GTK_CONTAINER(top->box), GTK_WIDGET(view->web.get()));
    top->single = nullptr;
  }
  gtk_widget_destroy(GTK_WIDGET(view->web.get()));
  std::erase_if(views_, [&](const auto& v) { return v.get() == view; });
  page_closed(label);
  bool empty = top->notebook ? gtk_notebook_get_n_pages(top->notebook) == 0 : top->single == nullptr;
  if (empty) destroy_top_level(top);
  if (handlers_.window_event) handlers_.window_event({label, WindowEventKind::Destroyed});
}

void GtkShell::destroy_top_level(TopLevel* top) {
  if (View* lock = std::exchange(top->lock_view, nullptr)) {
    std::string label = lock->label;
    lock->signals.clear();
    std::erase_if(lock_views_, [&](const auto& v) { return v.get() == lock; });
    page_closed(label);
  }
  top->pending_show.reset();
  top->signals.clear();
  gtk_widget_destroy(GTK_WIDGET(top->window));
  if (last_active_ == top) last_active_ = nullptr;
  std::erase_if(tops_, [&](const auto& t) { return t.get() == top; });
}

void GtkShell::present(TopLevel* top) {
  // A window the application brings forward is the one the user works in
  // next, even before (or without) the window manager giving it the focus.
  last_active_ = top;
  use_activation_token(top);
  gtk_window_present(top->window);
}

void GtkShell::use_activation_token(TopLevel* top) {
  // Under Wayland a window comes to the front only with the activation token
  // of the launch that asked for it (X11 reads a startup id the same way);
  // without one the desktop may merely flash it. Each token serves once.
  if (activation_token_.empty()) return;
  if (g_get_monotonic_time() < activation_token_until_) {
    gtk_window_set_startup_id(top->window, activation_token_.c_str());
    shell_diag("showed a window with the launch's activation token");
  }
  activation_token_.clear();
}

void GtkShell::on_focus_change(TopLevel* top, bool focused) {
  if (focused) last_active_ = top;
  View* view = current_view(top);
  if (!view || !handlers_.window_event || exiting()) return;
  handlers_.window_event({view->label, focused ? WindowEventKind::Focused : WindowEventKind::Unfocused});
}

void GtkShell::on_tab_switched(TopLevel* top, View* view) {
  if (!view) return;
  on_browsing_tab_switched(top, view);
  update_window_title(top);
  // Switching tabs in the window the user works in moves the focus.
  if (gtk_window_is_active(top->window) && handlers_.window_event && !exiting()) {
    std::string label = view->label;
    post([this, label] {
      View* v = find(label);
      if (v && current_view(v->top) == v && gtk_window_is_active(v->top->window) && handlers_.window_event)
        handlers_.window_event({label, WindowEventKind::Focused});
    });
  }
}

namespace {

// What the page calls itself, else what the window was opened as.
std::string page_title(const View* view, const std::string& product) {
  const char* title = webkit_web_view_get_title(view->web);
  if (title && *title) return title;
  return view->options.title.empty() ? product : view->options.title;
}

}  // namespace

void GtkShell::on_view_title(View* view) {
  if (!view->top) return;
  if (!view->top->notebook) {
    // A window of its own (setup) takes the title its page gives it for the
    // screen it shows ("Merivane — Access Code"), naming the product first;
    // any other page title leaves it the one it was opened with.
    if (view->options.app_page.empty()) return;
    const char* title = webkit_web_view_get_title(view->web);
    std::string own = identity().name + " \u2014 ";
    bool names_window = title && std::string_view(title).starts_with(own) && std::string_view(title).size() > own.size();
    const std::string& opened_as = view->options.title.empty() ? identity().name : view->options.title;
    set_top_title(view->top, names_window ? std::string(title) : opened_as);
    size_for_page(view->top, view->options, title ? title : "");
    return;
  }
  std::string title = page_title(view, identity().name);
  if (view->tab_title) {
    std::string text = tab_title_for(title, identity().name);
    gtk_label_set_text(GTK_LABEL(view->tab_title), text.c_str());
    gtk_widget_set_tooltip_text(view->tab_title, title.c_str());
  }
  if (current_view(view->top) == view) update_window_title(view->top);
}

void GtkShell::update_window_title(TopLevel* top) {
  // Windows of their own (setup) keep the title they were opened with.
  View* view = top->notebook ? current_view(top) : nullptr;
  if (!view) return;
  // Through set_top_title: a locked window keeps saying so.
  set_top_title(top, window_title_for(page_title(view, identity().name), identity().name));
}

}  // namespace merivane::gtk
