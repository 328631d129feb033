#pragma once
// The once-per-launch update check.
#include <filesystem>
#include <functional>
#include <string_view>

#include "update/updater.h"

namespace merivane {

class App;

struct UpdateFlowOptions {
  UpdaterConfig config = updater_config_from_build();
  // Posts a notification (text, title); nothing: show_notification.
  std::function<void(std::string_view text, std::string_view title)> notify;
};

// Runs on the update thread of a normal launch: removes the staging folders
// of an interrupted update (remove_stale_staging), waits the update delay,
// then checks, downloads, verifies and installs, reporting through
// updater.log in `data_dir`, the tray status and a notification. A build
// without an endpoint or key logs that once and leaves the tray alone. Never
// throws.
void run_update_check(App& app, std::filesystem::path data_dir);
void run_update_check(App& app, std::filesystem::path data_dir, const UpdateFlowOptions& options);

}  // namespace merivane
