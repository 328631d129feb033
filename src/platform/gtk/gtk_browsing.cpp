// What dashboard windows offer as a browser tab does: page zoom, find in
// page, printing, Back and Forward, spell checking and a context menu that
// stays within the dashboard. Nothing here is made before it is first used,
// so a normal start pays for none of it.
#include "platform/gtk/gtk_browsing.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtkunixprint.h>

#include "platform/gtk/gtk_shell_impl.h"
#include "platform/gtk/gtk_signals.h"
#include "platform/page_origins.h"
#include "util/log.h"

namespace merivane::gtk {

struct FindBar {
  GtkWidget* bar = nullptr;  // the GtkSearchBar, a child of the window's box
  GtkWidget* entry = nullptr;
  GtkWidget* count = nullptr;
  // The tab whose page holds the current search and its highlights, and
  // the tab whose search the bar shows.
  std::string searched;
  std::string shown_for;
};

void FindBarDeleter::operator()(FindBar* bar) const { delete bar; }

struct Browsing {
  // The last print's choices (printer, paper, copies), for the next one.
  ObjectRef<GtkPrintSettings> print_settings;
  ObjectRef<GtkPageSetup> page_setup;
  // The print dialog while it is open (one at a time), and what it prints.
  GtkWidget* print_dialog = nullptr;
  ObjectRef<WebKitPrintOperation> print_operation;
  bool spelling_started = false;
  SourceId spelling_idle;
  // Smooth scrolling (touchpads) reports small steps: one zoom step per
  // whole scroll unit.
  double zoom_scroll = 0;
  // The background each origin's pages last had, by the theme's background
  // they were seen under (a page may follow the desktop's dark mode): a tab
  // loading there shows it instead of the theme's until the page paints.
  std::map<std::string, GdkRGBA> page_backgrounds;
};

void BrowsingDeleter::operator()(Browsing* browsing) const { delete browsing; }

Browsing& GtkShell::browsing() {
  if (!browsing_) browsing_.reset(new Browsing);
  return *browsing_;
}

// --- text helpers --------------------------------------------------------------

std::string match_count_text(unsigned count) {
  if (count == 0) return "No matches";
  if (count == 1) return "1 match";
  return std::to_string(count) + " matches";
}

std::vector<std::string> spelling_languages(const std::vector<std::string>& locale_names) {
  std::vector<std::string> out;
  for (const auto& name : locale_names) {
    if (name.empty() || name == "C" || name == "POSIX") continue;
    if (name.find_first_of(".@") != std::string::npos) continue;
    bool plain = std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    });
    if (!plain) continue;
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

int tab_for_key(guint keyval, GdkModifierType modifiers, int current, int count) {
  if (count <= 0) return -1;
  modifiers = GdkModifierType(modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK));
  const bool ctrl = modifiers == GDK_CONTROL_MASK, ctrl_shift = modifiers == (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  if ((ctrl && (keyval == GDK_KEY_Tab || keyval == GDK_KEY_Page_Down || keyval == GDK_KEY_KP_Page_Down)))
    return (current + 1) % count;
  if ((ctrl_shift && (keyval == GDK_KEY_ISO_Left_Tab || keyval == GDK_KEY_Tab)) ||
      (ctrl && (keyval == GDK_KEY_Page_Up || keyval == GDK_KEY_KP_Page_Up)))
    return (current + count - 1) % count;
  if (modifiers == GDK_MOD1_MASK && keyval >= GDK_KEY_1 && keyval <= GDK_KEY_9) {
    int n = static_cast<int>(keyval - GDK_KEY_1);
    if (keyval == GDK_KEY_9) return count - 1;
    return n < count ? n : -1;
  }
  return -1;
}

DashboardMenuItem dashboard_menu_item(WebKitContextMenuAction action) {
  if (editing_context_action(action)) return DashboardMenuItem::Keep;
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    // Offered by WebKit only where developer extras are on (development
    // builds).
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      return DashboardMenuItem::Keep;
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
      return DashboardMenuItem::LinkInTab;
    default:
      return DashboardMenuItem::Drop;
  }
}

