/*
 * Keeps the backup settings in the preferences, and makes, prunes, reports on and checks the
 * encrypted backups they describe. Settings are loaded afresh from the preferences, and backups
 * listed afresh from the folder, whenever a method needs them. A method that changes a setting
 * holds mu_ from the load to the save, so that two changes cannot undo each other. A recovery key
 * has to be made and confirmed and a folder chosen before run() makes a backup. run() writes the
 * backup without mu_, then takes it to record how that went and to prune; the notices and the
 * drill count from the times stored here.
 */
#include "backup/automatic_backups.h"

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "backup/archive.h"
#include "backup/backup_rules.h"
#include "base/bundle_config.h"
#include "base/preferences.h"
#include "base/services.h"
#include "util/fs.h"
#include "util/log.h"

namespace merivane::backup {
namespace {

using nlohmann::json;

constexpr std::time_t kDay = 24 * 60 * 60;

// A value of the wrong type costs only itself: the other settings still load. T is deduced from
// the fallback, so callers pass std::string() and not "", and name std::time_t where the fallback
// is a plain 0.
template <class T>
T field(const json& section, const char* key, T fallback) {
  const auto it = section.find(key);
  if (it == section.end()) return fallback;
  try {
    return it->get<T>();
  } catch (const std::exception&) {
    return fallback;
  }
}

// What the user can do about a failure, by what the system said.
std::string advice(const Error& error) {
  // The codes are errno values, grouped by what the user can do: reach the drive, make room on it,
  // or choose a folder that may be written to.
  switch (error.code) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO:
      return "Plug in the backup drive, or choose another backup folder in Preferences.";
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return "The backup folder's drive is full: make room on it, or choose another backup folder in Preferences.";
    case EACCES:
    case EPERM:
    case EROFS:
      return "Merivane may not write to the backup folder: choose another one in Preferences.";
    default:
      return "Merivane will try again next time.";
  }
}

// A config.yaml that cannot be read counts as empty text, so a failed read does not stop the
// backup.
std::string practice_name(const fs::path& data_dir) {
  return practice_name_from_config(read_file_or_empty(data_dir / "config.yaml").value_or(std::string()));
}

}  // namespace

// Takes no lock itself: a caller that will save the result must hold mu_ around both.
BackupSettings load_backup_settings(const PreferenceStore& prefs) {
  BackupSettings s;
  const json all = prefs.snapshot();
  const auto it = all.find(kBackupsSection);
  if (it == all.end() || !it->is_object()) return s;
  s.enabled = field(*it, "enabled", false);
  s.folder = field(*it, "folder", std::string());
  s.recipient = field(*it, "recipient", std::string());
  s.key_saved = field(*it, "key_saved", false);
  s.enabled_at = field<std::time_t>(*it, "enabled_at", 0);
  s.last_drill = field<std::time_t>(*it, "last_drill", 0);
  s.last_overdue_notice = field<std::time_t>(*it, "last_overdue_notice", 0);
  s.last_drill_asked = field<std::time_t>(*it, "last_drill_asked", 0);
  s.last_failure = field(*it, "last_failure", std::string());
  s.left_out_said = field(*it, "left_out_said", std::string());
  // A choice this version does not know (a later one's) keeps as the
  // default does: nothing is deleted that the default would keep.
  if (const KeepChoice* keep = keep_choice(field(*it, "keep", std::string(kDefaultKeep.id)))) s.keep = keep->id;
  // A recipient that does not parse encrypts nothing: as if never made.
  if (!s.recipient.empty() && !age::parse_recipient(s.recipient)) {
    // All three go together, or key_saved would vouch for a key that no longer has a recipient.
    // This changes the returned copy only; the preferences keep the old values until a save.
    s.recipient.clear();
    s.key_saved = false;
    s.enabled = false;
  }
  return s;
}

Status save_backup_settings(PreferenceStore& prefs, const BackupSettings& s) {
  // Every field is written, changed or not, so `s` must come from a load under the same lock; an
  // older copy would put back old values.
  const json values = {{"enabled", s.enabled},
                       {"folder", s.folder},
                       {"recipient", s.recipient},
                       {"key_saved", s.key_saved},
                       {"enabled_at", s.enabled_at},
                       {"last_drill", s.last_drill},
                       {"last_overdue_notice", s.last_overdue_notice},
                       {"last_drill_asked", s.last_drill_asked},
                       {"last_failure", s.last_failure},
                       {"left_out_said", s.left_out_said},
                       {"keep", s.keep}};
  if (auto ok = prefs.set(kBackupsSection, values); !ok) return fail("The backup settings could not be saved: ", ok.error());
  return {};
}

