#include "lock/lock_settings.h"

#include <algorithm>

#include "base/preferences.h"
#include "lock/passphrase.h"
#include "util/fs.h"

namespace merivane::lock {

bool is_lock_minutes(int minutes) {
  return std::find(std::begin(kLockMinutes), std::end(kLockMinutes), minutes) != std::end(kLockMinutes);
}

LockSettings lock_settings_from(const nlohmann::json& preferences) {
  LockSettings s;
  s.enabled = preference_flag(preferences, kLockSection, "enabled", false);
  s.lock_at_start = preference_flag(preferences, kLockSection, "at_start", false);
  int minutes = preference_number(preferences, kLockSection, "minutes", s.minutes);
  if (is_lock_minutes(minutes)) s.minutes = minutes;
  std::string hash = preference_text(preferences, kLockSection, "passphrase_hash", "");
  if (is_passphrase_hash(hash)) s.passphrase_hash = std::move(hash);
  return s;
}

LockSettings PreferencesFileLockSettings::read() const {
  // From the file at each look, not from what the store read at the start:
  // a passphrase whose file is gone must not open the lock.
  auto text = read_file_or_empty(data_dir_ / kPreferencesFile);
  if (!text || text->empty()) return {};
  auto parsed = parse_preferences(*text);
  if (!parsed) return {};
  return lock_settings_from(*parsed);
}

}  // namespace merivane::lock
