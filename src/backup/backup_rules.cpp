/*
 * Turns practice names, times, sizes and folders into backup file names and short phrases, and
 * decides from lists and times what to keep and what is due. Text is decoded to code points,
 * cleaned and shortened there, then encoded again, so no cut falls inside a character. Calendar
 * questions go through local day, week and month numbers that can be subtracted, while due checks
 * mostly compare elapsed seconds. The current time is passed in and no state is kept between
 * calls, so results depend on the arguments and the process's time zone and locale. The name
 * builder and the name parser must agree on one stamp layout.
 */
#include "backup/backup_rules.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "util/text_utf8.h"

namespace merivane::backup {
namespace {

// Elapsed seconds only: a local day can last 23 or 25 hours when summer time changes, so "today"
// and "yesterday" are worked out with local_day instead.
constexpr std::time_t kDay = 24 * 60 * 60;

// Code points of valid UTF-8 (anything else was made valid before).
std::vector<char32_t> code_points(std::string_view text) {
  // Lengths come from the lead byte alone, so callers pass text through utf8_lossy first.
  std::vector<char32_t> out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    char32_t cp = len == 1 ? lead : lead & (0x3F >> (len - 1));
    for (size_t k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Marks that turn text around or hide in it: a name that shows as
// "…evil.age" while it ends otherwise.
bool invisible(char32_t cp) {
  return cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2069) || cp == 0xFEFF;
}

bool control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool misread(char32_t cp) {
  return cp == '/' || cp == '\\' || cp == ':' || cp == '*' || cp == '?' || cp == '"' || cp == '<' || cp == '>' ||
         cp == '|' || cp == '`' || cp == '$';
}

// `limit` counts code points and leaves out the "…", so a cut text can be limit + 1 long.
// "Riverside Family Therapy" with limit 12 steps back from index 12 to the space at 9 and gives
// "Riverside…".
std::vector<char32_t> shortened(std::vector<char32_t> text, size_t limit) {
  auto trailing = [](char32_t cp) { return cp == ' ' || cp == '-' || cp == '.' || cp == ','; };
  if (text.size() > limit) {
    // At the last word break that leaves something; a single word longer
    // than the limit has no break and is cut where it must be.
    size_t cut = limit;
    // Starts at `limit` itself, which is a valid index because the text is longer: a space exactly
    // there means the words before it fit whole. Index 0 is left out, since a cut there would
    // leave nothing.
    for (size_t i = limit; i > 0; --i) {
      if (text[i] == ' ') {
        cut = i;
        break;
      }
    }
    text.resize(cut);
    while (!text.empty() && trailing(text.back())) text.pop_back();
    text.push_back(U'…');
  }
  while (!text.empty() && trailing(text.back())) text.pop_back();
  return text;
}

std::string utf8_of(const std::vector<char32_t>& text) {
  std::string out;
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

// The order matters. Hidden marks go first, so that spaces on either side of one become
// neighbours; other blanks and misread characters then become ' ' or '-', and only after that are
// repeats dropped. "A//B" becomes "A-B". Leading dots, dashes and spaces are stripped before
// shortening, so they don't use up the limit.
std::vector<char32_t> safe_practice_name(std::string_view practice_name) {
  std::vector<char32_t> safe;
  for (char32_t cp : code_points(utf8_lossy(practice_name))) {
    if (invisible(cp)) continue;
    if (control(cp) || cp == 0x00A0 || cp == 0x3000) cp = ' ';
    if (misread(cp)) cp = '-';
    if ((cp == ' ' || cp == '-') && (safe.empty() || safe.back() == cp)) continue;
    safe.push_back(cp);
  }
  while (!safe.empty() && (safe.front() == '.' || safe.front() == '-' || safe.front() == ' ')) safe.erase(safe.begin());
  return shortened(std::move(safe), kPracticeNameLimit);
}

// strftime returns 0 when the result doesn't fit, which gives an empty string here; keep formats
// well under 64 bytes.
std::string stamp(const std::tm& t, const char* format) {
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, format, &t);
  return std::string(buf, n);
}

std::tm local(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

// Days since 1970-01-01 of the local date: the calendar's own count, unmoved
// by summer time.
long local_day(std::time_t t) {
  std::tm d = local(t);
  std::tm midnight{};
  midnight.tm_year = d.tm_year;
  midnight.tm_mon = d.tm_mon;
  midnight.tm_mday = d.tm_mday;
  // timegm reads the local date as if it were UTC, so the value is a whole multiple of kDay and
  // the division is exact, for dates before 1970 too.
  return static_cast<long>(timegm(&midnight) / kDay);
}

// Weeks from Monday to Sunday: 1970-01-01 was a Thursday.
long local_week(std::time_t t) {
  const long day = local_day(t);
  // Adding 3 puts Mondays on multiples of 7: Sunday 1970-01-04 is day 3, giving 6 and week 0;
  // Monday is day 4, giving 7 and week 1. The double remainder keeps the rounding downwards for
  // negative days.
  return (day + 3 - ((day + 3) % 7 + 7) % 7) / 7;
}

// Consecutive across New Year: December 2026 is 126 * 12 + 11 = 1523 and January 2027 is 1524.
long local_month(std::time_t t) {
  std::tm d = local(t);
  return static_cast<long>(d.tm_year) * 12 + d.tm_mon;
}

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string backup_file_name(std::string_view practice_name, const std::tm& local_time) {
  std::string name(kAutomaticBackupPrefix);
  name += practice_name_for_file(practice_name);
  // The prefix already ends in a space, so another is added only after a practice name.
  // backup_time_from_name expects exactly this space before the stamp.
  if (name.size() > kAutomaticBackupPrefix.size()) name += ' ';
  name += stamp(local_time, "%Y-%m-%d %H%M");
  name += kAutomaticBackupSuffix;
  return name;
}

std::optional<std::tm> backup_time_from_name(std::string_view name) {
  constexpr size_t kStamp = 15;  // "YYYY-MM-DD HHMM"
  if (!name.starts_with(kAutomaticBackupPrefix) || !name.ends_with(kAutomaticBackupSuffix)) return std::nullopt;
  name.remove_suffix(kAutomaticBackupSuffix.size());
  if (name.size() < kAutomaticBackupPrefix.size() + kStamp) return std::nullopt;
  // Read from the end, because the practice name in between has any length and may hold digits
  // itself. A copy named "… 2027-01-03 1041 (copy).age" yields "-03 1041 (copy)" here and is
  // refused by the digit checks.
  const std::string_view s = name.substr(name.size() - kStamp);
  if (name.size() > kAutomaticBackupPrefix.size() + kStamp && name[name.size() - kStamp - 1] != ' ')
    return std::nullopt;
  if (!digits(s.substr(0, 4)) || s[4] != '-' || !digits(s.substr(5, 2)) || s[7] != '-' || !digits(s.substr(8, 2)) ||
      s[10] != ' ' || !digits(s.substr(11, 4)))
    return std::nullopt;
  // std::stoi cannot throw here: each piece was checked above to be two to four digits.
  auto num = [&](size_t at, size_t len) { return std::stoi(std::string(s.substr(at, len))); };
  std::tm t{};
  t.tm_year = num(0, 4) - 1900;
  t.tm_mon = num(5, 2) - 1;
  t.tm_mday = num(8, 2);
  t.tm_hour = num(11, 2);
  t.tm_min = num(13, 2);
  // Leaves it to mktime to work out whether summer time applied.
  t.tm_isdst = -1;
  if (t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59) return std::nullopt;
  return t;
}

// The pointer is into the constant table, so it stays valid and callers must not free it.
const KeepChoice* keep_choice(std::string_view id) {
  for (const KeepChoice& c : kKeepChoices)
    if (c.id == id) return &c;
  return nullptr;
}

// One pass marks what each rule keeps, and whatever no rule marked is returned in input order. The
// input needs no sorting.
std::vector<std::string> backups_to_delete(const std::vector<KeptBackup>& backups, std::time_t now,
                                           const KeepChoice& rule) {
  if (rule.everything) return {};
  std::set<size_t> keep;
  std::optional<size_t> newest_good;
  // The one to keep of a week or a month: a good one over one that is not,
  // then the newer.
  auto better = [&](size_t a, size_t b) {
    if (backups[a].good != backups[b].good) return backups[a].good;
    return backups[a].made > backups[b].made;
  };
  std::map<long, size_t> weeks, months;
  const long this_week = local_week(now), this_month = local_month(now);
  for (size_t i = 0; i < backups.size(); ++i) {
    const KeptBackup& b = backups[i];
    if (b.good && (!newest_good || b.made > backups[*newest_good].made)) newest_good = i;
    // A backup dated ahead of the clock is kept until the clock has caught up.
    if (b.made > now - rule.days * kDay) keep.insert(i);
    // The current week counts as one of the weeks: with 8, this week and the seven before it
    // qualify. Months work the same way.
    if (const long w = local_week(b.made); w > this_week - rule.weeks) {
      auto [at, fresh] = weeks.try_emplace(w, i);
      // `better` is strict, so of two equal backups the one earlier in the list holds the slot.
      if (!fresh && better(i, at->second)) at->second = i;
    }
    if (const long m = local_month(b.made); m > this_month - rule.months) {
      auto [at, fresh] = months.try_emplace(m, i);
      if (!fresh && better(i, at->second)) at->second = i;
    }
  }
  for (const auto& [_, i] : weeks) keep.insert(i);
  for (const auto& [_, i] : months) keep.insert(i);
  // Applies however old that backup is; when none is good, only the rules above keep anything.
  if (newest_good) keep.insert(*newest_good);
  std::vector<std::string> out;
  for (size_t i = 0; i < backups.size(); ++i) {
    if (!keep.contains(i)) out.push_back(backups[i].name);
  }
  return out;
}

std::string last_backup_text(std::optional<std::time_t> newest_good, std::time_t now) {
  if (!newest_good) return "Last backup: none yet";
  const std::tm made = local(*newest_good);
  // Calendar days, not 24-hour spans: a backup made at 23:50 and read about at 00:10 is
  // "yesterday".
  const long days = local_day(now) - local_day(*newest_good);
  if (days == 0) return "Last backup: today at " + stamp(made, "%H:%M");
  if (days == 1) return "Last backup: yesterday at " + stamp(made, "%H:%M");
  if (days > 1) return "Last backup: " + std::to_string(days) + " days ago";
  // The clock was put back since: the date says it without a puzzle.
  return "Last backup: " + stamp(made, "%Y-%m-%d at %H:%M");
}

// Counts seconds: due at exactly 24 hours, not a second sooner.
bool backup_due(std::optional<std::time_t> newest_good, std::time_t now) {
  return !newest_good || now - *newest_good >= kDay;
}

bool overdue_notice_due(std::time_t since, std::optional<std::time_t> last_said, std::time_t now) {
  if (now - since <= 7 * kDay) return false;
  // A last notice dated ahead of `now` means the clock was put back; without the final test the
  // notice would stay silent until the clock had passed that time.
  return !last_said || now - *last_said >= kDay || *last_said > now;
}

// mktime carries the extra months into the next year and rolls over days that don't exist: 30
// November becomes 30 February, which is 2 March in a common year. The -1 keeps the same
// wall-clock hour across a summer time change.
bool restore_drill_due(std::time_t last_drill_or_enabled, std::time_t now) {
  std::tm due = local(last_drill_or_enabled);
  due.tm_mon += 3;
  due.tm_isdst = -1;
  return now >= std::mktime(&due);
}

std::string shorten_at_word(std::string_view text, size_t limit) {
  return utf8_of(shortened(code_points(utf8_lossy(text)), limit));
}

std::string practice_name_for_file(std::string_view practice_name) { return utf8_of(safe_practice_name(practice_name)); }

// Integer arithmetic rounds half up, and each test looks at the rounded figure. 999,499 bytes is
// "999 kB", while 999,500 would round to 1000 kB and so becomes "1.0 MB"; 9,950,000 likewise skips
// "10.0 MB" for "10 MB".
std::string size_words(uint64_t bytes) {
  // Decimal units, as GNOME's file manager shows them; each unit until its
  // rounded figure would reach a thousand.
  auto with_tenth = [](uint64_t tenths, const char* unit) {
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + unit;
  };
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  if (uint64_t kb = (bytes + 500) / 1000; kb < 1000) return std::to_string(kb) + " kB";
  if (uint64_t tenths = (bytes + 50'000) / 100'000; tenths < 100) return with_tenth(tenths, "MB");
  if (uint64_t mb = (bytes + 500'000) / 1'000'000; mb < 1000) return std::to_string(mb) + " MB";
  if (uint64_t tenths = (bytes + 50'000'000) / 100'000'000; tenths < 100) return with_tenth(tenths, "GB");
  return std::to_string((bytes + 500'000'000) / 1'000'000'000) + " GB";
}

std::string time_words(std::time_t t, std::time_t now) {
  const std::tm when = local(t);
  const long days = local_day(now) - local_day(t);
  if (days == 0) return "today at " + stamp(when, "%H:%M");
  if (days == 1) return "yesterday at " + stamp(when, "%H:%M");
  // The day is added by hand because strftime's %d would pad it to "03". Times on a later day than
  // `now` also end up here.
  return "on " + std::to_string(when.tm_mday) + stamp(when, " %B %Y at %H:%M");
}

std::optional<std::time_t> time_from_made_at(std::string_view made_at) {
  std::tm tm{};
  char zone = 0;
  const std::string text(made_at.substr(0, 40));
  // All seven conversions must succeed, so a text that ends before the zone letter is refused.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &zone) != 7 ||
      zone != 'Z')
    return std::nullopt;
  if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60)
    return std::nullopt;
  // Shifted only after the range checks, which use months 1 to 12. timegm then reads the fields as
  // UTC, where mktime would apply the local zone.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return timegm(&tm);
}

std::string folder_words(const fs::path& folder, const fs::path& home, const fs::path& documents) {
  // Makes "/media/usb/" and "/media/usb" compare equal by dropping the trailing slash, while a
  // root stays as it is. Only the text is examined; links are not followed.
  auto plain = [](const fs::path& p) {
    fs::path n = p.lexically_normal();
    return n.has_filename() || n == n.root_path() ? n : n.parent_path();
  };
  const fs::path f = plain(folder), h = plain(home), d = plain(documents);
  auto name_of = [](const fs::path& p) {
    std::string n = (p.has_filename() ? p.filename() : p.parent_path().filename()).string();
    return shorten_at_word(n.empty() ? p.string() : n, kPracticeNameLimit);
  };
  // The emptiness tests matter because an empty folder would otherwise equal an unknown, empty
  // home.
  if (!home.empty() && f == h) return "your home folder";
  if (!documents.empty() && f == d && d != h) return "your " + name_of(d) + " folder";
  return "the folder “" + name_of(f) + "”";
}

}  // namespace merivane::backup
