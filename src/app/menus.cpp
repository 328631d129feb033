#include "app/menus.h"

#include <functional>
#include <map>
#include <string_view>

#include "backup/backup_flow.h"
#include "platform/net.h"
#include "app/app.h"
#include "app/preferences_window.h"
#include "base/bundle_config.h"
#include "lock/lock_rules.h"
#include "update/flow.h"
#include "update/rollback.h"
#include "util/fs.h"
#include "util/log.h"

namespace merivane {

namespace {

constexpr const char* kTrayId = "main";

// "Go back to version X…", enabled only while there is a way back: a
// previous install kept beside this one and the copy of the data from
// before this version first ran.
MenuItem go_back_item(App& app, std::string id) {
  auto way = find_go_back(app.paths().data_dir);
  MenuItem item = MenuItem::custom(std::move(id), way ? go_back_label(way->to) : "Go back to the previous version…");
  item.enabled = way.has_value();
  return item;
}

// "Lock Merivane" while unlocked, "Unlock…" while locked.
MenuItem lock_item(App& app, const std::string& prefix, std::string accelerator = {}) {
  if (app.lock().locked()) return MenuItem::custom(prefix + lock::kUnlockItem, "Unlock…");
  return MenuItem::custom(prefix + lock::kLockItem, "Lock Merivane", std::move(accelerator));
}

// While locked only what shows no practice data is left of a menu.
std::vector<MenuItem> as_lock_allows(App& app, std::vector<MenuItem> menu) {
  return app.lock().locked() ? lock::menu_while_locked(menu) : menu;
}

std::vector<MenuItem> tray_entries(App& app) {
  return {MenuItem::custom("open", "Open Merivane"), lock_item(app, ""), MenuItem::custom("apikey", "Add access token…"),
          MenuItem::custom("claude", "Set up Claude Code (optional)…"),
          MenuItem::custom("logs", "Show diagnostic logs…"), MenuItem::separator(),
          MenuItem::custom("backup", "Back up practice data…"), MenuItem::custom("restore", "Restore from backup…"),
          go_back_item(app, "go_back"), MenuItem::separator(),
          MenuItem::custom("preferences", "Preferences…"), MenuItem::custom("quit", "Quit")};
}

// The status lines on top of each App's tray menu, so that a rebuild keeps
// them. Main thread only.
std::map<const App*, std::vector<MenuItem>>& tray_status() {
  static std::map<const App*, std::vector<MenuItem>> status;
  return status;
}

std::vector<MenuItem> tray_with_status(App& app, const std::vector<MenuItem>& status) {
  std::vector<MenuItem> menu = status;
  if (!menu.empty()) menu.push_back(MenuItem::separator());
  for (auto& item : tray_entries(app)) menu.push_back(std::move(item));
  return as_lock_allows(app, std::move(menu));
}

void show_and_focus_setup(App& app) {
  if (!app.shell().has_window(kSetupLabel)) return;
  (void)app.shell().show_window(kSetupLabel);
  (void)app.shell().focus_window(kSetupLabel);
}

}  // namespace

// Only these two files of the data directory are ever handed to the viewer.
// Where the desktop has no viewer for them, the folder that holds them
// opens instead, and where it has no file manager either, a window of
// Merivane's own shows them: the item never does nothing.
void show_diagnostic_logs(App& app) {
  const std::filesystem::path& data_dir = app.paths().data_dir;
  std::vector<std::filesystem::path> logs;
  for (const char* name : {"server.log", "updater.log"})
    if (file_exists(data_dir / name)) logs.push_back(data_dir / name);
  if (logs.empty()) {
    app.notifier().show("There are no diagnostic logs yet.", kProductName);
    return;
  }
  bool viewed = true;
  for (const auto& path : logs)
    if (auto opened = app.shell().open_local_file(path); !opened) {
      shell_diag("couldn't open " + path.string() + ": " + opened.error().text);
      viewed = false;
    }
  if (viewed) return;
  auto folder = app.shell().open_local_folder(data_dir);
  if (folder) return;
  shell_diag("couldn't open " + data_dir.string() + ": " + folder.error().text);
  std::string text;
  for (const auto& path : logs)
    text += path.string() + "\n\n" + read_file_or_empty(path).value_or(std::string()) + "\n\n";
  if (auto shown = app.shell().show_text_window("Diagnostic Logs \u2014 Merivane", text); !shown)
    shell_diag("couldn't show the diagnostic logs: " + shown.error().text);
}

namespace {

using M = MenuItem;

// The "Merivane" menu, the same in every window: the tray's actions too, as
// many desktops show no tray at all. With the offers, "Install update…"
// while an update waits for an administrator's password and "Restart to
// apply update" once one is installed.
MenuItem product_menu(App& app, const App::MenuOffers& offers) {
  std::vector<MenuItem> items = {M::standard("about"), M::separator(),
                                 M::custom("menu_preferences", "Preferences…", "<Primary>comma"),
                                 lock_item(app, "menu_", "<Primary><Shift>l"), M::separator(),
                                 M::custom("menu_apikey", "Add access token…"),
                                 M::custom("menu_claude", "Set up Claude Code (optional)…"),
                                 M::custom("menu_logs", "Show diagnostic logs…"), M::separator(),
                                 M::custom("menu_backup", "Back up practice data…"),
                                 M::custom("menu_restore", "Restore from backup…"),
                                 go_back_item(app, "menu_go_back"), M::separator()};
  // With automatic checks off, the user says when.
  if (!app.preferences().flag("updates", "check_automatically", true) && !updates_come_from_system())
    items.push_back(M::custom("menu_check_updates", "Check for updates now"));
  if (offers.install_update) items.push_back(M::custom("menu_install_update", "Install update…"));
  if (offers.restart) items.push_back(M::custom("menu_restart", "Restart to apply update"));
  items.push_back(M::separator());
  items.push_back(M::standard("quit"));
  return M::submenu(kProductName, std::move(items));
}

MenuItem edit_menu() {
  return M::submenu("Edit", {M::standard("undo"), M::standard("redo"), M::separator(), M::standard("cut"),
                             M::standard("copy"), M::standard("paste"), M::standard("select_all")});
}

// The menu bar of dashboard windows.
std::vector<MenuItem> app_menu_bar(App& app, const App::MenuOffers& offers) {
  MenuItem new_window = M::custom("new_window", "New Window", "<Primary>n");
  MenuItem new_tab = M::custom("new_tab", "New Tab", "<Primary>t");
  MenuItem reload = M::custom("reload", "Reload", "<Primary>r");
  return {
      product_menu(app, offers),
      M::submenu("File", {new_window, new_tab, M::separator(), M::standard("print"), M::separator(),
                          M::standard("close_tab"), M::standard("close_window")}),
      M::submenu("Edit", {M::standard("undo"), M::standard("redo"), M::separator(), M::standard("cut"),
                          M::standard("copy"), M::standard("paste"), M::standard("select_all"), M::separator(),
                          M::standard("find"), M::standard("find_next"), M::standard("find_previous")}),
      M::submenu("View", {reload, M::separator(), M::standard("back"), M::standard("forward"), M::separator(),
                          M::standard("zoom_in"), M::standard("zoom_out"), M::standard("actual_size"),
                          M::separator(), M::standard("fullscreen")}),
      M::submenu("Window", {M::standard("minimize"), M::standard("maximize")}),
  };
}

// The setup and Preferences windows': their forms need the editing items,
// and nothing of the dashboard's (windows, tabs, reload) belongs there.
std::vector<MenuItem> setup_menu_bar(App& app, const App::MenuOffers& offers) {
  return {product_menu(app, offers), edit_menu()};
}

Status set_menu_bars(App& app) {
  if (auto st = app.shell().set_app_menu(as_lock_allows(app, app_menu_bar(app, app.menu_offers()))); !st) return st;
  // Kept by label, so the Preferences window has its bar when it is made.
  if (auto st = app.shell().set_window_menu(kPreferencesLabel, as_lock_allows(app, setup_menu_bar(app, app.menu_offers())));
      !st)
    return st;
  return app.shell().set_window_menu(kSetupLabel, as_lock_allows(app, setup_menu_bar(app, app.menu_offers())));
}

// Rebuilt after the current event: the item's own activation may be what
// is running now.
void change_offers(App& app, std::function<void(App::MenuOffers&)> change) {
  (void)app.shell().post([&app, change = std::move(change)] {
    change(app.menu_offers());
    if (auto st = set_menu_bars(app); !st) shell_diag("could not rebuild the menu bars: " + st.error().text);
  });
}

}  // namespace

Status build_app_menu(App& app) { return set_menu_bars(app); }

void AppMenus::offer_install_update(bool shown) {
  change_offers(app_, [shown](App::MenuOffers& offers) { offers.install_update = shown; });
}

void AppMenus::offer_restart() {
  change_offers(app_, [](App::MenuOffers& offers) {
    offers.install_update = false;
    offers.restart = true;
  });
}

Status build_tray(App& app) {
  tray_status()[&app].clear();
  return app.shell().create_tray(kTrayId, tray_with_status(app, {}));
}

void AppMenus::refresh() {
  (void)app_.shell().post([&app = app_] {
    if (auto st = set_menu_bars(app); !st) shell_diag("could not rebuild the menu bars: " + st.error().text);
    if (app.shell().has_tray(kTrayId))
      (void)app.shell().set_tray_menu(kTrayId, tray_with_status(app, tray_status()[&app]));
  });
}

void AppMenus::set_tray_status(std::vector<MenuItem> status, std::string tooltip) {
  // The menu is rebuilt on the main thread, after whatever the caller is
  // doing: waiting for it here would hold a background thread on the main
  // loop (and the main thread on itself).
  (void)app_.shell().post([&app = app_, status = std::move(status), tooltip] {
    tray_status()[&app] = status;
    if (!app.shell().has_tray(kTrayId)) return;
    (void)app.shell().set_tray_menu(kTrayId, tray_with_status(app, status));
    (void)app.shell().set_tray_tooltip(kTrayId, tooltip);
  });
}

// An item that a locked menu no longer shows may still arrive (a key
// pressed as the menu was rebuilt): it does nothing while locked.
bool refused_while_locked(App& app, const std::string& id) {
  return app.lock().locked() && !lock::stays_while_locked(MenuItem::custom(id, {}));
}

void on_app_menu(App& app, const std::string& id) {
  if (refused_while_locked(app, id)) return;
  if (id == "new_window")
    app.shell().post([&app] { app.dashboard_action(&Dashboard::new_window); });
  else if (id == "new_tab")
    app.shell().post([&app] { app.dashboard_action(&Dashboard::new_tab); });
  else if (id == "reload")
    // A program that took the port since the window opened is shown by no reload.
    app.dashboard().with_port_checked([&app] { app.dashboard().reload(); });
  else if (id == "menu_install_update")
    app.update().install_waiting();
  else if (id == "menu_check_updates") {
    app.update().check_now(app.paths().data_dir);
  }
  else if (id == "menu_restart")
    app.shell().restart();
  else if (id == "menu_lock" || id == "menu_unlock")
    on_tray_menu(app, id.substr(std::string_view("menu_").size()));
  else if (id == "menu_preferences")
    open_preferences(app);
  else if (id == "menu_apikey" || id == "menu_claude" || id == "menu_logs" || id == "menu_backup" ||
           id == "menu_restore" || id == "menu_go_back")
    on_tray_menu(app, id.substr(std::string_view("menu_").size()));
}

void on_tray_menu(App& app, const std::string& id) {
  if (refused_while_locked(app, id)) return;
  if (id == "open") {
    app.activate_app();
  } else if (id == lock::kLockItem) {
    app.lock().lock_now("Lock Merivane was chosen");
  } else if (id == lock::kUnlockItem) {
    // The windows show the lock's page; bringing one forward is the way in.
    app.activate_app();
  } else if (id == "apikey") {
    if (!app.shell().has_window(kSetupLabel)) return;
    bool setup_complete = !setup_needed(app.paths().data_dir);
    if (setup_complete) app.want_setup_window(true);
    show_and_focus_setup(app);
    app.shell().emit_to(kSetupLabel, "show-api-key-form", Json{{"setup_complete", setup_complete}, {"token", nullptr}});
  } else if (id == "claude") {
    const AppPaths& paths = app.paths();
    app.want_setup_window(true);
    show_and_focus_setup(app);
    // The page needs to know whether first-run setup is still under way: the
    // wizard must then lead back to the practice form, not to the dashboards.
    app.shell().emit_to(kSetupLabel, "wizard_env",
                        Json{{"data_dir", paths.data_dir.string()},
                             {"resources_dir", paths.resource_dir.string()},
                             {"python_path", venv_python(paths.data_dir).string()},
                             {"setup_complete", !setup_needed(paths.data_dir)}});
    app.shell().emit_to(kSetupLabel, "wizard_needed", Json(true));
  } else if (id == "logs") {
    show_diagnostic_logs(app);
  } else if (id == "backup") {
    backup::back_up_practice_data(app.backup_services());
  } else if (id == "restore") {
    // An encrypted backup's key is pasted or chosen in the Preferences
    // window: the shell has no text field of its own.
    backup::restore_from_backup(app.backup_services(),
                                [&app](const fs::path& backup) { open_preferences_to_restore(app, backup); });
  } else if (id == "go_back") {
    choose_go_back(app.go_back_services());
  } else if (id == "preferences") {
    open_preferences(app);
  } else if (id == "quit") {
    app.shell().request_exit(0);
  } else if (id == "restart") {
    app.shell().restart();
  } else if (id == "install_update") {
    app.update().install_waiting();
  } else if (id == "update_failed") {
    app.dashboard().with_port_checked([&app] { app.dashboard().open_help(); }, [&app] { app.activate_app(); });
  } else if (id == "transcription") {
    // The macOS build names the Macs that can run it; on Linux no computer can yet.
    app.notifier().show("Speaker-labelled transcription is not supported on this computer yet.", kProductName);
  }
}

void on_tray_icon(App& app, const TrayClick& click) {
  // The icon brings the application back while locked too: to its lock.
  if (click.button == MouseButton::Left && click.state == ButtonState::Released && !click.double_click)
    app.activate_app();
}

}  // namespace merivane
