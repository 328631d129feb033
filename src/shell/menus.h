#pragma once
// The application menu, the tray icon and their handlers.
#include <string>
#include <vector>

#include "platform/shell.h"

#include "util/result.h"

namespace merivane {

class App;

// Built once by the setup hook, in this order. Errors end start-up. The
// application menu is the menu bar of every window: the dashboard windows' and
// the setup window's.
[[nodiscard]] Status build_app_menu(App& app);
[[nodiscard]] Status build_tray(App& app);

// Replaces the tray menu with a status item on top (id and label) and sets
// the tooltip. Any thread, the main one included: the change is queued for
// the main thread and the call returns at once. Never fails; on any error
// the tray keeps its current state.
void set_tray_status(App& app, const std::string& id, const std::string& label, const std::string& tooltip);
// The same with several entries on top (a line of text and its action).
void set_tray_status(App& app, std::vector<MenuItem> status, const std::string& tooltip);

// Both menus again, with what they show now (a status, "Install update…"),
// for items whose state changed meanwhile ("Go back to version X…" once the
// copy of the data from before this version exists). Any thread: queued for
// the main thread.
void refresh_menus(App& app);

// Shows "Install update…" in the application menu while an update waits for
// the user's word, and takes it away again. Any thread: queued for the main
// thread.
void show_install_update_item(App& app, bool shown);
// Shows "Restart to apply update" in the application menu of every window
// once an update is installed, as the tray's restart item. Any thread.
void show_restart_item(App& app);

// The server's output and the updater's log, with the desktop's viewer; a
// notification when there are none yet. Main thread.
void show_diagnostic_logs(App& app);

// Handlers (main thread). Unknown ids are ignored.
void on_app_menu(App& app, const std::string& id);
void on_tray_menu(App& app, const std::string& id);
struct TrayClick;
void on_tray_icon(App& app, const TrayClick& click);

}  // namespace merivane