namespace {

// Our own items (Open Link in New Tab) carry the custom action.
bool dashboard_keeps(WebKitContextMenuAction action) {
  return action == WEBKIT_CONTEXT_MENU_ACTION_CUSTOM || dashboard_menu_item(action) == DashboardMenuItem::Keep;
}

// --- signal handlers -----------------------------------------------------------

struct LinkTarget {
  std::string label;
  std::string url;
};

void on_open_link_in_tab(GSimpleAction*, GVariant*, gpointer data) {
  auto* target = static_cast<LinkTarget*>(data);
  std::string label = target->label, url = target->url;
  // The product's new-window rule makes the tab, as for a blank-target link
  // a person clicked; never inside WebKit's own signal.
  GtkShell::instance->post([label, url] {
    GtkShell* shell = GtkShell::instance;
    if (shell && !shell->exiting() && shell->handlers().new_window_request)
      shell->handlers().new_window_request(label, url, NavigationCause::LinkClick);
  });
}

void free_link_target(gpointer data, GClosure*) { delete static_cast<LinkTarget*>(data); }

gboolean on_dashboard_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                   gpointer data) {
  auto* view = static_cast<View*>(data);
  GtkShell& shell = *GtkShell::instance;
  const char* link = hit && webkit_hit_test_result_context_is_link(hit) ? webkit_hit_test_result_get_link_uri(hit)
                                                                         : nullptr;
  GList* items = webkit_context_menu_get_items(menu);
  for (int position = 0; items; items = items->next, ++position) {
    auto* item = static_cast<WebKitContextMenuItem*>(items->data);
    if (webkit_context_menu_item_is_separator(item)) continue;
    if (dashboard_menu_item(webkit_context_menu_item_get_stock_action(item)) != DashboardMenuItem::LinkInTab)
      continue;
    // A tab of ours, never a window of WebKit's; and only for the dashboard's
    // own pages.
    if (link && shell.link_opens_as_tab(link)) {
      GSimpleAction* action = g_simple_action_new("open-link-in-new-tab", nullptr);
      g_signal_connect_data(action, "activate", G_CALLBACK(on_open_link_in_tab), new LinkTarget{view->label, link},
                            free_link_target, GConnectFlags{});
      WebKitContextMenuItem* tab_item =
          webkit_context_menu_item_new_from_gaction(G_ACTION(action), "Open Link in New _Tab", nullptr);
      g_object_unref(action);
      webkit_context_menu_insert(menu, tab_item, position);
    }
    break;  // WebKit offers it once; it goes in the filter below
  }
  return keep_context_items(menu, dashboard_keeps) ? TRUE : FALSE;
}

gboolean on_print_request(WebKitWebView*, WebKitPrintOperation* operation, gpointer data) {
  GtkShell::instance->print_view(static_cast<View*>(data), operation);
  return TRUE;  // our dialog, not WebKit's blocking one
}

gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
  if ((event->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return FALSE;
  auto* view = static_cast<View*>(data);
  Browsing& b = GtkShell::instance->browsing();
  double delta = 0;
  switch (event->direction) {
    case GDK_SCROLL_UP:
      delta = -1;
      break;
    case GDK_SCROLL_DOWN:
      delta = 1;
      break;
    case GDK_SCROLL_SMOOTH:
      delta = event->delta_y;
      break;
    default:
      return TRUE;
  }
  b.zoom_scroll += delta;
  while (std::abs(b.zoom_scroll) >= 1) {
    bool in = b.zoom_scroll < 0;
    b.zoom_scroll += in ? 1 : -1;
    GtkShell::instance->ask_zoom(view, in ? ZoomStep::In : ZoomStep::Out);
  }
  return TRUE;  // Ctrl+scroll zooms; it never also scrolls the page
}

// The mouse's back and forward buttons (X11 buttons 8 and 9).
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->type != GDK_BUTTON_PRESS || (event->button != 8 && event->button != 9)) return FALSE;
  auto* view = static_cast<View*>(data);
  if (event->button == 8 && webkit_web_view_can_go_back(view->web)) webkit_web_view_go_back(view->web);
  if (event->button == 9 && webkit_web_view_can_go_forward(view->web)) webkit_web_view_go_forward(view->web);
  return TRUE;
}

void on_counted_matches(WebKitFindController*, guint count, gpointer data) {
  auto* view = static_cast<View*>(data);
  FindBar* bar = view->top ? view->top->find_bar.get() : nullptr;
  if (!bar || bar->searched != view->label) return;
  gtk_label_set_text(GTK_LABEL(bar->count), match_count_text(count).c_str());
}

