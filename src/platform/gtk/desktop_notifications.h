#pragma once
// The desktop's notification server (org.freedesktop.Notifications on the
// session bus), reached through GIO. No GLib type appears here: the GTK
// shell owns one client, and the entry point uses the blocking send when
// start-up fails before any loop runs.
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/shell.h"

namespace merivane {

// Who sends: shown by the server and used to group the notifications.
struct NotificationSender {
  std::string app_name;
  // A file:// address of the icon, or an icon name from the theme; empty
  // for none.
  std::string icon;
  // The desktop entry's id without ".desktop" (the "desktop-entry" hint).
  std::string desktop_entry;
};

class DesktopNotifications {
 public:
  explicit DesktopNotifications(NotificationSender sender);
  ~DesktopNotifications();
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  // Sends one notification without waiting. The first send connects to the
  // session bus and asks the server what it can show (buttons, markup);
  // a missing bus or server is logged once and the notification dropped.
  // A chosen action reaches `on_action` from the server's signal. Main
  // thread (the default main context).
  void send(Notification notification);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Sends one notification and waits (a few seconds at most) for the server
// to take it; no buttons. For when no main loop runs. False when nothing
// took it.
bool send_notification_now(const NotificationSender& sender, const std::string& title, const std::string& text);

// The icon for notifications: a file:// address of the largest of `files`
// (by pixel size; the server scales it down), else the theme's `fallback`.
std::string notification_icon(const std::map<int, std::filesystem::path>& files, const std::string& fallback);

}  // namespace merivane
