#pragma once
// Handlers for the toolkit's signals and sources, connected by the shell's
// .cpp files. Each takes the View or TopLevel it was connected for (the shell
// itself for on_unix_signal) and hands the event to the shell.
#include "platform/gtk/gtk_shell_impl.h"

namespace merivane::gtk {

// A view's web view and content manager.
void on_load_changed(WebKitWebView* web, WebKitLoadEvent event, gpointer view);
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer view);
void on_title_changed(GObject*, GParamSpec*, gpointer view);
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer view);
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer view);
void on_web_close(WebKitWebView*, gpointer view);
void on_web_process_terminated(WebKitWebView* web, WebKitWebProcessTerminationReason reason, gpointer view);
// What a pressed link pointed at (link_press.js), and the presses and keys
// of the person at the view itself, which no page script can make.
gboolean on_link_press(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);
gboolean on_person_press(GtkWidget*, GdkEventButton* event, gpointer data);
gboolean on_person_key(GtkWidget*, GdkEventKey* event, gpointer data);
gboolean on_bridge_signal(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                          gpointer view);
// Views on the application's own pages: the context menu keeps its editing
// items only.
gboolean on_app_page_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                  gpointer view);
// The items an application page's context menu keeps: clipboard, selection,
// spelling and input. Reload, history, links, images, media and the
// inspector would lead the page away from the state the application keeps.
bool editing_context_action(WebKitContextMenuAction action);
// Removes every other item from `menu`, and the separators left at its ends
// or doubled; true when nothing is left (there is then nothing to show).
bool keep_editing_items(WebKitContextMenu* menu);
// The same with `keep` deciding which items stay.
bool keep_context_items(WebKitContextMenu* menu, bool (*keep)(WebKitContextMenuAction));

// A top-level window and its notebook.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer top);
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer top);
gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer top);
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer top);
void on_switch_page(GtkNotebook*, GtkWidget* page, guint, gpointer top);
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer top);
// A tab's close button.
void on_tab_close_clicked(GtkButton*, gpointer view);

// SIGTERM, SIGINT and SIGHUP (the shell).
gboolean on_unix_signal(gpointer shell);
// The idle source that shows a new tabbed window (the TopLevel).
gboolean show_pending_top(gpointer top);

}  // namespace merivane::gtk
