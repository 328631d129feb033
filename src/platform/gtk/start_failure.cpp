/*
 * Shows a start error in a modal GTK dialog, falls back to a desktop notification, and returns the
 * name of the route that worked.
 */
#include "platform/gtk/start_failure.h"

#include <gtk/gtk.h>

namespace merivane {

std::string show_start_failure(const NotificationSender& sender, const std::string& headline,
                               const std::string& text) {
  // Unlike gtk_init, this returns false when no display opens instead of ending the process, so
  // the fallback is reached.
  if (gtk_init_check(nullptr, nullptr)) {
    // The "%s" format keeps a percent sign in the headline literal.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                               "%s", headline.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), sender.app_name.c_str());
    // The text can be copied into a message to support.
    if (GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))) {
      GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
      for (GList* l = labels; l; l = l->next)
        if (GTK_IS_LABEL(l->data)) gtk_label_set_selectable(GTK_LABEL(l->data), TRUE);
      g_list_free(labels);
    }
    gtk_dialog_run(GTK_DIALOG(dialog));
    // No main loop follows, so pending events are run here to take the window off the screen.
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return "dialog";
  }
  if (send_notification_now(sender, headline, text)) return "notification";
  return "";
}

}  // namespace merivane
