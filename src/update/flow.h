#pragma once
// The once-per-launch update check.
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

// What the update check and install use: the resolved directories (for
// updater.log when the caller names none), the exit flag, owned threads
// with their pauses and stop, the menus' update items and the tray status,
// notifications, the application's restart (the notification's "Restart
// now"), and the delay before a launch's check.
struct UpdateServices {
  const StateCell& state;
  const AppFlags& flags;
  OwnedThreads& threads;
  MenuChanges& menus;
  Notifier& notifier;
  std::function<void()> restart;
  std::chrono::milliseconds update_delay;
};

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
  // alone. Never throws.
  void run_check(std::filesystem::path data_dir);
  void run_check(std::filesystem::path data_dir, const UpdateFlowOptions& options);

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
};

}  // namespace merivane
