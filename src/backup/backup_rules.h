#pragma once
// The rules of automatic backups that need no disk: what a backup file is
// called and how one is recognised again, which backups are kept, and what
// the status line says and when something is due. Local time throughout:
// the user reads these words and names, never UTC.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merivane::backup {

namespace fs = std::filesystem;

inline constexpr std::string_view kAutomaticBackupPrefix = "Merivane backup ";
inline constexpr std::string_view kAutomaticBackupSuffix = ".age";
// Characters of the practice's name kept in a file name: enough for
// "Riverside Family Therapy of Northampton", short enough that the date
// stays in view in a file manager's column.
inline constexpr size_t kPracticeNameLimit = 40;

// "Merivane backup <practice> <YYYY-MM-DD HHMM>.age", `local_time` being the
// local time the backup was made. The name is cut at a word with "…" when
// longer than kPracticeNameLimit characters; what a file system or a shell
// mis-reads ('/', '\\', control characters, bidi marks, a leading dot or
// dash) is replaced or dropped. Without a name: "Merivane backup <stamp>.age".
[[nodiscard]] std::string backup_file_name(std::string_view practice_name, const std::tm& local_time);

// `text` cut at a word with "…" when longer than `limit` characters (a
// single longer word is cut where it must be); never inside a character.
[[nodiscard]] std::string shorten_at_word(std::string_view text, size_t limit);

// The practice's name as backups' file names carry it: shortened as above
// to kPracticeNameLimit, made safe as backup_file_name says; "" without one.
[[nodiscard]] std::string practice_name_for_file(std::string_view practice_name);

// A size as a person reads it: "512 bytes", "25 kB", "3.4 MB", "120 MB",
// "1.2 GB" (decimal units).
[[nodiscard]] std::string size_words(uint64_t bytes);

// A moment in the user's local time, in words: "today at 14:05",
// "yesterday at 09:30", "on 3 January 2027 at 10:41".
[[nodiscard]] std::string time_words(std::time_t t, std::time_t now);

// The moment a backup's info file gives as made ("2027-01-03 10:41:06Z",
// UTC); nothing for anything else.
[[nodiscard]] std::optional<std::time_t> time_from_made_at(std::string_view made_at);

// Where a backup went, as a person names it: "your home folder", "your
// Documents folder", "the folder “USB stick”"; never a whole path.
[[nodiscard]] std::string folder_words(const fs::path& folder, const fs::path& home, const fs::path& documents);

// The local time in a name `backup_file_name` made, or nothing for a file
// that is not one of ours (a temporary file, a .tar.gz, a renamed copy).
[[nodiscard]] std::optional<std::tm> backup_time_from_name(std::string_view file_name);

struct KeptBackup {
  std::string name;
  std::time_t made = 0;
  // Read back in full when written (or proven since).
  bool good = false;
};

// How long backups are kept ("Keep" in Preferences): every backup of the
// last `days`, the newest of each calendar week of the last `weeks`, the
// newest of each calendar month of the last `months`; `everything` keeps
// all. Whichever it is, the newest good backup is always kept.
struct KeepChoice {
  std::string_view id;     // as stored in preferences.json
  std::string_view words;  // as the page shows it
  int days = 0, weeks = 0, months = 0;
  bool everything = false;
};
inline constexpr KeepChoice kKeepChoices[] = {
    {"standard", "Every backup of the last 7 days, one a week for 8 weeks, one a month for 12 months", 7, 8, 12},
    {"shorter", "Every backup of the last 7 days and one a week for 4 weeks: for a small drive", 7, 4, 0},
    {"longer", "Every backup of the last 14 days, one a week for 16 weeks, one a month for 3 years", 14, 16, 36},
    {"everything", "Every backup: none is ever deleted, the folder only grows", 0, 0, 0, true},
};
inline constexpr const KeepChoice& kDefaultKeep = kKeepChoices[0];
// The choice of that id; nothing for an id that is not one.
[[nodiscard]] const KeepChoice* keep_choice(std::string_view id);

// Which of `backups` to delete at `now` by `keep` (good ones preferred in
// each week and month). Local calendar. No I/O.
[[nodiscard]] std::vector<std::string> backups_to_delete(const std::vector<KeptBackup>& backups, std::time_t now,
                                                         const KeepChoice& keep = kDefaultKeep);

// "Last backup: today at 14:05", "… yesterday at 09:30", "… 3 days ago";
// "Last backup: none yet" without one.
[[nodiscard]] std::string last_backup_text(std::optional<std::time_t> newest_good, std::time_t now);

// A backup is due when there is none or the newest good one is a day old.
[[nodiscard]] bool backup_due(std::optional<std::time_t> newest_good, std::time_t now);

// An overdue backup (nothing good for more than 7 days since `since`, the
// newest good backup or else the moment backups were switched on) is said
// once a day: not again within a day of `last_said`.
[[nodiscard]] bool overdue_notice_due(std::time_t since, std::optional<std::time_t> last_said, std::time_t now);

// The restore drill is asked for three calendar months after the last one,
// or after backups were switched on when there has been none.
[[nodiscard]] bool restore_drill_due(std::time_t last_drill_or_enabled, std::time_t now);

}  // namespace merivane::backup