// The preferences and the notifier are held by reference and must outlive this object.
AutomaticBackups::AutomaticBackups(Deps deps) : deps_(std::move(deps)) {}

// mu_ is not recursive: code that already holds it calls load_backup_settings directly, since
// settings(), and kept() which uses it, would deadlock.
BackupSettings AutomaticBackups::settings() const {
  std::lock_guard lock(mu_);
  return load_backup_settings(deps_.prefs);
}

Result<std::optional<std::string>> AutomaticBackups::switch_on() {
  {
    // The inner block ends this lock before make_recovery_key() below takes mu_ itself.
    std::lock_guard lock(mu_);
    BackupSettings s = load_backup_settings(deps_.prefs);
    if (s.key_saved && !s.recipient.empty()) {
      s.enabled = true;
      // An earlier time is kept, so switching off and on again does not restart the overdue and
      // drill periods.
      if (!s.enabled_at) s.enabled_at = deps_.clock();
      if (auto ok = save_backup_settings(deps_.prefs, s); !ok) return fail(ok.error());
      return std::optional<std::string>();
    }
  }
  auto key = make_recovery_key();
  if (!key) return fail(key.error());
  return std::optional(std::move(*key));
}

std::string AutomaticBackups::last_check() const {
  std::lock_guard lock(mu_);
  return last_check_;
}

Result<std::string> AutomaticBackups::make_recovery_key() {
  std::lock_guard lock(mu_);
  BackupSettings s = load_backup_settings(deps_.prefs);
  // The identity is never stored: it leaves only as the returned text, and only once its recipient
  // is saved, so no key is shown that backups would not use. Backups made earlier stay encrypted
  // to the former recipient.
  const age::Identity identity = age::generate_identity();
  s.recipient = age::encode_recipient(age::recipient_of(identity));
  s.key_saved = false;
  s.enabled = false;
  if (auto ok = save_backup_settings(deps_.prefs, s); !ok) return fail(ok.error());
  return age::encode_identity(identity);
}

Status AutomaticBackups::confirm_key_saved() {
  std::lock_guard lock(mu_);
  BackupSettings s = load_backup_settings(deps_.prefs);
  if (s.recipient.empty()) return fail("Switch on automatic backups first: a recovery key is made then.");
  s.key_saved = true;
  s.enabled = true;
  // Set anew for each confirmed key; until there is a backup or a drill, their periods count from
  // here.
  s.enabled_at = deps_.clock();
  return save_backup_settings(deps_.prefs, s);
}

Status AutomaticBackups::switch_off() {
  std::lock_guard lock(mu_);
  BackupSettings s = load_backup_settings(deps_.prefs);
  // The recipient and key_saved stay, so switch_on() needs no new key and Occasion::Now still
  // works while this is off.
  s.enabled = false;
  return save_backup_settings(deps_.prefs, s);
}

Status AutomaticBackups::set_folder(const fs::path& folder) {
  // A relative path, the empty one included, would depend on the working directory.
  if (!folder.is_absolute()) return fail("Choose a folder for the backups.");
  std::lock_guard lock(mu_);
  BackupSettings s = load_backup_settings(deps_.prefs);
  s.folder = folder.string();
  // The failure was about the former folder, so the status line should not go on showing it.
  s.last_failure.clear();
  return save_backup_settings(deps_.prefs, s);
}

Status AutomaticBackups::set_keep(std::string_view id) {
  const KeepChoice* keep = keep_choice(id);
  if (!keep) return fail("Choose how long backups are kept from the list.");
  std::lock_guard lock(mu_);
  BackupSettings s = load_backup_settings(deps_.prefs);
  s.keep = keep->id;
  return save_backup_settings(deps_.prefs, s);
}

std::vector<KeptBackup> AutomaticBackups::kept() const {
  const BackupSettings s = settings();
  std::vector<KeptBackup> out;
  if (s.folder.empty()) return out;
  std::error_code ec;
  // With `ec`, a folder that cannot be opened, such as one on an unplugged drive, gives an empty
  // list instead of an exception.
  for (const auto& entry : fs::directory_iterator(s.folder, ec)) {
    const std::string name = entry.path().filename().string();
    // The age comes from the name, read as local time, and not from the file's own timestamp,
    // which copying may change.
    auto when = backup_time_from_name(name);
    std::error_code fec;
    if (!when || !entry.is_regular_file(fec)) continue;
    // Only a proven backup ever takes such a name.
    out.push_back({name, std::mktime(&*when), true});
  }
  // Callers rely on this order: front() is the oldest backup and back() the newest.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.made < b.made; });
  return out;
}

