#include "update/flow.h"

#include "notices/notify.h"
#include "shell/app.h"
#include "shell/app_paths.h"
#include "shell/bundle_config.h"
#include "shell/menus.h"
#include "util/log.h"

namespace merivane {

namespace {

void set_failed_state(App& app) {
  set_tray_status(app, "update_failed", "⚠ Last update didn't complete — open Help",
                  "Merivane — last update didn't complete");
}

void set_restart_state(App& app) {
  set_tray_status(app, "restart", "↻ Restart to apply update", "Merivane — update ready, restart to apply");
}

// Errors can carry text from the server (a version, a platform key); keep
// each entry on one line of updater.log.
std::string one_line(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return text;
}

// data_dir from the registered state when the caller has none, else the
// platform's data directory for the bundle identifier.
std::optional<fs::path> log_dir(App& app, const fs::path& given) {
  if (!given.empty()) return given;
  if (auto state = app.state()) return state->data_dir;
  if (auto base = user_data_base()) return *base / bundle_id();
  return std::nullopt;
}

// A kill or a power cut during an earlier update's unpacking left its
// staging folders (an install's size each); they go at every start, before
// the delay, whether or not this launch gets as far as a check.
void remove_interrupted_update(const UpdaterConfig& config, const std::optional<fs::path>& dir) {
  if (config.bundle_kind == "deb") return;
  std::optional<InstallLocation> install = config.install;
  if (!install) {
    auto location = locate_running_install();
    if (!location) return;
    install = *location;
  }
  std::error_code ec;
  fs::path temp_dir = fs::temp_directory_path(ec);
  for (const auto& removed : remove_stale_staging(install->dir, ec ? fs::path() : temp_dir))
    log_line(dir, "Removed the files of an interrupted update: " + one_line(removed.string()));
}

void check_and_install(App& app, const std::optional<fs::path>& dir, const UpdateFlowOptions& options) {
  UpdaterConfig config = options.config;
  // A copy from a package, or one in a folder the installer did not make
  // (a prefix other programs share), is never replaced from here.
  constexpr const char* kPackageManaged = "Updates for this copy come from the system's package manager";
  if (config.bundle_kind == "deb") {
    log_line(dir, kPackageManaged);
    return;
  }
  if (!updater_configured(config)) {
    // Development and unsigned builds have nowhere to ask; saying so once is
    // enough, and a failure warning in the tray would only mislead.
    log_line(dir, "Updates are not configured for this build");
    return;
  }
  if (!config.install) {
    auto location = locate_running_install();
    if (!location || !check_install_marker(location->dir)) {
      log_line(dir, kPackageManaged);
      return;
    }
    config.install = *location;
  }
  log_line(dir, "Checking for updates (current v" + config.current_version + ")");

  auto updater = Updater::build(config);
  if (!updater) {
    log_line(dir, "Updater unavailable: " + one_line(updater.error().text));
    set_failed_state(app);
    return;
  }
  auto offered = updater->check();
  if (!offered && app.stopping()) return;
  if (!offered) {
    log_line(dir, "Update check failed: " + one_line(offered.error().text));
    set_failed_state(app);
    return;
  }
  if (!*offered) {
    log_line(dir, "Up to date (v" + config.current_version + ")");
    return;
  }
  const Update& update = **offered;
  log_line(dir, "Update available: v" + one_line(update.version));

  auto installed = updater->download_and_install(
      update,
      [](uint64_t chunk, std::optional<uint64_t> total) {
        // The chunk's own size, not a running total; nothing without a total.
        if (total) diag("Downloading update: " + std::to_string(chunk) + "/" + std::to_string(*total));
      },
      [] { diag("Download complete, installing…"); });
  if (!installed) {
    if (app.stopping()) {
      log_line(dir, "Update stopped: the application is quitting");
      return;
    }
    log_line(dir, "Install failed: " + one_line(installed.error().text));
    set_failed_state(app);
    return;
  }
  log_line(dir, "Update installed — restart to apply.");
  set_restart_state(app);
  if (options.notify) {
    options.notify("Restart Merivane when convenient — use the tray icon.", "Merivane Update Ready");
  } else {
    // The button does what the tray's restart item does.
    show_notification(app, "Restart Merivane when convenient — use the tray icon.", "Merivane Update Ready",
                      {{"restart", "Restart now"}}, [&app](const std::string& action) {
                        if (action == "restart") app.shell().restart();
                      });
  }
}

}  // namespace

void run_update_check(App& app, std::filesystem::path data_dir) {
  run_update_check(app, std::move(data_dir), UpdateFlowOptions{});
}

void run_update_check(App& app, std::filesystem::path data_dir, const UpdateFlowOptions& options) {
  auto dir = log_dir(app, data_dir);
  try {
    remove_interrupted_update(options.config, dir);
    // A launch that is already ending makes no check.
    if (!app.pause(app.timings().update_delay) || app.exit_requested()) return;
    UpdateFlowOptions stoppable = options;
    stoppable.config.stop = app.stop_token();
    check_and_install(app, dir, stoppable);
  } catch (const std::exception& e) {
    // The update thread must never take the application down.
    log_line(dir, std::string("Update check failed: ") + e.what());
    try {
      set_failed_state(app);
    } catch (...) {
    }
  } catch (...) {
    log_line(dir, "Update check failed: unexpected error");
  }
}

}  // namespace merivane
