#pragma once
// User notifications.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace merivane {

// The AppleScript that the macOS build hands to osascript: every double
// quote in text and title becomes backslash-quote; nothing else is escaped.
std::string applescript_notification(std::string_view text, std::string_view title);

class App;

// Shows a desktop notification through the shell (the session bus's
// notification server, with the application's icon and desktop entry).
// Never waits, never fails. Any thread.
void show_notification(App& app, std::string_view text, std::string_view title);

// The same with buttons: `on_action` runs on the main thread with the id of
// the one a person chose. Desktops without buttons show the text alone.
void show_notification(App& app, std::string_view text, std::string_view title,
                       std::vector<NotificationAction> actions, std::function<void(const std::string&)> on_action);

}  // namespace merivane
