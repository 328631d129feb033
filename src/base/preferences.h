#pragma once
// The shell's own settings: preferences.json in the data directory, one
// object of sections ("updates", "startup", …), each an object of choices.
// Keys this version does not know are kept as they were, so that a newer
// version's choices survive a start of an older one.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace merivane {

inline constexpr const char* kPreferencesFile = "preferences.json";
// Where a file that does not read as preferences is kept, for a person to look at.
inline constexpr const char* kDamagedPreferencesFile = "preferences.json.damaged";

// What preferences.json holds, read from its text. Text that is not a JSON
// object reads as nothing (no value). No I/O.
[[nodiscard]] std::optional<nlohmann::json> parse_preferences(std::string_view text);
// The file's text: sorted keys, two-space indents, a final newline.
std::string preferences_text(const nlohmann::json& prefs);

// One choice of one section, or `fallback` when it is missing or of another
// type than the fallback's. No I/O.
bool preference_flag(const nlohmann::json& prefs, std::string_view section, std::string_view key, bool fallback);
int preference_number(const nlohmann::json& prefs, std::string_view section, std::string_view key, int fallback);
std::string preference_text(const nlohmann::json& prefs, std::string_view section, std::string_view key,
                            std::string fallback);

// The one reader and writer of preferences.json. Any thread: every call
// takes the store's lock, and no call holds it while calling out.
class PreferenceStore {
 public:
  // Reads the file of `data_dir`. A missing file reads as the defaults; so
  // does a damaged one, which is moved aside (kDamagedPreferencesFile) with
  // one line in the log. A file that cannot be read is left where it is and
  // read as the defaults: a change then fails rather than replacing it.
  // Never fails.
  void open(const std::filesystem::path& data_dir);
  bool is_open() const;

  // What is stored now (an object; empty before open).
  nlohmann::json snapshot() const;
  bool flag(std::string_view section, std::string_view key, bool fallback) const;
  int number(std::string_view section, std::string_view key, int fallback) const;
  std::string text(std::string_view section, std::string_view key, std::string fallback = {}) const;

  // Sets choices of `section` (an object of key and value) and writes the
  // file in one step (0600). On an error nothing is changed, in memory or
  // on disk, and the error's text says so in plain words.
  [[nodiscard]] Status set(std::string_view section, const nlohmann::json& values);

 private:
  mutable std::mutex mu_;
  std::filesystem::path file_;
  nlohmann::json prefs_ = nlohmann::json::object();
  bool unreadable_ = false;
};

}  // namespace merivane