void on_failed_to_find(WebKitFindController*, gpointer data) { on_counted_matches(nullptr, 0, data); }

void on_find_changed(GtkSearchEntry*, gpointer top) {
  GtkShell::instance->search_find_text(static_cast<TopLevel*>(top));
}
void on_find_next(GtkWidget*, gpointer top) { GtkShell::instance->find_step(static_cast<TopLevel*>(top), true); }
void on_find_previous(GtkWidget*, gpointer top) {
  GtkShell::instance->find_step(static_cast<TopLevel*>(top), false);
}
void on_find_mode(GObject* bar, GParamSpec*, gpointer top) {
  if (!gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(bar))) GtkShell::instance->on_find_closed(static_cast<TopLevel*>(top));
}

// Names a control for screen readers and gives it the same words as a tooltip.
void name_control(GtkWidget* widget, const char* name) {
  atk_object_set_name(gtk_widget_get_accessible(widget), name);
  gtk_widget_set_tooltip_text(widget, name);
}

GtkWidget* find_button(const char* icon, const char* name, void (*handler)(GtkWidget*, gpointer), TopLevel* top) {
  GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
  name_control(button, name);
  // With the window's own handlers: they come off before it is destroyed.
  top->signals.push_back(connect(button, "clicked", handler, top));
  return button;
}

void on_print_failed(WebKitPrintOperation*, GError* error, gpointer data) {
  std::string why = error && error->message ? error->message : "the printer did not take it";
  shell_diag("printing failed: " + why);
  // Over the window that printed, when it is still there.
  View* view = GtkShell::instance->find(*static_cast<std::string*>(data));
  GtkWindow* top = view && view->top ? view->top->window : nullptr;
  GtkWidget* message = gtk_message_dialog_new(top,
                                              GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                              "The page could not be printed.");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(message), "%s", why.c_str());
  g_signal_connect(message, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(message);
}

void free_label(gpointer data, GClosure*) { delete static_cast<std::string*>(data); }

void on_print_finished(WebKitPrintOperation* operation, gpointer) { g_object_unref(operation); }

