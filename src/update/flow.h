#pragma once
// The once-per-launch update check.
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/services.h"
#include "update/updater.h"

namespace merivane {

struct UpdateFlowOptions {
  UpdaterConfig config = updater_config_from_build();
  // Posts a notification (text, title); nothing: the flow's notifier.
  std::function<void(std::string_view text, std::string_view title)> notify;
};

// The user's choices for updates (Preferences, "Updates").
struct UpdateChoices {
  // Off: no request goes to the update endpoint unless the user asks.
  bool check_automatically = true;
  // Off: a verified update waits for "Install update…".
  bool install_automatically = true;
};

// What the update check and install use: the resolved directories (for
// updater.log when the caller names none), the exit flag, owned threads
// with their pauses and stop, the menus' update items and the tray status,
// notifications, the application's restart (the notification's "Restart
// now"), the delay before a launch's check, and the user's choices, asked
// each time they matter (unset: both on), and what comes before an install.
struct UpdateServices {
  const AppPaths& paths;
  const AppFlags& flags;
  OwnedThreads& threads;
  MenuChanges& menus;
  Notifier& notifier;
  std::function<void()> restart;
  std::chrono::milliseconds update_delay;
  std::function<UpdateChoices()> choices;
  // Runs on the install's thread just before an update replaces this copy
  // (an automatic backup); unset: nothing.
  std::function<void()> before_install;
};

// Updates for this copy come from the system's package manager, not from
// here: a package's copy, or one in a folder the installer did not make.
bool updates_come_from_system(const UpdaterConfig& config = updater_config_from_build());

// The file in the data directory that keeps a verified update while it waits
// for the user's word (0600; removed at the next start).
inline constexpr const char* kWaitingUpdateFile = "update-waiting.tar.gz";

// An update that is downloaded and verified but waits for the user to choose
// "Install update…": a copy the user cannot write needs an administrator's
// password, and a password prompt nobody asked for is never shown. The
// update flow owns one; any thread.
class WaitingUpdate {
 public:
  struct Entry {
    std::filesystem::path archive;  // kWaitingUpdateFile in the data directory
    std::string sha256;             // of the archive as it was verified
    std::string version;
    UpdaterConfig config;
    std::optional<std::filesystem::path> log_dir;
    UpdateFlowOptions options;
    // Only an administrator can replace the copy: the privileged runner
    // installs it. Otherwise it waits because the user chose to say when.
    bool with_administrator = true;
  };
  void put(Entry entry);
  // The entry, taken out so that a second choice does nothing while it
  // installs; nothing when none waits.
  std::optional<Entry> take();
  bool waiting() const;

 private:
  mutable std::mutex mu_;
  std::optional<Entry> entry_;
};

// The once-per-launch check and the install that waits for the user.
class UpdateFlow {
 public:
  explicit UpdateFlow(UpdateServices services);
  UpdateFlow(const UpdateFlow&) = delete;
  UpdateFlow& operator=(const UpdateFlow&) = delete;

  // Runs on the update thread of a normal launch: removes the staging
  // folders of an interrupted update (remove_stale_staging), waits the
  // update delay, then checks, downloads, verifies and installs, reporting
  // through updater.log in `data_dir`, the tray status and a notification.
  // A build without an endpoint or key logs that once and leaves the tray
  // alone. With automatic checks off it sends nothing. Never throws.
  void run_check(std::filesystem::path data_dir);
  void run_check(std::filesystem::path data_dir, const UpdateFlowOptions& options);

  // "Check for updates now": one check at once, on an owned thread, as
  // run_check's after its delay, saying also when all is up to date or the
  // check failed. Nothing while another check runs. Any thread; returns at
  // once.
  void check_now(std::filesystem::path data_dir);
  void check_now(std::filesystem::path data_dir, UpdateFlowOptions options);

  // The user chose "Install update…": installs the waiting update with the
  // privileged runner on an owned thread, then sets the tray as after any
  // install (restart to apply, or the failure state). A dismissed password
  // prompt leaves the update waiting. Nothing when no update waits. Any
  // thread; returns at once.
  void install_waiting();

  // An update that waits for the user to choose to install it. Any thread.
  WaitingUpdate& waiting_update() { return waiting_; }

 private:
  UpdateServices s_;
  WaitingUpdate waiting_;
  std::atomic<bool> checking_{false};
};

}  // namespace merivane
