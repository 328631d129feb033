/*
 * Keeps one JSON object of sections in memory and on disk in step, under a single mutex. The typed
 * readers look a value up through choice() and fall back when it is missing or of the wrong type;
 * the store's own getters do the same under the lock. open() has to come before set(), which
 * refuses to write until a file path is known. A change goes to the file first and reaches memory
 * only once that write has succeeded.
 */
#include "base/preferences.h"

#include <cerrno>
#include <system_error>

#include "util/fs.h"
#include "util/log.h"

namespace merivane {

using Json = nlohmann::json;

std::optional<Json> parse_preferences(std::string_view text) {
  // With exceptions off, a syntax error comes back as a discarded value. Empty text is such an
  // error too.
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

std::string preferences_text(const Json& prefs) {
  // nlohmann's objects keep their keys sorted, so equal choices give equal files.
  return prefs.dump(2) + "\n";
}

namespace {

// The pointer leads into `prefs`, so it is good only while that object lives unchanged; the
// store's getters use it up before they release the lock.
const Json* choice(const Json& prefs, std::string_view section, std::string_view key) {
  auto s = prefs.find(section);
  if (s == prefs.end() || !s->is_object()) return nullptr;
  auto k = s->find(key);
  return k == s->end() ? nullptr : &*k;
}

}  // namespace

bool preference_flag(const Json& prefs, std::string_view section, std::string_view key, bool fallback) {
  const Json* v = choice(prefs, section, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

int preference_number(const Json& prefs, std::string_view section, std::string_view key, int fallback) {
  const Json* v = choice(prefs, section, key);
  if (!v || !v->is_number_integer()) return fallback;
  // Taken as 64 bits so that the range is checked before narrowing: 3000000000 gives the fallback,
  // not a wrapped negative number.
  auto n = v->get<int64_t>();
  return n < INT32_MIN || n > INT32_MAX ? fallback : static_cast<int>(n);
}

std::string preference_text(const Json& prefs, std::string_view section, std::string_view key, std::string fallback) {
  const Json* v = choice(prefs, section, key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

void PreferenceStore::open(const std::filesystem::path& data_dir) {
  std::lock_guard lock(mu_);
  // Set before the read, so is_open() is true even when reading fails.
  file_ = data_dir / kPreferencesFile;
  prefs_ = Json::object();
  unreadable_ = false;
  auto text = read_file_or_empty(file_);
  if (!text) {
    unreadable_ = true;
    diag("Could not read " + file_.string() + " (" + text.error().text + "): using the default preferences");
    return;
  }
  // Empty text alone does not tell a missing file from an empty one. An empty file that exists
  // goes on to the parser, fails there and is moved aside as damaged.
  if (text->empty() && !file_exists(file_)) return;
  if (auto parsed = parse_preferences(*text)) {
    prefs_ = std::move(*parsed);
    return;
  }
  std::error_code ec;
  // Replaces a damaged file kept earlier, so only the latest one remains.
  std::filesystem::rename(file_, data_dir / kDamagedPreferencesFile, ec);
  diag(file_.string() + " is damaged: using the default preferences" +
       (ec ? " (it could not be moved aside: " + ec.message() + ")"
           : "; the damaged file is kept as " + std::string(kDamagedPreferencesFile)));
  // A file that stayed in place is replaced by the next change, as the
  // defaults now stand for it.
}

bool PreferenceStore::is_open() const {
  std::lock_guard lock(mu_);
  return !file_.empty();
}

Json PreferenceStore::snapshot() const {
  std::lock_guard lock(mu_);
  return prefs_;
}

bool PreferenceStore::flag(std::string_view section, std::string_view key, bool fallback) const {
  std::lock_guard lock(mu_);
  return preference_flag(prefs_, section, key, fallback);
}

int PreferenceStore::number(std::string_view section, std::string_view key, int fallback) const {
  std::lock_guard lock(mu_);
  return preference_number(prefs_, section, key, fallback);
}

std::string PreferenceStore::text(std::string_view section, std::string_view key, std::string fallback) const {
  std::lock_guard lock(mu_);
  return preference_text(prefs_, section, key, std::move(fallback));
}

Status PreferenceStore::set(std::string_view section, const Json& values) {
  constexpr const char* kNotSaved = "Merivane could not save your preferences";
  if (!values.is_object()) return fail(std::string(kNotSaved) + ": the choices are not a set of names and values");
  // Nothing to change writes nothing.
  if (values.empty()) return {};
  std::lock_guard lock(mu_);
  if (file_.empty()) return fail(std::string(kNotSaved) + ": the data folder is not known yet");
  if (unreadable_)
    return fail(std::string(kNotSaved) + ": the file " + file_.string() +
                " could not be read, and it is not replaced unseen. Check its permissions, then restart Merivane.");
  Json next = prefs_;
  // A missing section is created here as null, which the check below turns into an object.
  Json& s = next[std::string(section)];
  // A section of another shape is not ours to keep.
  if (!s.is_object()) s = Json::object();
  // Merges key by key: {"a":1,"b":2} given {"b":3} becomes {"a":1,"b":3}. A null value is stored
  // as null; it does not remove the key.
  for (const auto& [key, value] : values.items()) s[key] = value;
  // Written with the lock still held, so that two changes at once cannot each start from the same
  // state and lose one.
  if (auto st = atomic_write(file_, preferences_text(next), FileMode::Private); !st)
    return fail(Error(std::string(kNotSaved) + " (" + st.error().text + "). Check that the disk is not full, then try again.",
                      st.error().code));
  prefs_ = std::move(next);
  return {};
}

}  // namespace merivane