void on_print_response(GtkDialog* dialog, gint response, gpointer data) {
  GtkShell& shell = *GtkShell::instance;
  Browsing& b = shell.browsing();
  ObjectRef<WebKitPrintOperation> operation = std::move(b.print_operation);
  b.print_dialog = nullptr;
  if (response == GTK_RESPONSE_OK && operation) {
    auto* unix_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
    b.print_settings.reset(gtk_print_unix_dialog_get_settings(unix_dialog));
    if (GtkPageSetup* setup = gtk_print_unix_dialog_get_page_setup(unix_dialog))
      b.page_setup.reset(GTK_PAGE_SETUP(g_object_ref(setup)));
    if (GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(unix_dialog))
      gtk_print_settings_set_printer(b.print_settings, gtk_printer_get_name(printer));
    webkit_print_operation_set_print_settings(operation, b.print_settings);
    if (b.page_setup) webkit_print_operation_set_page_setup(operation, b.page_setup);
    g_signal_connect_data(operation.get(), "failed", G_CALLBACK(on_print_failed),
                          new std::string(*static_cast<std::string*>(data)), free_label, GConnectFlags{});
    // The operation lives until the printer has the page.
    g_signal_connect(operation.get(), "finished", G_CALLBACK(on_print_finished), nullptr);
    WebKitPrintOperation* printing = WEBKIT_PRINT_OPERATION(g_object_ref(operation.get()));
    webkit_print_operation_print(printing);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_print_dialog_destroyed(GtkWidget* dialog, gpointer) {
  // Also when its window closes under it, without an answer.
  Browsing& b = GtkShell::instance->browsing();
  if (b.print_dialog != dialog) return;
  b.print_dialog = nullptr;
  b.print_operation.reset();
}

}  // namespace

// --- the shell's side ---------------------------------------------------------------

void GtkShell::connect_browsing(View* view) {
  WebKitWebView* web = view->web;
  view->signals.push_back(connect(web, "context-menu", on_dashboard_context_menu, view));
  view->signals.push_back(connect(web, "print", on_print_request, view));
  view->signals.push_back(connect(web, "scroll-event", on_scroll, view));
  view->signals.push_back(connect(web, "button-press-event", on_button_press, view));
}

Status GtkShell::set_zoom(const std::string& label, double level) {
  View* view = find(label);
  if (!view) return fail("window not found: " + label);
  webkit_web_view_set_zoom_level(view->web, level);
  return {};
}

void GtkShell::ask_zoom(View* view, ZoomStep step) {
  if (!exiting() && handlers_.zoom) handlers_.zoom(view->label, step);
}

bool GtkShell::on_browsing_item(TopLevel* top, const std::string& id) {
  // Only a dashboard window's page goes back, prints or zooms: the setup
  // window's page has nowhere else to be.
  View* view = top->notebook ? current_view(top) : nullptr;
  if (id == "back") {
    if (view && webkit_web_view_can_go_back(view->web)) webkit_web_view_go_back(view->web);
  } else if (id == "forward") {
    if (view && webkit_web_view_can_go_forward(view->web)) webkit_web_view_go_forward(view->web);
  } else if (id == "find") {
    open_find_bar(top);
  } else if (id == "find_next" || id == "find_previous") {
    find_step(top, id == "find_next");
  } else if (id == "print") {
    if (view) print_view(view, nullptr);
  } else if (id == "zoom_in" || id == "zoom_out" || id == "actual_size") {
    if (view)
      ask_zoom(view, id == "zoom_in" ? ZoomStep::In : id == "zoom_out" ? ZoomStep::Out : ZoomStep::Reset);
  } else {
    return false;
  }
  return true;
}

void GtkShell::update_history_items(TopLevel* top) {
  View* view = current_view(top);
  if (top->back_item) gtk_widget_set_sensitive(top->back_item, view && webkit_web_view_can_go_back(view->web));
  if (top->forward_item)
    gtk_widget_set_sensitive(top->forward_item, view && webkit_web_view_can_go_forward(view->web));
}

bool theme_background(GtkWidget* widget, GdkRGBA& color) {
  GtkWidget* top = widget ? gtk_widget_get_toplevel(widget) : nullptr;
  return top && GTK_IS_WINDOW(top) &&
         gtk_style_context_lookup_color(gtk_widget_get_style_context(top), "theme_bg_color", &color);
}

namespace {

// The page's own background as it is painted: the root element's, else the
// body's (CSS takes the canvas's from the body when the root has none). Read
// in a world of its own, where the page's scripts cannot stand in for
// getComputedStyle.
constexpr const char* kBackgroundWorld = "merivane-background";
constexpr const char* kReadBackground =
    "(function () {"
    "  var seen = [document.documentElement, document.body].filter(Boolean).map(function (e) {"
    "    return getComputedStyle(e).backgroundColor; });"
    "  return seen.filter(function (c) { return c && c !== 'transparent' && !/^rgba\\(.*,\\s*0\\)$/.test(c); })[0] || '';"
    "})()";

struct BackgroundRead {
  std::string key;
};

void on_background_read(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<BackgroundRead> read(static_cast<BackgroundRead*>(data));
  auto* web = WEBKIT_WEB_VIEW(source);
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(web, result, nullptr);
  if (!value) return;  // the view went, or the page with it
  GdkRGBA color{};
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  // Only a colour the page paints all over: a see-through one would show
  // whatever is behind.
  bool painted = text && gdk_rgba_parse(&color, text) && color.alpha >= 1.0;
  g_free(text);
  g_object_unref(value);
  if (GtkShell::instance) GtkShell::instance->remember_page_background(web, read->key, painted ? &color : nullptr);
}

}  // namespace

std::string GtkShell::page_background_key(View* view, const std::string& address) {
  auto origin = web_origin(address);
  GdkRGBA theme{};
  if (!origin || !view->top || !theme_background(GTK_WIDGET(view->top->window), theme)) return {};
  char* shade = gdk_rgba_to_string(&theme);
  std::string key = *origin + " " + shade;
  g_free(shade);
  return key;
}

void GtkShell::remember_page_background(WebKitWebView* web, const std::string& key, const GdkRGBA* color) {
  if (color) {
    browsing().page_backgrounds[key] = *color;
    return;
  }
  // A page that paints no background of its own shows the view's: the
  // theme's, as every view has it before its first page, not the colour
  // another page of its origin had.
  browsing().page_backgrounds.erase(key);
  GdkRGBA theme{};
  if (theme_background(GTK_WIDGET(web), theme)) webkit_web_view_set_background_color(web, &theme);
}

void GtkShell::show_loading_background(View* view, const std::string& address) {
  if (!view->top) return;
  GdkRGBA background{};
  std::string key = page_background_key(view, address);
  auto known = key.empty() ? browsing().page_backgrounds.end() : browsing().page_backgrounds.find(key);
  if (known != browsing().page_backgrounds.end())
    background = known->second;
  else if (!theme_background(GTK_WIDGET(view->top->window), background))
    return;
  webkit_web_view_set_background_color(view->web, &background);
}

void GtkShell::on_browsing_load(View* view, WebKitLoadEvent event) {
  if (!view->top || !view->top->notebook) return;
  if (current_view(view->top) == view) update_history_items(view->top);
  const char* uri = webkit_web_view_get_uri(view->web);
  std::string address = uri ? uri : "";
  if (event == WEBKIT_LOAD_STARTED) show_loading_background(view, address);
  // A stand-in speaks for the server, not for the practice's pages.
  if (event == WEBKIT_LOAD_FINISHED && !view->stand_in_loading) {
    std::string key = page_background_key(view, address);
    if (!key.empty())
      webkit_web_view_evaluate_javascript(view->web, kReadBackground, -1, kBackgroundWorld, nullptr, nullptr,
                                          on_background_read, new BackgroundRead{std::move(key)});
  }
  // Spell checking waits until the first dashboard page is on screen: its
  // dictionaries are loaded when it is turned on.
  if (event == WEBKIT_LOAD_FINISHED && !browsing().spelling_started) {
    browsing().spelling_started = true;
    browsing().spelling_idle = SourceId(g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer data) -> gboolean {
          auto* shell = static_cast<GtkShell*>(data);
          shell->browsing().spelling_idle.ended();
          std::vector<std::string> names;
          for (const gchar* const* n = g_get_language_names(); n && *n; ++n) names.emplace_back(*n);
          std::vector<std::string> languages = spelling_languages(names);
          WebKitWebContext* context = shell->context_.get();
          webkit_web_context_set_spell_checking_enabled(context, TRUE);
          // Without a language of its own, WebKit takes the desktop's default.
          if (!languages.empty()) {
            std::vector<const gchar*> list;
            for (const auto& l : languages) list.push_back(l.c_str());
            list.push_back(nullptr);
            webkit_web_context_set_spell_checking_languages(context, list.data());
          }
          return G_SOURCE_REMOVE;
        },
        this, nullptr));
  }
}

