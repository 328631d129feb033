#pragma once
// Automatic backups as the user meets them: switched on with a recovery key
// made there and then (shown once, never kept), a backup when one is due,
// what the status line says, the notices of a failure or an overdue backup,
// and the three-monthly restore drill.
//
// The settings sit in the "backups" section of preferences.json: only the
// public recipient, never the recovery key.
#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backup/backup_rules.h"
#include "backup/encrypted_backup.h"
#include "util/age.h"
#include "util/result.h"

namespace merivane {
class Notifier;
class PreferenceStore;
}  // namespace merivane

namespace merivane::backup {

inline constexpr std::string_view kBackupsSection = "backups";

struct BackupSettings {
  bool enabled = false;       // "Back up automatically", once the key is saved
  std::string folder;         // "Backup folder"
  std::string recipient;      // age1…: what backups are encrypted to
  bool key_saved = false;     // "I have saved it" was pressed for `recipient`
  std::time_t enabled_at = 0;
  std::time_t last_drill = 0;
  std::time_t last_overdue_notice = 0;
  std::time_t last_drill_asked = 0;
  std::string last_failure;   // what went wrong last time, until a backup succeeds
  std::string left_out_said;  // what backups leave out, as last said to the user
  std::string keep{kDefaultKeep.id};  // "Keep": a KeepChoice's id
  bool operator==(const BackupSettings&) const = default;
};

// The "backups" section, with defaults for what is missing or of another
// type. A recipient that does not parse reads as none (and backups off).
[[nodiscard]] BackupSettings load_backup_settings(const PreferenceStore& prefs);
[[nodiscard]] Status save_backup_settings(PreferenceStore& prefs, const BackupSettings& settings);

// Why a backup is made; each has its own rule about being due.
enum class Occasion {
  Start,         // at each start, when the newest is a day old
  Daily,         // every 24 hours while running, the same rule
  Now,           // "Back up now": always
  BeforeUpdate,  // before an update installs: always
};

struct DrillOutcome {
  std::vector<EncryptedBackupFacts> checked;  // the oldest and the newest
};

class AutomaticBackups {
 public:
  struct Deps {
    fs::path data_dir;
    PreferenceStore& prefs;
    Notifier& notifier;
    std::string version;
    std::function<std::time_t()> clock = [] { return std::time(nullptr); };
    // The practice data is held for the backup; false when a backup or a
    // restore is under way already.
    std::function<bool()> try_hold = [] { return true; };
    std::function<void()> release = [] {};
  };
  explicit AutomaticBackups(Deps deps);

  // "Back up automatically" switched on: with a recovery key already saved,
  // backups are on again (nothing returned); else as make_recovery_key.
  [[nodiscard]] Result<std::optional<std::string>> switch_on();
  // The recovery key of a new identity, for the page to show once; the
  // recipient is stored, backups stay off until `confirm_key_saved`.
  [[nodiscard]] Result<std::string> make_recovery_key();
  // "I have saved it": backups are on from now.
  [[nodiscard]] Status confirm_key_saved();
  [[nodiscard]] Status switch_off();
  [[nodiscard]] Status set_folder(const fs::path& folder);
  // "Keep": one of kKeepChoices by its id; used from the next backup on.
  [[nodiscard]] Status set_keep(std::string_view id);

  // Makes a backup when switched on and due for `occasion`, then prunes by
  // the retention rule. A failure is kept for the status line and said in a
  // notification with what to do; nothing when no backup was due. Blocks:
  // a background thread calls it.
  Result<std::optional<EncryptedBackupFacts>> run(Occasion occasion);

  // "Last backup: …", or the last failure and what to do.
  [[nodiscard]] std::string status_line() const;
  // The kept backups in the folder, oldest first.
  [[nodiscard]] std::vector<KeptBackup> kept() const;
  // Says once a day that the backups are overdue by more than 7 days.
  void say_overdue_if_due();
  // Whether the three-monthly restore drill should be asked for now.
  [[nodiscard]] bool drill_due() const;
  // Asks for the drill in a notification, at most once a day while it is
  // due; its button runs `check_now` (which opens Preferences).
  void ask_for_drill_if_due(std::function<void()> check_now);
  // "Check backups now": the oldest and the newest kept backups read whole
  // with the recovery key; a success counts as the drill.
  Result<DrillOutcome> check_backups(std::string_view recovery_key);

  [[nodiscard]] BackupSettings settings() const;
  // A backup or a check is under way (the page shows it and waits).
  [[nodiscard]] bool busy() const { return busy_; }
  // What the last "Check backups now" found, in a sentence; empty before.
  [[nodiscard]] std::string last_check() const;

 private:
  std::atomic<bool> busy_{false};
  std::string last_check_;
  Deps deps_;
  mutable std::mutex mu_;
};

}  // namespace merivane::backup
