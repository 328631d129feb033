#pragma once
// User notifications.
#include <string>
#include <string_view>

namespace merivane {

// The AppleScript that the macOS build hands to osascript: every double
// quote in text and title becomes backslash-quote; nothing else is escaped.
std::string applescript_notification(std::string_view text, std::string_view title);

class App;

// Shows a desktop notification (org.freedesktop.Notifications through
// notify-send, started from an argument list). Never waits, never fails;
// one of the application's threads reaps notify-send. Any thread.
void show_notification(App& app, std::string_view text, std::string_view title);

}  // namespace merivane
