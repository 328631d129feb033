#pragma once
// The lock's settings, as the Preferences window keeps them.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace merivane::lock {

struct LockSettings {
  bool enabled = false;  // "Lock Merivane when I'm away"
  int minutes = 10;      // "after": 1, 5, 10, 15 or 30 minutes without use
  // The passphrase's hash; empty while none is set.
  std::string passphrase_hash;
  bool lock_at_start = false;  // "Lock when Merivane starts"
};

// The choices "after" offers, in minutes.
inline constexpr int kLockMinutes[] = {1, 5, 10, 15, 30};
bool is_lock_minutes(int minutes);

// The lock's section of preferences.json: "enabled", "minutes",
// "passphrase_hash", "at_start".
inline constexpr const char* kLockSection = "lock";

// The lock's settings in the preferences object: anything missing, of the
// wrong type or outside the choices counts as the default.
LockSettings lock_settings_from(const nlohmann::json& preferences);

// Where the settings are read from, on any thread: read again at each look,
// so that a change (or a removed file) counts at once.
class LockSettingsStore {
 public:
  virtual ~LockSettingsStore() = default;
  virtual LockSettings read() const = 0;
};

// The settings in `preferences.json` of the data directory; the defaults
// when the file is missing or damaged. Nothing before the directory is known.
class PreferencesFileLockSettings final : public LockSettingsStore {
 public:
  explicit PreferencesFileLockSettings(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  LockSettings read() const override;

 private:
  std::filesystem::path data_dir_;
};

}  // namespace merivane::lock
