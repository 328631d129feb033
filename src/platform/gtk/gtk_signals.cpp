// The toolkit's signals, handed to the shell: the user data is the View or
// TopLevel a handler was connected for.
#include "platform/gtk/gtk_signals.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/gtk/gtk_shell_impl.h"
#include "platform/page_origins.h"
#include "platform/permissions.h"
#include "util/log.h"
#include "util/start_marks.h"

namespace merivane::gtk {

void on_load_changed(WebKitWebView* web, WebKitLoadEvent event, gpointer data) {
  auto* view = static_cast<View*>(data);
  GtkShell& shell = *GtkShell::instance;
  const char* uri = webkit_web_view_get_uri(web);
  std::string url = uri ? uri : "";
  // The page that listened is gone from here on, until the new one says it
  // listens again.
  if (event == WEBKIT_LOAD_STARTED) shell.on_page_loading(view, url);
  // From here a load of the same address is the page's (a reload) again.
  if (event == WEBKIT_LOAD_COMMITTED) view->in_place_loading.clear();
  // The window's own page runs in the spare's process now; the spare can go.
  if (event == WEBKIT_LOAD_COMMITTED) shell.retire_spare(view);
  if (event == WEBKIT_LOAD_COMMITTED) start_mark("load committed: " + view->label);
  shell.on_browsing_load(view, event);
  if (event == WEBKIT_LOAD_FINISHED && bench_marks_wanted()) {
    // A stand-in (the opening page) is not the window's own page.
    std::string what = view->stand_in_loading ? "stand-in" : "page";
    start_mark(what + " loaded: " + view->label);
    shell_diag(what + " load finished: " + view->label + " " + std::to_string(static_cast<long long>(ms_since_exec())));
  }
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
  // Refusals of other kinds (policy, downloads, plugins) are not the server's
  // silence; for a network failure the product may show a page of its own,
  // put in place here, where the toolkit's error page would otherwise go.
  bool network = error && error->domain != WEBKIT_POLICY_ERROR && error->domain != WEBKIT_DOWNLOAD_ERROR &&
                 error->domain != WEBKIT_PLUGIN_ERROR;
  GtkShell& shell = *GtkShell::instance;
  if (network && uri && !shell.exiting() && shell.handlers().load_failed &&
      shell.handlers().load_failed(view->label, uri))
    return TRUE;
  return FALSE;
}

void on_title_changed(GObject*, GParamSpec*, gpointer data) {
  GtkShell::instance->on_view_title(static_cast<View*>(data));
}

// A person's click on a link, told apart from what a script, a redirect or a
// refresh starts: only a click may hand an outside address to the desktop.
// WebKit counts as a click whatever runs inside one too (a script's
// a.click() on a link it made, a link it rewrote as it was pressed), so the
// address is compared with what the pressed link pointed at.
static NavigationCause cause_of(const View* view, WebKitNavigationAction* action, const std::string& uri) {
  if (!action) return NavigationCause::Other;
  bool click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (!click || !webkit_navigation_action_is_user_gesture(action)) return NavigationCause::Other;
  return !view->pressed_link.empty() && uri == view->pressed_link ? NavigationCause::LinkClick
                                                                  : NavigationCause::ChangedLinkClick;
}

gboolean on_link_press(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* view = static_cast<View*>(data);
  std::string link;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    link = text ? text : "";
    g_free(text);
  }
  view->pressed_link = std::move(link);
  JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, none);
  g_object_unref(none);
  return TRUE;
}

static void person_acted(View* view) {
  view->pressed_at = std::chrono::steady_clock::now();
  view->press_unused = true;
}

gboolean on_person_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->type == GDK_BUTTON_PRESS) person_acted(static_cast<View*>(data));
  return FALSE;
}

gboolean on_person_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  // The keys that follow a link or press a button.
  switch (event->keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
    case GDK_KEY_space:
      person_acted(static_cast<View*>(data));
      break;
    default:
      break;
  }
  return FALSE;
}

static void report_new_window(View* view, WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string url = uri ? uri : "";
  std::string label = view->label;
  NavigationCause cause = cause_of(view, action, url);
  GtkShell& shell = *GtkShell::instance;
  // The product decides what happens instead; it may create windows, which
  // must not happen inside WebKit's own signal.
  if (shell.handlers().new_window_request)
    shell.post([label, url, cause] {
      if (GtkShell::instance && GtkShell::instance->handlers().new_window_request)
        GtkShell::instance->handlers().new_window_request(label, url, cause);
    });
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  report_new_window(static_cast<View*>(data), action);
  return nullptr;  // the request itself is always refused
}

static std::string request_uri(WebKitURIRequest* request) {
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
  NavigationCause cause = NavigationCause::Other;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // Decided here, before the request is sent, for the top frame and every
    // frame alike (WebKit does not say which one navigates, and an outside
    // address is refused in either). Documents the view makes itself
    // (about:blank, data:, blob:) are frames' own loading as often as not;
    // a top frame's is decided at its response below.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    uri = request_uri(webkit_navigation_action_get_request(action));
    cause = cause_of(view, action, uri);
    if (cause == NavigationCause::Other && is_local_document(uri)) return FALSE;
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    uri = request_uri(webkit_response_policy_decision_get_request(response));
  } else {
    return FALSE;
  }
  // The application's own page shown in place: the handler may refuse any
  // load of the dashboard while its server is away, but not this one.
  if (cause == NavigationCause::Other && !view->in_place_loading.empty() && uri == view->in_place_loading)
    return FALSE;
  if (GtkShell::instance->navigation_allowed(view, uri, cause)) return FALSE;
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

bool editing_context_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return true;
    default:
      return false;
  }
}

bool keep_editing_items(WebKitContextMenu* menu) { return keep_context_items(menu, editing_context_action); }

bool keep_context_items(WebKitContextMenu* menu, bool (*keep)(WebKitContextMenuAction)) {
  std::vector<WebKitContextMenuItem*> doomed;
  bool after_separator = true;  // a separator at the top goes too
  WebKitContextMenuItem* last_kept = nullptr;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    if (webkit_context_menu_item_is_separator(item)) {
      if (after_separator) doomed.push_back(item);
      else last_kept = item;
      after_separator = true;
    } else if (keep(webkit_context_menu_item_get_stock_action(item))) {
      last_kept = item;
      after_separator = false;
    } else {
      doomed.push_back(item);
    }
  }
  if (last_kept && webkit_context_menu_item_is_separator(last_kept)) doomed.push_back(last_kept);
  for (auto* item : doomed) webkit_context_menu_remove(menu, item);
  return webkit_context_menu_get_n_items(menu) == 0;
}

gboolean on_app_page_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) {
  return keep_editing_items(menu) ? TRUE : FALSE;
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

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  return GtkShell::instance->on_window_key(static_cast<TopLevel*>(data), event) ? TRUE : FALSE;
}

void on_tab_close_clicked(GtkButton*, gpointer data) {
  // The view may go away inside the handler; act on its label afterwards.
  std::string label = static_cast<View*>(data)->label;
  if (View* v = GtkShell::instance->find(label)) GtkShell::instance->request_close(v);
}

gboolean on_unix_signal(gpointer data) {
  static_cast<GtkShell*>(data)->quit_on_signal();
  return G_SOURCE_CONTINUE;
}

gboolean show_pending_top(gpointer data) {
  auto* top = static_cast<TopLevel*>(data);
  top->pending_show.ended();
  start_mark("window presented");
  GtkShell::instance->present(top);
  return G_SOURCE_REMOVE;
}

}  // namespace merivane::gtk
