#pragma once
// The application menu, the tray icon and their handlers.
#include <string>
#include <vector>

#include "base/services.h"
#include "platform/shell.h"
#include "util/result.h"

namespace merivane {

class App;

// Built once by the setup hook, in this order. Errors end start-up. The
// application menu is the menu bar of every window: the dashboard windows',
// the setup window's and the Preferences window's.
[[nodiscard]] Status build_app_menu(App& app);
[[nodiscard]] Status build_tray(App& app);

// What the parts change in the menus (MenuChanges): the tray's status on
// top of its items, "Install update…" and "Restart to apply update" in the
// application menu, and both menus rebuilt. Each change is queued for the
// main thread and the call returns at once; on any error the tray keeps its
// current state.
class AppMenus : public MenuChanges {
 public:
  explicit AppMenus(App& app) : app_(app) {}
  void set_tray_status(std::vector<MenuItem> status, std::string tooltip) override;
  void offer_install_update(bool shown) override;
  void offer_restart() override;
  void refresh() override;

 private:
  App& app_;
};

// The server's output and the updater's log, with the desktop's viewer; a
// notification when there are none yet. Main thread.
void show_diagnostic_logs(App& app);

// Handlers (main thread). Unknown ids are ignored.
void on_app_menu(App& app, const std::string& id);
void on_tray_menu(App& app, const std::string& id);
struct TrayClick;
void on_tray_icon(App& app, const TrayClick& click);

}  // namespace merivane