Result<std::optional<EncryptedBackupFacts>> AutomaticBackups::run(Occasion occasion) {
  BackupSettings s = settings();
  const bool ready = s.key_saved && !s.recipient.empty() && !s.folder.empty();
  if (occasion == Occasion::Now && !ready)
    return fail("Switch on automatic backups and choose a backup folder first.");
  // Only a backup the user asks for explains why it cannot be made; the other occasions end
  // quietly with nothing.
  if (!ready || (!s.enabled && occasion != Occasion::Now)) return std::optional<EncryptedBackupFacts>();
  const std::time_t now = deps_.clock();
  const auto backups = kept();
  // Now and BeforeUpdate skip this test, so they make a backup even minutes after the last one.
  if ((occasion == Occasion::Start || occasion == Occasion::Daily) &&
      !backup_due(backups.empty() ? std::nullopt : std::optional(backups.back().made), now))
    return std::optional<EncryptedBackupFacts>();
  // Asked for only once a backup is due, so a check that finds nothing to do never holds the data.
  if (!deps_.try_hold()) {
    if (occasion == Occasion::Now) return fail("A backup or restore is already under way; wait until it has finished.");
    return std::optional<EncryptedBackupFacts>();
  }
  // Gives the data back on every return below, failures included. The lock on mu_ is declared
  // later and so is destroyed first: release() runs with mu_ free.
  struct Release {
    std::function<void()>& release;
    std::atomic<bool>& busy;
    ~Release() {
      busy = false;
      release();
    }
  } release{deps_.release, busy_};
  busy_ = true;

  auto recipient = age::parse_recipient(s.recipient);
  if (!recipient) return fail(recipient.error());
  // Written without mu_, so the page can still read the settings and the status line during a long
  // backup.
  auto made = write_encrypted_backup(deps_.data_dir, s.folder, *recipient, practice_name(deps_.data_dir),
                                     deps_.version, now);
  std::lock_guard lock(mu_);
  // Loaded again because the user may have changed a setting during the write; saving the copy
  // from the start would undo that.
  s = load_backup_settings(deps_.prefs);
  if (!made) {
    s.last_failure = "The last backup failed: " + advice(made.error());
    (void)save_backup_settings(deps_.prefs, s);
    log_line(deps_.data_dir, "automatic backup failed: " + made.error().text);
    deps_.notifier.show(made.error().text + " " + advice(made.error()), "Backup failed");
    return fail(made.error());
  }
  s.last_failure.clear();
  // What every backup leaves out is said once, and again only when it
  // changes: a link that leads out stays out of each backup alike.
  if (made->left_out != s.left_out_said) {
    // Stored even when empty, so that a link which goes away and later comes back is said again.
    s.left_out_said = made->left_out;
    if (!made->left_out.empty()) {
      log_line(deps_.data_dir, "automatic backup: " + made->left_out);
      deps_.notifier.show("Automatic backups leave out links that lead outside the practice data. " + made->left_out +
                              " To have what such a link leads to backed up, move it into the practice data folder.",
                          "Backups leave something out");
    }
  }
  (void)save_backup_settings(deps_.prefs, s);
  // Retention counts the backup just made, so the newest is never a
  // candidate for deleting.
  std::vector<KeptBackup> now_kept;
  std::error_code ec;
  // Listed here and not through kept(), which would lock mu_ a second time.
  for (const auto& entry : fs::directory_iterator(s.folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (auto when = backup_time_from_name(name)) now_kept.push_back({name, std::mktime(&*when), true});
  }
  const KeepChoice* keep = keep_choice(s.keep);
  for (const auto& name : backups_to_delete(now_kept, now, keep ? *keep : kDefaultKeep)) {
    std::error_code rm;
    // A file that cannot be removed does not turn the finished backup into a failure; the next run
    // lists it again.
    fs::remove(fs::path(s.folder) / name, rm);
    if (!rm) log_line(deps_.data_dir, "removed the old backup " + name);
  }
  return std::optional(std::move(*made));
}

std::string AutomaticBackups::status_line() const {
  const BackupSettings s = settings();
  const auto backups = kept();
  std::string line =
      last_backup_text(backups.empty() ? std::nullopt : std::optional(backups.back().made), deps_.clock());
  if (!s.last_failure.empty()) line += ". " + s.last_failure;
  return line;
}

void AutomaticBackups::say_overdue_if_due() {
  BackupSettings s = settings();
  if (!s.enabled || !s.key_saved) return;
  const auto backups = kept();
  const std::time_t now = deps_.clock();
  // The later of the two, so old files in the folder raise no alarm at once: with the newest
  // backup 40 days old and backups switched on 2 days ago, the count is 2 days.
  const std::time_t since = backups.empty() ? s.enabled_at : std::max(backups.back().made, s.enabled_at);
  const std::optional<std::time_t> said = s.last_overdue_notice ? std::optional(s.last_overdue_notice) : std::nullopt;
  if (!overdue_notice_due(since, said, now)) return;
  // Whole days, rounded down: 709,200 seconds, which is 8 days and 5 hours, is said as 8.
  const long days = static_cast<long>((now - since) / kDay);
  deps_.notifier.show("There has been no backup of the practice for " + std::to_string(days) +
                          " days. Plug in the backup drive, or choose another backup folder in Preferences.",
                      "Backups overdue");
  std::lock_guard lock(mu_);
  s = load_backup_settings(deps_.prefs);
  s.last_overdue_notice = now;
  (void)save_backup_settings(deps_.prefs, s);
}

bool AutomaticBackups::drill_due() const {
  const BackupSettings s = settings();
  if (!s.enabled || !s.key_saved) return false;
  // Before the first drill, the period counts from when backups were switched on.
  return restore_drill_due(s.last_drill ? s.last_drill : s.enabled_at, deps_.clock());
}

void AutomaticBackups::ask_for_drill_if_due(std::function<void()> check_now) {
  if (!drill_due()) return;
  const std::time_t now = deps_.clock();
  {
    std::lock_guard lock(mu_);
    BackupSettings s = load_backup_settings(deps_.prefs);
    // The last test is for a clock that was set back: a stored time ahead of `now` gives a
    // negative difference, which would otherwise silence the question until the clock caught up.
    if (s.last_drill_asked && now - s.last_drill_asked < kDay && s.last_drill_asked <= now) return;
    // Stored under the same lock as the test, so of two calls at once only one asks.
    s.last_drill_asked = now;
    (void)save_backup_settings(deps_.prefs, s);
  }
  deps_.notifier.show(
      "It is time to check that your backups can be restored. Keep your recovery key at hand and choose Check "
      "backups now in Preferences.",
      "Check your backups", {{"check", "Check backups now…"}},
      [check_now = std::move(check_now)](const std::string& action) {
        // The button may be pressed long after this method has returned, so the callback owns
        // `check_now`.
        if (action == "check" && check_now) check_now();
      });
}

Result<DrillOutcome> AutomaticBackups::check_backups(std::string_view recovery_key) {
  auto identities = age::parse_identity_file(recovery_key);
  if (!identities) return fail("This is not a recovery key. It starts with AGE-SECRET-KEY-1.");
  const auto backups = kept();
  if (backups.empty()) return fail("There is no backup in the backup folder to check yet.");
  const fs::path folder = settings().folder;
  std::vector<fs::path> files = {folder / backups.front().name};
  // With a single backup, oldest and newest are the same file, and it is read once.
  if (backups.size() > 1) files.push_back(folder / backups.back().name);
  DrillOutcome outcome;
  // Cleared by hand on both ways out below; a return added in between must clear it too.
  busy_ = true;
  for (const auto& file : files) {
    // The first failure ends the check and leaves last_drill as it was, so a drill that was due
    // stays due.
    auto checked = check_encrypted_backup(file, *identities, deps_.data_dir);
    if (!checked) {
      const std::string text = file.filename().string() + ": " + checked.error().text;
      deps_.notifier.show(text, "Backup check failed");
      std::lock_guard lock(mu_);
      last_check_ = "The check failed. " + text;
      busy_ = false;
      return fail(Error(text, checked.error().code));
    }
    outcome.checked.push_back(std::move(*checked));
  }
  std::lock_guard lock(mu_);
  BackupSettings s = load_backup_settings(deps_.prefs);
  s.last_drill = deps_.clock();
  (void)save_backup_settings(deps_.prefs, s);
  last_check_ = outcome.checked.size() == 1 ? "The backup was checked: it can be restored with this recovery key."
                                            : "The oldest and the newest backups were checked: both can be restored "
                                              "with this recovery key.";
  busy_ = false;
  return outcome;
}

}  // namespace merivane::backup