void GtkShell::on_browsing_tab_switched(TopLevel* top, View* view) {
  if (!top->notebook) return;
  update_history_items(top);
  FindBar* bar = top->find_bar.get();
  if (!bar || !view || bar->shown_for == view->label) return;
  // The bar goes with the tab it searched, and the tab in front gets its
  // own search back, open or closed.
  if (View* left = find(bar->shown_for)) {
    left->find_open = gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(bar->bar));
    left->find_text = gtk_entry_get_text(GTK_ENTRY(bar->entry));
    if (bar->searched == left->label) {
      webkit_find_controller_search_finish(webkit_web_view_get_find_controller(left->web));
      bar->searched.clear();
    }
  }
  bar->shown_for = view->label;
  gtk_label_set_text(GTK_LABEL(bar->count), "");
  if (!view->find_open) {
    gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(bar->bar), FALSE);
    gtk_entry_set_text(GTK_ENTRY(bar->entry), "");
    return;
  }
  gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(bar->bar), TRUE);
  gtk_entry_set_text(GTK_ENTRY(bar->entry), view->find_text.c_str());
  search_find_text(top);
}

bool GtkShell::on_window_key(TopLevel* top, GdkEventKey* event) {
  if (top->notebook) {
    auto modifiers = GdkModifierType(event->state & gtk_accelerator_get_default_mod_mask());
    int to = tab_for_key(event->keyval, modifiers, gtk_notebook_get_current_page(top->notebook),
                         gtk_notebook_get_n_pages(top->notebook));
    if (to >= 0) {
      show_tab(top, to);
      return true;
    }
  }
  return false;
}

