#include "update/flow.h"

#include "base/app_paths.h"
#include "base/bundle_config.h"
#include "update/rollback.h"
#include "util/fs.h"
#include "util/log.h"

namespace merivane {

namespace {

void set_failed_state(const UpdateServices& s) {
  s.menus.set_tray_status({MenuItem::custom("update_failed", "⚠ Last update didn't complete — open Help")},
                          "Merivane — last update didn't complete");
}

void set_restart_state(const UpdateServices& s) {
  s.menus.set_tray_status({MenuItem::custom("restart", "↻ Restart to apply update")},
                          "Merivane — update ready, restart to apply");
  s.menus.offer_restart();
}

UpdateChoices choices_of(const UpdateServices& s) { return s.choices ? s.choices() : UpdateChoices{}; }

// Said before any password prompt: the line of text, then the item that
// brings the prompt up.
void set_waiting_state(const UpdateServices& s, bool with_administrator) {
  MenuItem text = MenuItem::custom("update_waiting", with_administrator
                                                         ? "An update is ready; installing it needs an administrator password"
                                                         : "An update is ready to install");
  text.enabled = false;
  s.menus.set_tray_status({text, MenuItem::custom("install_update", "Install update…")},
                          with_administrator
                              ? "Merivane — an update is ready; installing it needs an administrator password"
                              : "Merivane — an update is ready to install");
}

void notify(const UpdateServices& s, const UpdateFlowOptions& options, std::string_view text, std::string_view title) {
  if (options.notify)
    options.notify(text, title);
  else
    s.notifier.show(text, title);
}

void announce_installed(const UpdateServices& s, const std::optional<fs::path>& dir, const UpdateFlowOptions& options) {
  log_line(dir, "Update installed — restart to apply.");
  set_restart_state(s);
  // Many desktops show no tray: the menu is where every window has it.
  constexpr const char* kText =
      "The update is installed. Restart Merivane when convenient: choose Restart to apply update in the Merivane "
      "menu.";
  if (options.notify) {
    options.notify(kText, "Merivane Update Ready");
  } else {
    // The button does what the menus' restart item does.
    s.notifier.show(kText, "Merivane Update Ready", {{"restart", "Restart now"}},
                    [restart = s.restart](const std::string& action) {
                      if (action == "restart" && restart) restart();
                    });
  }
}

// Errors can carry text from the server (a version, a platform key); keep
// each entry on one line of updater.log.
std::string one_line(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return text;
}

// The caller's data_dir, else this run's.
std::optional<fs::path> log_dir(const UpdateServices& s, const fs::path& given) {
  if (!given.empty()) return given;
  return s.paths.data_dir;
}

// A kill or a power cut during an earlier update's unpacking left its
// staging folders (an install's size each); they go at every start, before
// the delay, whether or not this launch gets as far as a check.
void remove_interrupted_update(const UpdaterConfig& config, const std::optional<fs::path>& dir) {
  // An update the last launch kept for the user's word: this launch checks
  // anew and keeps its own.
  if (dir) {
    std::error_code ec;
    fs::remove(*dir / kWaitingUpdateFile, ec);
  }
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

// Keeps the verified archive (0600, in the data directory) and says that
// it is ready (and that an administrator's password is needed, when it is),
// in the tray, the menu bar and a notification; installing waits for
// "Install update…".
void wait_for_the_user(const UpdateServices& s, WaitingUpdate& waiting, const std::optional<fs::path>& dir,
                       const UpdaterConfig& config, const UpdateFlowOptions& options, const std::string& archive,
                       const std::string& version, bool with_administrator) {
  if (!dir) {
    log_line(dir, "Install failed: There is no data folder to keep the update in until it is installed");
    set_failed_state(s);
    return;
  }
  fs::path file = *dir / kWaitingUpdateFile;
  if (auto st = atomic_write(file, archive, FileMode::Private); !st) {
    log_line(dir, "Install failed: Could not keep the update until it is installed: " + one_line(st.error().text));
    set_failed_state(s);
    return;
  }
  waiting.put({file, sha256_hex(archive), version, config, dir, options, with_administrator});
  set_waiting_state(s, with_administrator);
  s.menus.offer_install_update(true);
  if (with_administrator) {
    log_line(dir, "Update v" + one_line(version) + " is ready; installing it needs an administrator password");
    notify(s, options,
           "An update is ready. Installing it needs an administrator password: choose Install update… in the "
           "Merivane menu when convenient.",
           "Merivane Update Ready");
  } else {
    log_line(dir, "Update v" + one_line(version) + " is ready; it is installed when the user chooses Install update…");
    notify(s, options,
           "Merivane " + one_line(version) + " is ready. Choose Install update… in the Merivane menu when "
           "convenient.",
           "Merivane Update Ready");
  }
}

void before_install(const UpdateServices& s) {
  if (s.before_install) s.before_install();
}

// The end of an install, with or without an administrator: the restart
// state, or the failure state (neither while the application quits).
void report_install(const UpdateServices& s, const std::optional<fs::path>& dir, const Status& installed,
                    const UpdateFlowOptions& options) {
  if (!installed) {
    if (s.threads.stopping()) {
      log_line(dir, "Update stopped: the application is quitting");
      return;
    }
    log_line(dir, "Install failed: " + one_line(installed.error().text));
    set_failed_state(s);
    return;
  }
  announce_installed(s, dir, options);
}

void install_chosen(const UpdateServices& s, WaitingUpdate& waiting, WaitingUpdate::Entry entry) {
  const auto& dir = entry.log_dir;
  log_line(dir, "Installing v" + one_line(entry.version) +
                    (entry.with_administrator ? " with an administrator password" : ", as the user chose"));
  auto finish = [&] {
    std::error_code ec;
    fs::remove(entry.archive, ec);
    s.menus.offer_install_update(false);
  };
  // The file is the user's own, but what the runner gets must be what the
  // signature was checked on.
  auto bytes = read_file(entry.archive);
  if (!bytes || sha256_hex(*bytes) != entry.sha256) {
    finish();
    log_line(dir, "Install failed: The update kept for installation has changed since it was checked; nothing was "
                  "replaced");
    set_failed_state(s);
    return;
  }
  auto updater = Updater::build(entry.config);
  if (updater) before_install(s);
  Status installed =
      updater ? updater->install(*bytes, entry.with_administrator) : Status(fail(updater.error()));
  if (!installed && installed.error().code == ECANCELED && !s.threads.stopping()) {
    // The password prompt was dismissed: the choice stays open.
    log_line(dir, "Update not installed: the administrator password was not given; the update still waits");
    waiting.put(std::move(entry));
    return;
  }
  finish();
  report_install(s, dir, installed, entry.options);
}

enum class Asked { AtStart, ByUser };

// Marks one check under way for as long as it lives, however it ends.
struct OneCheck {
  std::atomic<bool>& flag;
  ~OneCheck() { flag = false; }
};

// What a check the user asked for says at its end besides the tray.
void tell_the_user(const UpdateServices& s, const UpdateFlowOptions& options, Asked asked, std::string_view text) {
  if (asked == Asked::ByUser) notify(s, options, text, "Merivane Updates");
}

constexpr const char* kPackageManaged = "Updates for this copy come from the system's package manager";

void check_and_install(const UpdateServices& s, WaitingUpdate& waiting, const std::optional<fs::path>& dir,
                       const UpdateFlowOptions& options, Asked asked) {
  UpdaterConfig config = options.config;
  // A copy from a package, or one in a folder the installer did not make
  // (a prefix other programs share), is never replaced from here.
  if (config.bundle_kind == "deb") {
    log_line(dir, kPackageManaged);
    tell_the_user(s, options, asked, "Updates come from your system's software manager.");
    return;
  }
  if (!updater_configured(config)) {
    // Development and unsigned builds have nowhere to ask; saying so once is
    // enough, and a failure warning in the tray would only mislead.
    log_line(dir, "Updates are not configured for this build");
    tell_the_user(s, options, asked, "This copy of Merivane has no place to look for updates.");
    return;
  }
  if (!config.install) {
    auto location = locate_running_install();
    if (!location || !check_install_marker(location->dir)) {
      log_line(dir, kPackageManaged);
      tell_the_user(s, options, asked, "Updates come from your system's software manager.");
      return;
    }
    config.install = *location;
  }
  log_line(dir, "Checking for updates (current v" + config.current_version + ")");
  if (auto refused = dir ? refused_version(*dir) : std::nullopt) {
    config.refused_version = *refused;
    log_line(dir, "v" + *refused + " is not offered again: Merivane went back from it");
  }

  auto updater = Updater::build(config);
  if (!updater) {
    log_line(dir, "Updater unavailable: " + one_line(updater.error().text));
    set_failed_state(s);
    return;
  }
  auto offered = updater->check();
  if (!offered && s.threads.stopping()) return;
  if (!offered) {
    log_line(dir, "Update check failed: " + one_line(offered.error().text));
    set_failed_state(s);
    tell_the_user(s, options, asked,
                  "Merivane could not check for updates. Check the internet connection, then try again.");
    return;
  }
  if (!*offered) {
    log_line(dir, "Up to date (v" + config.current_version + ")");
    tell_the_user(s, options, asked, "Merivane is up to date (version " + config.current_version + ").");
    return;
  }
  const Update& update = **offered;
  log_line(dir, "Update available: v" + one_line(update.version));

  auto archive = updater->download_verified(
      update,
      [](uint64_t chunk, std::optional<uint64_t> total) {
        // The chunk's own size, not a running total; nothing without a total.
        if (total) diag("Downloading update: " + std::to_string(chunk) + "/" + std::to_string(*total));
      },
      [] { diag("Download complete, installing…"); });
  // Decided before anything is installed: a copy only an administrator can
  // replace waits for the user instead of bringing up a password prompt.
  Status installed;
  if (archive) {
    bool needs_administrator = install_needs_administrator(config.install->dir);
    // The user said when: read now, as the choice may have changed during
    // the download.
    if (!choices_of(s).install_automatically) {
      wait_for_the_user(s, waiting, dir, config, options, *archive, update.version, needs_administrator);
      return;
    }
    if (!needs_administrator) {
      before_install(s);
      installed = updater->install(*archive, /*with_administrator=*/false);
      needs_administrator = !installed && is_administrator_needed(installed.error());
    }
    if (needs_administrator) {
      wait_for_the_user(s, waiting, dir, config, options, *archive, update.version, /*with_administrator=*/true);
      return;
    }
  } else {
    installed = fail(archive.error());
  }
  report_install(s, dir, installed, options);
}

}  // namespace

UpdateFlow::UpdateFlow(UpdateServices services) : s_(std::move(services)) {}

void UpdateFlow::run_check(std::filesystem::path data_dir) { run_check(std::move(data_dir), UpdateFlowOptions{}); }

void UpdateFlow::run_check(std::filesystem::path data_dir, const UpdateFlowOptions& options) {
  const UpdateServices& s = s_;
  auto dir = log_dir(s, data_dir);
  try {
    remove_interrupted_update(options.config, dir);
    constexpr const char* kChecksOff = "Automatic update checks are off; Merivane checks when asked";
    if (!choices_of(s).check_automatically) {
      log_line(dir, kChecksOff);
      return;
    }
    // A launch that is already ending makes no check.
    if (!s.threads.pause(s.update_delay) || s.flags.exit_requested) return;
    // Turned off during the delay.
    if (!choices_of(s).check_automatically) {
      log_line(dir, kChecksOff);
      return;
    }
    if (checking_.exchange(true)) return;
    OneCheck one{checking_};
    UpdateFlowOptions stoppable = options;
    stoppable.config.stop = s.threads.stop_token();
    check_and_install(s, waiting_, dir, stoppable, Asked::AtStart);
  } catch (const std::exception& e) {
    // The update thread must never take the application down.
    log_line(dir, std::string("Update check failed: ") + e.what());
    try {
      set_failed_state(s);
    } catch (...) {
    }
  } catch (...) {
    log_line(dir, "Update check failed: unexpected error");
  }
}

void UpdateFlow::check_now(std::filesystem::path data_dir) { check_now(std::move(data_dir), UpdateFlowOptions{}); }

void UpdateFlow::check_now(std::filesystem::path data_dir, UpdateFlowOptions options) {
  auto dir = log_dir(s_, data_dir);
  if (checking_.exchange(true)) {
    log_line(dir, "A check for updates is already under way");
    return;
  }
  auto st = s_.threads.start_thread("the update check on demand", [this, dir,
                                                                  options = std::move(options)](std::stop_token) {
    const UpdateServices& s = s_;
    OneCheck one{checking_};
    try {
      UpdateFlowOptions stoppable = options;
      stoppable.config.stop = s.threads.stop_token();
      check_and_install(s, waiting_, dir, stoppable, Asked::ByUser);
    } catch (const std::exception& e) {
      log_line(dir, std::string("Update check failed: ") + e.what());
      set_failed_state(s);
    } catch (...) {
      log_line(dir, "Update check failed: unexpected error");
    }
  });
  if (!st) {
    checking_ = false;
    log_line(dir, "Update check not started: the application is quitting");
  }
}

bool updates_come_from_system(const UpdaterConfig& config) {
  if (config.bundle_kind == "deb") return true;
  // A build with nowhere to ask has no choices to offer either way.
  if (!updater_configured(config)) return false;
  if (config.install) return !check_install_marker(config.install->dir);
  auto location = locate_running_install();
  return !location || !check_install_marker(location->dir);
}

void WaitingUpdate::put(Entry entry) {
  std::lock_guard lock(mu_);
  entry_ = std::move(entry);
}

std::optional<WaitingUpdate::Entry> WaitingUpdate::take() {
  std::lock_guard lock(mu_);
  return std::exchange(entry_, std::nullopt);
}

bool WaitingUpdate::waiting() const {
  std::lock_guard lock(mu_);
  return entry_.has_value();
}

void UpdateFlow::install_waiting() {
  auto entry = waiting_.take();
  if (!entry) return;
  auto dir = entry->log_dir;
  auto st = s_.threads.start_thread("the update install", [this, dir,
                                                          entry = std::move(*entry)](std::stop_token) mutable {
    const UpdateServices& s = s_;
    // The install thread must never take the application down.
    try {
      install_chosen(s, waiting_, std::move(entry));
    } catch (const std::exception& e) {
      log_line(dir, std::string("Install failed: ") + e.what());
      set_failed_state(s);
    } catch (...) {
      log_line(dir, "Install failed: unexpected error");
    }
  });
  if (!st) log_line(dir, "Update not installed: the application is quitting");
}

}  // namespace merivane
