#pragma once
// The once-per-launch update check.
#include <filesystem>

namespace merivane {

class App;

// Runs on the update thread of a normal launch: waits the update delay, then
// checks, downloads, verifies and installs, reporting through updater.log,
// the tray status and a notification.
void run_update_check(App& app, std::filesystem::path data_dir);

}  // namespace merivane