void GtkShell::show_tab(TopLevel* top, int page) {
  if (!top->notebook || page < 0 || page >= gtk_notebook_get_n_pages(top->notebook)) return;
  gtk_notebook_set_current_page(top->notebook, page);
  // Keys go on to the page, never to the tab strip.
  if (View* view = current_view(top)) gtk_widget_grab_focus(GTK_WIDGET(view->web.get()));
}

// The menu's editing items and their keys (Ctrl+A, Ctrl+V…) act on a text
// field of ours that has the focus (the find bar), never on the page behind.
bool GtkShell::edit_focused_field(TopLevel* top, const std::string& id) {
  GtkWidget* focus = top ? gtk_window_get_focus(top->window) : nullptr;
  if (!focus || !GTK_IS_EDITABLE(focus)) return false;
  GtkEditable* field = GTK_EDITABLE(focus);
  if (id == "cut")
    gtk_editable_cut_clipboard(field);
  else if (id == "copy")
    gtk_editable_copy_clipboard(field);
  else if (id == "paste")
    gtk_editable_paste_clipboard(field);
  else if (id == "select_all")
    gtk_editable_select_region(field, 0, -1);
  else if (id != "undo" && id != "redo")  // a field of GTK 3 has no history; never the page's
    return false;
  return true;
}

void GtkShell::open_find_bar(TopLevel* top) {
  if (!top->notebook) return;
  if (!top->find_bar) {
    auto bar = std::unique_ptr<FindBar, FindBarDeleter>(new FindBar);
    bar->bar = gtk_search_bar_new();
    gtk_search_bar_set_show_close_button(GTK_SEARCH_BAR(bar->bar), TRUE);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    bar->entry = gtk_search_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(bar->entry), 30);
    gtk_entry_set_placeholder_text(GTK_ENTRY(bar->entry), "Find in page");
    name_control(bar->entry, "Find in page");
    GtkWidget* previous = find_button("go-up-symbolic", "Previous match", on_find_previous, top);
    GtkWidget* next = find_button("go-down-symbolic", "Next match", on_find_next, top);
    bar->count = gtk_label_new("");
    gtk_label_set_width_chars(GTK_LABEL(bar->count), 12);
    gtk_box_pack_start(GTK_BOX(row), bar->entry, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), previous, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), next, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), bar->count, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(bar->bar), row);
    // Escape in the entry closes the bar.
    gtk_search_bar_connect_entry(GTK_SEARCH_BAR(bar->bar), GTK_ENTRY(bar->entry));
    top->signals.push_back(connect(bar->entry, "search-changed", on_find_changed, top));
    top->signals.push_back(connect(bar->entry, "activate", on_find_next, top));
    top->signals.push_back(connect(bar->entry, "next-match", on_find_next, top));
    top->signals.push_back(connect(bar->entry, "previous-match", on_find_previous, top));
    top->signals.push_back(connect(bar->bar, "notify::search-mode-enabled", on_find_mode, top));
    // Below the page it searches, as a browser's is, never above the tabs.
    gtk_box_pack_start(GTK_BOX(top->box), bar->bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar->bar);
    top->find_bar = std::move(bar);
  }
  FindBar* bar = top->find_bar.get();
  if (View* view = current_view(top)) bar->shown_for = view->label;
  gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(bar->bar), TRUE);
  gtk_widget_grab_focus(bar->entry);
  gtk_editable_select_region(GTK_EDITABLE(bar->entry), 0, -1);
  if (gtk_entry_get_text_length(GTK_ENTRY(bar->entry)) > 0) search_find_text(top);
}

void GtkShell::search_find_text(TopLevel* top) {
  FindBar* bar = top->find_bar.get();
  View* view = current_view(top);
  if (!bar || !view) return;
  if (!bar->searched.empty() && bar->searched != view->label)
    if (View* old = find(bar->searched)) webkit_find_controller_search_finish(webkit_web_view_get_find_controller(old->web));
  bar->searched = view->label;
  WebKitFindController* finder = webkit_web_view_get_find_controller(view->web);
  if (!view->find_watched) {
    view->find_watched = true;
    view->signals.push_back(connect(finder, "counted-matches", on_counted_matches, view));
    view->signals.push_back(connect(finder, "failed-to-find-text", on_failed_to_find, view));
  }
  const char* text = gtk_entry_get_text(GTK_ENTRY(bar->entry));
  if (!text || !*text || !gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(bar->bar))) {
    webkit_find_controller_search_finish(finder);
    gtk_label_set_text(GTK_LABEL(bar->count), "");
    return;
  }
  guint32 options = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;
  webkit_find_controller_search(finder, text, options, G_MAXUINT);
  webkit_find_controller_count_matches(finder, text, options, G_MAXUINT);
}

