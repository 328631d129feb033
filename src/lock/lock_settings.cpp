#include "lock/lock_settings.h"

#include <algorithm>

#include "lock/passphrase.h"
#include "util/fs.h"

namespace merivane::lock {

LockSettings lock_settings_from(const nlohmann::json& preferences) {
  LockSettings s;
  if (!preferences.is_object()) return s;
  auto flag = [&](const char* key, bool& out) {
    if (auto it = preferences.find(key); it != preferences.end() && it->is_boolean()) out = it->get<bool>();
  };
  flag("lock_enabled", s.enabled);
  flag("lock_at_start", s.lock_at_start);
  if (auto it = preferences.find("lock_minutes"); it != preferences.end() && it->is_number_integer()) {
    int m = it->get<int>();
    if (std::find(std::begin(kLockMinutes), std::end(kLockMinutes), m) != std::end(kLockMinutes)) s.minutes = m;
  }
  if (auto it = preferences.find("lock_passphrase_hash"); it != preferences.end() && it->is_string()) {
    std::string hash = it->get<std::string>();
    if (is_passphrase_hash(hash)) s.passphrase_hash = std::move(hash);
  }
  return s;
}

LockSettings PreferencesFileLockSettings::read() const {
  auto dir = data_dir_();
  if (!dir) return {};
  auto text = read_file_or_empty(*dir / "preferences.json");
  if (!text || text->empty()) return {};
  auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return {};
  return lock_settings_from(parsed);
}

}  // namespace merivane::lock
