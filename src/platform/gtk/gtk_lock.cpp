// The lock: in every top-level window the lock's page takes the place of the
// window's own content, which is hidden (never merely covered), so that
// nothing of the practice is drawn, read by the accessibility tree or
// reached by the keyboard, while its pages keep their state for the unlock.
#include <algorithm>
#include <string>

#include "platform/gtk/bridge_text.h"
#include "platform/gtk/gtk_shell_impl.h"
#include "platform/gtk/gtk_signals.h"
#include "util/log.h"

namespace merivane::gtk {

namespace {

GtkWidget* own_content(TopLevel* top) {
  if (top->notebook) return GTK_WIDGET(top->notebook);
  return top->single ? GTK_WIDGET(top->single->web.get()) : nullptr;
}

// A lock page whose web process ended would leave nothing to unlock with.
void on_lock_page_terminated(WebKitWebView* web, WebKitWebProcessTerminationReason reason, gpointer data) {
  on_web_process_terminated(web, reason, data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  webkit_web_view_reload(web);
}

}  // namespace

void GtkShell::set_top_title(TopLevel* top, const std::string& own) {
  gtk_window_set_title(top->window, locked() ? lock_title_.c_str() : own.c_str());
}

void GtkShell::close_dialogs() {
  if (open_dialog_) gtk_dialog_response(GTK_DIALOG(open_dialog_), GTK_RESPONSE_CANCEL);
  end_browsing();
  // Hiding a native dialog ends its run as a cancel.
  if (open_native_) gtk_native_dialog_hide(open_native_);
  for (const auto& top : tops_) forget_find_bar(top.get());
}

void GtkShell::lock_impl(const std::string& app_page, const std::string& title) {
  lock_page_ = app_page;
  lock_title_ = title;
  close_dialogs();
  for (const auto& top : tops_) lock_top(top.get());
  shell_diag("every window shows the lock");
}

void GtkShell::unlock_impl() {
  for (const auto& top : tops_) unlock_top(top.get());
}

void GtkShell::lock_top(TopLevel* top) {
  if (top->lock_view) return;
  auto view = std::make_unique<View>();
  view->label = std::string(kLockPagePrefix) + std::to_string(++lock_serial_);
  view->options.label = view->label;
  // Named for the window it locks, so that each lock page has an address
  // of its own (the page itself ignores the fragment).
  View* own = current_view(top);
  view->options.app_page = lock_page_ + "#" + (own ? own->label : view->label);
  view->ucm = new_content_manager();
  if (!view->ucm) {
    shell_diag("the lock's page cannot be shown: the page bridge scripts are missing");
    return;
  }
  // The lock's pages share one web process of their own.
  WebKitWebView* related = lock_views_.empty() ? nullptr : lock_views_.front()->web.get();
  view->web = new_web_view(view->ucm, related);
  View* v = view.get();
  v->top = top;
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  v->signals.push_back(connect(v->ucm.get(), signal.c_str(), on_bridge_signal, v));
  v->signals.push_back(connect(v->web.get(), "load-changed", on_load_changed, v));
  v->signals.push_back(connect(v->web.get(), "create", on_create, v));
  v->signals.push_back(connect(v->web.get(), "decide-policy", on_decide_policy, v));
  v->signals.push_back(connect(v->web.get(), "context-menu", on_app_page_context_menu, v));
  v->signals.push_back(connect(v->web.get(), "web-process-terminated", on_lock_page_terminated, v));
  lock_views_.push_back(std::move(view));
  top->lock_view = v;

  if (GtkWidget* content = own_content(top)) gtk_widget_hide(content);
  gtk_box_pack_start(GTK_BOX(top->box), GTK_WIDGET(v->web.get()), TRUE, TRUE, 0);
  gtk_widget_show(GTK_WIDGET(v->web.get()));
  gtk_window_set_title(top->window, lock_title_.c_str());
  load_page_impl(v->label);
  gtk_widget_grab_focus(GTK_WIDGET(v->web.get()));
}

void GtkShell::unlock_top(TopLevel* top) {
  View* v = std::exchange(top->lock_view, nullptr);
  if (!v) return;
  std::string label = v->label;
  v->signals.clear();
  gtk_container_remove(GTK_CONTAINER(top->box), GTK_WIDGET(v->web.get()));
  gtk_widget_destroy(GTK_WIDGET(v->web.get()));
  std::erase_if(lock_views_, [&](const auto& view) { return view.get() == v; });
  std::erase(loads_waiting_for_filter_, label);
  page_closed(label);
  if (GtkWidget* content = own_content(top)) gtk_widget_show(content);
  View* front = current_view(top);
  set_top_title(top, front && !front->options.title.empty() ? front->options.title : identity().name);
  // A dashboard window takes its page's title back, as before the lock.
  update_window_title(top);
  if (front) gtk_widget_grab_focus(GTK_WIDGET(front->web.get()));
}

}  // namespace merivane::gtk
