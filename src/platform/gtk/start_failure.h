#pragma once
// Telling a person who started the program from the desktop why it did not
// start: with no terminal, a line on standard error reaches nobody.
#include <string>

#include "platform/gtk/desktop_notifications.h"

namespace merivane {

// A plain GTK message dialog when the display can be opened (it waits until
// it is closed), else a notification through the session bus. Call only
// when no shell exists any more: the dialog runs a main loop of its own.
// Returns how the sentence went out: "dialog", "notification" or "" (it
// could not be shown).
std::string show_start_failure(const NotificationSender& sender, const std::string& headline,
                               const std::string& text);

}  // namespace merivane
