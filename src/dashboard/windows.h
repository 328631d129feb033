#pragma once
// Dashboard windows and tabs, their remembered routes, and the window actions
// of the menus. Every function here runs on the main thread unless noted.
#include <memory>
#include <string>

#include "platform/shell.h"
#include "util/result.h"

namespace merivane {

class App;
struct DashboardState;  // WindowRoutes, the label counter, the restore flag

std::shared_ptr<DashboardState> make_dashboard_state();

// Brings a dashboard window forward, or restores the saved ones. False, with
// the server-error screen brought forward instead, when another program
// holds the dashboard port. Main thread.
bool open_dashboards(App& app);
// True when nobody or the application's own server listens on the dashboard
// port; otherwise reports the other program on the server-error screen.
bool dashboard_port_is_ours(App& app);
// Menu actions (diagnostic lines on failure, as the menus expect).
void new_dashboard_window(App& app);
void new_dashboard_tab(App& app);
void reload_dashboard(App& app);
void open_help(App& app);

// Bookkeeping from the window-event hook.
void forget_dashboard_window(App& app, const std::string& label);
void remember_focused_window(App& app, const std::string& label);

// Shell callbacks for dashboard windows.
void on_dashboard_page_load(App& app, const std::string& label, const std::string& url);
void on_dashboard_new_window(App& app, const std::string& label, const std::string& url);
// The shell's own link handler: a dashboard window follows navigations within
// the dashboard only; any other address goes to the desktop's opener (web,
// mail and telephone addresses only) and the window stays where it is.
NavigationResponse on_dashboard_navigation(App& app, const std::string& label, const std::string& url);

}  // namespace merivane