void GtkShell::find_step(TopLevel* top, bool forward) {
  FindBar* bar = top->find_bar.get();
  if (!bar || gtk_entry_get_text_length(GTK_ENTRY(bar->entry)) == 0) {
    open_find_bar(top);
    return;
  }
  if (!gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(bar->bar))) {
    open_find_bar(top);
    return;
  }
  View* view = current_view(top);
  if (!view) return;
  if (bar->searched != view->label) {
    search_find_text(top);
    return;
  }
  WebKitFindController* finder = webkit_web_view_get_find_controller(view->web);
  if (forward)
    webkit_find_controller_search_next(finder);
  else
    webkit_find_controller_search_previous(finder);
}

void GtkShell::on_find_closed(TopLevel* top) {
  FindBar* bar = top->find_bar.get();
  if (!bar) return;
  if (View* searched = find(bar->searched))
    webkit_find_controller_search_finish(webkit_web_view_get_find_controller(searched->web));
  bar->searched.clear();
  gtk_label_set_text(GTK_LABEL(bar->count), "");
  if (View* view = current_view(top)) gtk_widget_grab_focus(GTK_WIDGET(view->web.get()));
}

void GtkShell::forget_find_bar(TopLevel* top) {
  FindBar* bar = top->find_bar.get();
  if (!bar) return;
  // What was searched for may be a client's name.
  gtk_entry_set_text(GTK_ENTRY(bar->entry), "");
  gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(bar->bar), FALSE);
}

void GtkShell::print_view(View* view, WebKitPrintOperation* operation) {
  Browsing& b = browsing();
  if (b.print_dialog) {
    // One print at a time: the open dialog comes forward.
    gtk_window_present(GTK_WINDOW(b.print_dialog));
    return;
  }
  b.print_operation = operation ? ObjectRef<WebKitPrintOperation>(WEBKIT_PRINT_OPERATION(g_object_ref(operation)))
                                : ObjectRef<WebKitPrintOperation>(webkit_print_operation_new(view->web));
  GtkWidget* dialog = gtk_print_unix_dialog_new("Print", view->top ? view->top->window : nullptr);
  auto* unix_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
  if (b.print_settings) gtk_print_unix_dialog_set_settings(unix_dialog, b.print_settings);
  if (b.page_setup) gtk_print_unix_dialog_set_page_setup(unix_dialog, b.page_setup);
  gtk_print_unix_dialog_set_embed_page_setup(unix_dialog, TRUE);
  // What WebKit lays out itself; the rest the printing system does.
  gtk_print_unix_dialog_set_manual_capabilities(
      unix_dialog, GtkPrintCapabilities(GTK_PRINT_CAPABILITY_NUMBER_UP | GTK_PRINT_CAPABILITY_NUMBER_UP_LAYOUT |
                                        GTK_PRINT_CAPABILITY_PAGE_SET | GTK_PRINT_CAPABILITY_REVERSE |
                                        GTK_PRINT_CAPABILITY_COPIES | GTK_PRINT_CAPABILITY_COLLATE |
                                        GTK_PRINT_CAPABILITY_SCALE | GTK_PRINT_CAPABILITY_GENERATE_PDF |
                                        GTK_PRINT_CAPABILITY_GENERATE_PS));
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  // Answered by signal: the loop keeps running while the dialog is open, so
  // the server's watcher, the restore and a quit all go on as usual.
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_print_response), new std::string(view->label), free_label,
                        GConnectFlags{});
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_print_dialog_destroyed), nullptr);
  b.print_dialog = dialog;
  gtk_window_present(GTK_WINDOW(dialog));
}

void GtkShell::end_browsing() {
  if (!browsing_) return;
  if (GtkWidget* dialog = std::exchange(browsing_->print_dialog, nullptr)) {
    browsing_->print_operation.reset();
    gtk_widget_destroy(dialog);
  }
  browsing_->spelling_idle.reset();
}

}  // namespace merivane::gtk
