// Automatic backups' names, which of them are kept, and the status words,
// in a time zone with summer time so that local time is what is shown.
#include <gtest/gtest.h>

#include <ctime>

#include "backup/backup_rules.h"
#include "support/test_support.h"

namespace merivane::backup {
namespace {

// GoogleTest builds the fixture, tz_ included, before it calls SetUp, so tzset() there reads the
// Berlin zone and the hours expected below don't depend on the machine's own.
class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override { tzset(); }
  void TearDown() override { tzset(); }
  merivane::testing::ScopedEnv tz_{"TZ", "Europe/Berlin"};
};

// Takes the date as written and shifts it to what std::tm counts from: January 2027 becomes
// tm_year 127 and tm_mon 0.
std::tm tm_of(int y, int mo, int d, int h, int mi) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  // Leaves mktime to find out whether summer time applies: noon on 14 July is then 10:00 UTC and
  // noon on 3 January 11:00 UTC. A fixed 0 would put the July times an hour off.
  t.tm_isdst = -1;
  return t;
}

std::time_t at(int y, int mo, int d, int h = 12, int mi = 0) {
  std::tm t = tm_of(y, mo, d, h, mi);
  return std::mktime(&t);
}

TEST_F(LocalTime, BackupNamesAreSafeShortenedAtAWordAndReadBack) {
  const std::tm t = tm_of(2027, 1, 3, 9, 5);
  struct Case {
    std::string practice;
    std::string name;
  };
  // Slashes, colons and backslashes turn into hyphens, and a hyphen or dot left at either end
  // goes: "$(rm x) `y`" loses the one made from "$" and the one from the last backtick. In
  // "Northampton, Massachusetts" the comma is the 40th character and is dropped before the
  // ellipsis.
  const Case cases[] = {
      {"Riverside Therapy", "Merivane backup Riverside Therapy 2027-01-03 0905.age"},
      {"", "Merivane backup 2027-01-03 0905.age"},
      {"  ", "Merivane backup 2027-01-03 0905.age"},
      {"A/B: C\\D", "Merivane backup A-B- C-D 2027-01-03 0905.age"},
      {"..hidden", "Merivane backup hidden 2027-01-03 0905.age"},
      {"-rf practice", "Merivane backup rf practice 2027-01-03 0905.age"},
      {"Tab\there\nnewline", "Merivane backup Tab here newline 2027-01-03 0905.age"},
      {"Evil\xE2\x80\xAEgpj.exe", "Merivane backup Evilgpj.exe 2027-01-03 0905.age"},  // U+202E
      {"Praxis M\xC3\xBCller", "Merivane backup Praxis M\xC3\xBCller 2027-01-03 0905.age"},
      {"$(rm x) `y`", "Merivane backup (rm x) -y 2027-01-03 0905.age"},
      // 40 characters exactly stay whole; one more is cut at the last word.
      {"Riverside Family Therapy of Northamptons", "Merivane backup Riverside Family Therapy of Northamptons 2027-01-03 0905.age"},
      {"Riverside Family Therapy of Northampton, Massachusetts",
       "Merivane backup Riverside Family Therapy of Northampton\xE2\x80\xA6 2027-01-03 0905.age"},
      {"Praxis f\xC3\xBCr Psychotherapie und Paarberatung M\xC3\xBCnchen",
       "Merivane backup Praxis f\xC3\xBCr Psychotherapie und\xE2\x80\xA6 2027-01-03 0905.age"},
      {std::string(50, 'x'), "Merivane backup " + std::string(40, 'x') + "\xE2\x80\xA6 2027-01-03 0905.age"},
  };
  for (const Case& c : cases) {
    const std::string name = backup_file_name(c.practice, t);
    EXPECT_EQ(name, c.name) << c.practice;
    auto back = backup_time_from_name(name);
    // ASSERT leaves the test here, so the optional is not dereferenced when the name could not be
    // read.
    ASSERT_TRUE(back) << name;
    // Both sides go through mktime so that moments are compared, not tm fields such as the
    // weekday, which tm_of leaves at zero.
    EXPECT_EQ(std::mktime(&*back), at(2027, 1, 3, 9, 5)) << name;
  }
  // Near misses that must not pass for backups: an unfinished write, the other naming scheme,
  // month 13, no space before the date, 24:60, no time, and a leading dot.
  for (std::string other : {"Merivane backup Riverside 2027-01-03 0905.age.tmp", "Riverside backup 2027-01-03.tar.gz",
                            "Merivane backup Riverside 2027-13-03 0905.age", "Merivane backup Riverside2027-01-03 0905.age",
                            "Merivane backup Riverside 2027-01-03 2460.age", "Merivane backup 2027-01-03.age",
                            ".Merivane backup 2027-01-03 0905.age"})
    EXPECT_FALSE(backup_time_from_name(other)) << other;
}

