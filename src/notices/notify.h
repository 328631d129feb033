#pragma once
// Notification text for other systems (the desktop's notifications are
// base/services.h's Notifier).
#include <string>
#include <string_view>

namespace merivane {

// The AppleScript that the macOS build hands to osascript: every double
// quote in text and title becomes backslash-quote; nothing else is escaped.
std::string applescript_notification(std::string_view text, std::string_view title);

}  // namespace merivane
