/*
 * Turns the JSON text of a release description into a Manifest and picks from it the download
 * entry for one platform. parse_manifest checks the structure and hands the version to
 * parse_semver and the date to parse_rfc3339; the first problem ends the parse with an error, so a
 * caller gets a whole Manifest or none. The top-level `url` and `signature` may be absent at that
 * stage, and select_entry reports them missing only when it needs them. It takes its keys in order
 * of preference, the order platform_keys builds them in.
 */
#include "update/manifest.h"

#include <nlohmann/json.hpp>

namespace merivane {

namespace {

using Json = nlohmann::json;

// Reads an optional string member: absent or null is nothing, another type
// is an error.
Result<std::optional<std::string>> optional_string(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(std::string("The release JSON's `") + key + "` field is not a string");
  return std::optional<std::string>(it->get<std::string>());
}

// Centuries are leap years only when divisible by 400: 2000 is one, 1900 is not.
bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, since it indexes the table; parse_rfc3339 tests the month before it calls
// this.
int days_in_month(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 for a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 to round down; `yoe` then
  // stays within 0 to 399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. 1970-01-01 becomes year 1969, era 4, `doe` 135080: 584388
  // + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// Needs exactly `count` digits, without sign or space, and leaves `out` untouched on failure.
bool read_digits(std::string_view s, size_t pos, size_t count, int64_t& out) {
  if (pos + count > s.size()) return false;
  int64_t v = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

// Returns seconds since 1970-01-01 UTC. The zone is mandatory and nothing may follow it.
Result<int64_t> parse_rfc3339(std::string_view s) {
  auto bad = [&] { return fail("Invalid `pub_date` in the release JSON: \"" + std::string(s) + "\""); };
  int64_t year, month, day, hour, minute, second;
  // The size test must precede the direct indexing: the fixed part, up to the seconds, takes 19
  // characters.
  if (!read_digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !read_digits(s, 5, 2, month) ||
      s[7] != '-' || !read_digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !read_digits(s, 11, 2, hour) || s[13] != ':' || !read_digits(s, 14, 2, minute) || s[16] != ':' ||
      !read_digits(s, 17, 2, second))
    return bad();
  // Second 60 is accepted for leap seconds and counts as the first second of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, static_cast<int>(month)) || hour > 23 ||
      minute > 59 || second > 60)
    return bad();
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    // A dot needs at least one digit after it; the fraction is then dropped, not rounded.
    if (pos == start) return bad();
  }
  if (pos >= s.size()) return bad();
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int64_t oh, om;
    if (!read_digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !read_digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // Local time is ahead of UTC for a positive offset, hence the subtraction:
  // 1970-01-01T02:00:00+02:00 gives 7200 - 7200 = 0.
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
}

Result<Manifest> parse_manifest(std::string_view body) {
  Json j = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return fail("The release JSON could not be parsed");
  if (!j.is_object()) return fail("The release JSON is not an object");

  Manifest m;
  const Json* version = nullptr;
  // `name` stands in only when `version` is absent or null; a `version` of another type is an
  // error even if `name` is usable.
  if (auto it = j.find("version"); it != j.end() && !it->is_null()) {
    version = &*it;
  } else if (auto alt = j.find("name"); alt != j.end() && !alt->is_null()) {
    version = &*alt;
  }
  if (!version) return fail("The release JSON has no `version` field");
  if (!version->is_string()) return fail("The release JSON's `version` field is not a string");
  const std::string& raw = version->get_ref<const std::string&>();
  m.version_text = std::string(strip_leading_v(raw));
  auto parsed = parse_semver(m.version_text);
  if (!parsed) return fail(parsed.error());
  m.version = std::move(*parsed);

  auto notes = optional_string(j, "notes");
  if (!notes) return fail(notes.error());
  m.notes = std::move(*notes);

  auto pub = optional_string(j, "pub_date");
  if (!pub) return fail(pub.error());
  // `pub` itself tests for an error, `*pub` for a present value.
  if (*pub) {
    auto when = parse_rfc3339(**pub);
    if (!when) return fail(when.error());
    m.pub_date = *when;
  }

  auto url = optional_string(j, "url");
  if (!url) return fail(url.error());
  m.url = std::move(*url);
  auto sig = optional_string(j, "signature");
  if (!sig) return fail(sig.error());
  m.signature = std::move(*sig);

  if (auto it = j.find("platforms"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return fail("The release JSON's `platforms` field is not an object");
    std::map<std::string, PlatformEntry> platforms;
    // One malformed entry rejects the whole manifest, even if it is for another platform.
    for (const auto& [key, entry] : it->items()) {
      auto eu = entry.is_object() ? entry.find("url") : entry.end();
      auto es = entry.is_object() ? entry.find("signature") : entry.end();
      if (!entry.is_object() || eu == entry.end() || !eu->is_string() || es == entry.end() || !es->is_string())
        return fail("The release JSON's `platforms` entry \"" + key +
                    "\" is not an object with `url` and `signature` strings");
      platforms[key] = PlatformEntry{eu->get<std::string>(), es->get<std::string>()};
    }
    m.platforms = std::move(platforms);
  }
  return m;
}

std::vector<std::string> platform_keys(std::string_view os, std::string_view arch, std::string_view kind) {
  std::string base = std::string(os) + "-" + std::string(arch);
  // The more specific key comes first: linux, x86_64 and an empty kind give "linux-x86_64-app",
  // then "linux-x86_64".
  return {base + "-" + std::string(kind.empty() ? "app" : kind), base};
}

std::string_view build_os() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

std::string_view build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

Result<PlatformEntry> select_entry(const Manifest& m, const std::vector<std::string>& keys) {
  // Once `platforms` is present, even empty, the top-level `url` and `signature` are never used as
  // a fallback.
  if (m.platforms) {
    for (const auto& k : keys) {
      if (auto it = m.platforms->find(k); it != m.platforms->end()) return it->second;
    }
    std::string tried = "[";
    for (size_t i = 0; i < keys.size(); ++i) tried += (i ? ", \"" : "\"") + keys[i] + "\"";
    tried += "]";
    return fail("None of the fallback platforms `" + tried + "` were found in the response `platforms` object");
  }
  if (!m.url) return fail("the `url` field was not set on the updater response");
  if (!m.signature) return fail("the `signature` field was not set on the updater response");
  return PlatformEntry{*m.url, *m.signature};
}

}  // namespace merivane