TEST_F(LocalTime, KeepsTheRecentWeeklyMonthlyAndTheNewestGood) {
  const std::time_t now = at(2027, 1, 20, 12);  // a Wednesday
  struct Case {
    const char* what;
    std::vector<KeptBackup> backups;
    // Compared as a list, so order counts: it is the order of the input, as "2025-12" coming after
    // "2026-02a" shows.
    std::vector<std::string> deleted;
  };
  // Rules overlap, and one is enough to keep a backup. In the eight-week case nov-30 and dec-01
  // share a week: dec-01 stays as its newest, nov-30 as the newest of November. nov-23 and nov-25
  // fall a week too early and lose November to nov-30. The twelve months run from February 2026 to
  // January 2027, so 2026-01 is out, while 2026-02a loses to 2026-02b.
  const Case cases[] = {
      {"all of the last seven days",
       {{"d1", at(2027, 1, 19), true}, {"d6", at(2027, 1, 14), true}, {"d6b", at(2027, 1, 14, 8), true}},
       {}},
      {"the newest of an older week; the others of it go",
       // Mon 4 to Sun 10 January is one week.
       {{"mon", at(2027, 1, 4), true}, {"wed", at(2027, 1, 6), true}, {"sun", at(2027, 1, 10, 20), true},
        {"new", at(2027, 1, 19), true}},
       {"mon", "wed"}},
      {"a good one is kept over a newer one of its week that is not",
       {{"good", at(2027, 1, 5), true}, {"bad", at(2027, 1, 8), false}, {"new", at(2027, 1, 19), true}},
       {"bad"}},
      {"weeks end at eight; months carry on to twelve",
       // 8 weeks back from the week of 18 January starts 30 November.
       {{"nov-23", at(2026, 11, 23), true}, {"nov-25", at(2026, 11, 25), true}, {"nov-30", at(2026, 11, 30), true},
        {"dec-01", at(2026, 12, 1), true}, {"new", at(2027, 1, 19), true}},
       {"nov-23", "nov-25"}},
      {"one a month for twelve months, not thirteen",
       {{"2026-01", at(2026, 1, 10), true}, {"2026-02a", at(2026, 2, 3), true}, {"2026-02b", at(2026, 2, 20), true},
        {"2025-12", at(2025, 12, 30), true}, {"new", at(2027, 1, 19), true}},
       {"2026-01", "2026-02a", "2025-12"}},
      {"the newest good one stays however old",
       {{"old-good", at(2024, 3, 1), true}, {"older", at(2024, 2, 1), true}, {"new-bad", at(2027, 1, 19), false}},
       {"older"}},
      {"a backup dated ahead of the clock stays", {{"ahead", at(2027, 3, 1), true}}, {}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(backups_to_delete(c.backups, now), c.deleted) << c.what;
}

// Each "Keep" choice by the same set of backups: what it keeps is its own
// span, and under every one the newest good backup stays.
TEST_F(LocalTime, EachKeepChoiceKeepsItsOwnSpanAndAlwaysTheNewestGood) {
  const std::time_t now = at(2027, 1, 20, 12);  // a Wednesday
  const std::vector<KeptBackup> backups = {
      {"2024-06", at(2024, 6, 10), true},      // 31 months back
      {"2025-11", at(2025, 11, 10), true},     // 14 months back
      {"2026-10", at(2026, 10, 12), true},     // 3 months back
      {"dec-14", at(2026, 12, 14), true},      // 6 weeks back
      {"jan-07", at(2027, 1, 7), true},        // 13 days back, the week of jan-08
      {"jan-08", at(2027, 1, 8), true},        // 12 days back, the newest of its week
      {"jan-15", at(2027, 1, 15), true},       // 5 days back
      {"jan-19-bad", at(2027, 1, 19), false},  // the newest, not whole
  };
  struct Case {
    std::string_view keep;
    std::vector<std::string> deleted;
  };
  // Under "standard" 2026-10 stays as its month's newest, dec-14 is within the eight weeks, and
  // jan-07 loses its week to jan-08. "shorter" still reaches the week of jan-08 but not that of
  // dec-14. "longer" keeps even jan-07, though a newer one shares its week. jan-19-bad stays
  // throughout because it is recent, not because it is good.
  const Case cases[] = {
      {"standard", {"2024-06", "2025-11", "jan-07"}},
      {"shorter", {"2024-06", "2025-11", "2026-10", "dec-14", "jan-07"}},
      {"longer", {}},
      {"everything", {}},
  };
  for (const Case& c : cases) {
    const KeepChoice* keep = keep_choice(c.keep);
    ASSERT_NE(keep, nullptr) << c.keep;
    EXPECT_EQ(backups_to_delete(backups, now, *keep), c.deleted) << c.keep;
  }
  // Only the newest good one, old as it is, under the shortest choice.
  EXPECT_EQ(backups_to_delete({{"old-good", at(2024, 3, 1), true}, {"older", at(2024, 2, 1), true}}, now,
                              *keep_choice("shorter")),
            std::vector<std::string>{"older"});
  // An unknown word gives null rather than falling back to the default, so the caller has to check
  // before dereferencing.
  EXPECT_EQ(keep_choice("forever"), nullptr);
  EXPECT_EQ(keep_choice(""), nullptr);
  // Compares addresses: "standard" must be the default object itself, not an equal copy.
  EXPECT_EQ(&kDefaultKeep, keep_choice("standard"));
}

// A backup's moment in the user's local time (Berlin's winter and summer
// offsets), never with UTC letters; what is not a moment gives nothing.
TEST_F(LocalTime, ABackupsMomentIsSaidInLocalTimeInWords) {
  const std::time_t now = at(2027, 1, 3, 15, 0);
  struct Case {
    const char* made_at;
    const char* says;  // "" for no moment at all
  };
  // The day is judged after conversion: 23:30 UTC on 2 January is 00:30 on the 3rd in Berlin,
  // hence "today". July adds two hours, January one. Without the final Z the text is refused, not
  // taken as local time.
  const Case cases[] = {
      {"2027-01-03 10:41:06Z", "today at 11:41"},
      {"2027-01-02 23:30:00Z", "today at 00:30"},
      {"2027-01-02 08:05:00Z", "yesterday at 09:05"},
      {"2026-07-14 10:41:06Z", "on 14 July 2026 at 12:41"},
      {"2027-01-03 10:41:06", ""},
      {"2027-13-03 10:41:06Z", ""},
      {"yesterday", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto t = time_from_made_at(c.made_at);
    EXPECT_EQ(t ? time_words(*t, now) : std::string(), c.says) << c.made_at;
  }
}

TEST_F(LocalTime, StatusWordsAndWhatIsDue) {
  const std::time_t now = at(2027, 3, 28, 14, 5);  // the first day of summer time
  struct Case {
    std::optional<std::time_t> newest;
    const char* text;
  };
  // Days are counted by the calendar, not in blocks of 24 hours: 23:59 the evening before is only
  // some 13 hours back, yet it is "yesterday". A time ahead of the clock gets its full date, as no
  // count of days ago would fit it.
  const Case cases[] = {
      {std::nullopt, "Last backup: none yet"},
      {at(2027, 3, 28, 14, 5), "Last backup: today at 14:05"},
      {at(2027, 3, 28, 0, 30), "Last backup: today at 00:30"},
      {at(2027, 3, 27, 23, 59), "Last backup: yesterday at 23:59"},
      {at(2027, 3, 25, 9, 0), "Last backup: 3 days ago"},
      {at(2027, 3, 29, 9, 0), "Last backup: 2027-03-29 at 09:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(last_backup_text(c.newest, now), c.text);

  constexpr std::time_t kHour = 3600, kDay = 24 * kHour;
  const std::time_t t = at(2027, 1, 10, 9);
  struct Due {
    const char* what;
    bool got;
    bool want;
  };
  // The limits differ at the edge: a backup is due at exactly 24 hours, the overdue notice only
  // past seven days. The notice's second argument is when it was last given; a value in the future
  // must not silence it. The drill goes by calendar months: from 10 October 09:01 to 10 January
  // 09:00 is over 92 days, since summer time ended between, and still a minute short.
  const Due dues[] = {
      {"no backup yet", backup_due(std::nullopt, t), true},
      {"a backup an hour old", backup_due(t - kHour, t), false},
      {"a day old to the second", backup_due(t - kDay, t), true},
      {"a day less a second", backup_due(t - kDay + 1, t), false},
      {"overdue: seven days is not yet", overdue_notice_due(t - 7 * kDay, std::nullopt, t), false},
      {"overdue: seven days and a minute", overdue_notice_due(t - 7 * kDay - 60, std::nullopt, t), true},
      {"overdue, said an hour ago", overdue_notice_due(t - 9 * kDay, t - kHour, t), false},
      {"overdue, said a day ago", overdue_notice_due(t - 9 * kDay, t - kDay, t), true},
      {"overdue, said 'later' by a clock put back", overdue_notice_due(t - 9 * kDay, t + kHour, t), true},
      {"drill: two months on", restore_drill_due(at(2026, 11, 10, 9), t), false},
      {"drill: three months on", restore_drill_due(at(2026, 10, 10, 9), t), true},
      {"drill: a minute short of three months", restore_drill_due(at(2026, 10, 10, 9, 1), t), false},
  };
  for (const Due& d : dues) EXPECT_EQ(d.got, d.want) << d.what;
}

}  // namespace
}  // namespace merivane::backup

namespace merivane::backup {
namespace {

TEST(Words, SizesReadAsAPersonReadsThem) {
  struct Case {
    uint64_t bytes;
    const char* says;
  };
  // Units step by 1000, and the step is taken after rounding: 999'999 would read "1000 kB", so it
  // becomes "1.0 MB". From MB up, one decimal is shown below ten; 9'950'000 rounds to 10.0 and so
  // loses it.
  const Case cases[] = {
      {0, "0 bytes"},          {1, "1 byte"},          {999, "999 bytes"},      {1000, "1 kB"},
      {25'300, "25 kB"},       {999'499, "999 kB"},    {999'999, "1.0 MB"},     {3'449'000, "3.4 MB"},
      {3'450'000, "3.5 MB"},   {9'949'999, "9.9 MB"},  {9'950'000, "10 MB"},    {120'400'000, "120 MB"},
      {999'600'000, "1.0 GB"}, {1'234'000'000, "1.2 GB"}, {250'000'000'000, "250 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(size_words(c.bytes), c.says) << c.bytes;
}

TEST(Words, NamesAreShortenedAtAWordWithAnEllipsis) {
  struct Case {
    std::string text;
    size_t limit;
    std::string says;
  };
  // The limit does not count the ellipsis. "Riverside Family Counselling and Therapy" is exactly
  // 40 characters, so its last word stays whole. With 13, "Counselling, " also loses its space and
  // comma. A single word longer than the limit is cut inside, at the tenth character here.
  const Case cases[] = {
      {"Riverside Therapy", 40, "Riverside Therapy"},
      {"Riverside Family Counselling and Therapy Centre", 40, "Riverside Family Counselling and Therapy…"},
      {"Riverside Family Counselling", 20, "Riverside Family…"},
      {"Counselling, Therapy", 13, "Counselling…"},
      {"Praxisgemeinschaftsräume", 10, "Praxisgeme…"},
      {"Praxis für Gesprächstherapie", 18, "Praxis für…"},
  };
  for (const Case& c : cases) EXPECT_EQ(shorten_at_word(c.text, c.limit), c.says) << c.text;
}

TEST(Words, AFolderIsNamedNotItsPath) {
  const fs::path home = "/home/ann", docs = "/home/ann/Documents";
  struct Case {
    fs::path folder;
    const char* says;
  };
  // A trailing slash gives an fs::path an empty last part and makes it unequal to the same path
  // without one, so that case needs its own row. A folder inside Documents goes by its own name.
  const Case cases[] = {
      {"/home/ann/Documents", "your Documents folder"},
      {"/home/ann/Documents/", "your Documents folder"},
      {"/home/ann", "your home folder"},
      {"/media/ann/USB STICK", "the folder “USB STICK”"},
      {"/home/ann/Documents/Backups", "the folder “Backups”"},
  };
  for (const Case& c : cases) EXPECT_EQ(folder_words(c.folder, home, docs), c.says) << c.folder;
}

}  // namespace
}  // namespace merivane::backup
