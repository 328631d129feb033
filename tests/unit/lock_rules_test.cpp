/*
 * Pins down the decisions behind the lock: how long wrong tries delay the next one, what remains
 * of a menu, which passphrases are accepted and how they are hashed, how settings are read, and
 * which signals or idle times lock. Most tests walk a table of inputs and expected answers. Time
 * is passed in as a value, so waits of minutes are checked without sleeping. UnlockAttempts and
 * IdleCrossing remember earlier calls, so the order of steps in their tests matters.
 */
#include "lock/lock_rules.h"

#include <climits>

#include <gtest/gtest.h>

#include "lock/lock_settings.h"
#include "lock/passphrase.h"
#include "platform/lock_sources.h"

namespace merivane::lock {
namespace {

using std::chrono::milliseconds;

TEST(UnlockWait, FiveFreeTriesThenDoublingFromTwoSecondsToFiveMinutes) {
  struct Case {
    int wrong;
    long long ms;
  };
  // From the fifth wrong try on the wait is 2000 ms doubled for each further one: 12 wrong give
  // 2000 * 2^7 = 256000, and 13 would give 512000 but stop at the cap of 300000. INT_MAX makes
  // sure that a huge count reaches the cap too instead of overflowing.
  const Case cases[] = {{0, 0},        {1, 0},        {4, 0},         {5, 2000},      {6, 4000},
                        {7, 8000},     {12, 256000},  {13, 300000},   {14, 300000},   {40, 300000},
                        {INT_MAX, 300000}};
  for (const auto& c : cases) EXPECT_EQ(unlock_wait(c.wrong).count(), c.ms) << c.wrong << " wrong";
}

TEST(UnlockAttempts, AWrongTryStartsItsWaitAndARightOneEndsTheCount) {
  UnlockAttempts attempts;
  auto t = LockClock::time_point{} + std::chrono::hours(1);
  // The wait is asked for before each try is recorded, so all five tries find none; it is the
  // fifth call of wrong() that starts the first wait.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(attempts.wait_left(t).count(), 0) << "try " << i + 1;
    attempts.wrong(t);
  }
  // The sixth try waits two seconds, to the millisecond.
  EXPECT_EQ(attempts.wait_left(t).count(), 2000);
  // The wait runs from the moment given to wrong(), and asking for it changes nothing: 1999 ms
  // later 1 ms is left, and at 2000 ms the next try is free.
  EXPECT_EQ(attempts.wait_left(t + milliseconds(1999)).count(), 1);
  EXPECT_EQ(attempts.wait_left(t + milliseconds(2000)).count(), 0);
  t += milliseconds(2000);
  attempts.wrong(t);
  EXPECT_EQ(attempts.wait_left(t).count(), 4000);
  // A part of a millisecond left still counts as a wait.
  EXPECT_EQ(attempts.wait_left(t + std::chrono::microseconds(3999500)).count(), 1);
  attempts.right();
  EXPECT_EQ(attempts.wrong_in_a_row(), 0);
  EXPECT_EQ(attempts.wait_left(t).count(), 0);
  // This is the first wrong try of a new row and costs nothing. Had the six earlier ones still
  // counted, it would be the seventh and cost 8000 ms.
  attempts.wrong(t);
  EXPECT_EQ(attempts.wait_left(t).count(), 0);
}

TEST(MenuWhileLocked, KeepsUnlockQuitAndWhatShowsNoPracticeData) {
  using M = MenuItem;
  struct Case {
    MenuItem item;
    bool stays;
  };
  // Items are kept by a list of what may stay, so an id the rule does not know goes. Ids are
  // compared whole: "menu_quitter" and "unlocked" begin like ids that stay and still go.
  const Case cases[] = {
      {M::custom("unlock", "Unlock…"), true},
      {M::custom("menu_unlock", "Unlock…"), true},
      {M::custom("quit", "Quit"), true},
      {M::standard("quit"), true},
      {M::standard("about"), true},
      {M::standard("minimize"), true},
      {M::standard("fullscreen"), true},
      {M::custom("lock", "Lock Merivane"), false},
      {M::custom("menu_lock", "Lock Merivane"), false},
      {M::custom("open", "Open Merivane"), false},
      {M::custom("new_window", "New Window"), false},
      {M::custom("new_tab", "New Tab"), false},
      {M::custom("reload", "Reload"), false},
      {M::custom("menu_logs", "Show diagnostic logs…"), false},
      {M::custom("menu_backup", "Back up practice data…"), false},
      {M::custom("restart", "↻ Restart to apply update"), false},
      {M::custom("menu_quitter", "Quit"), false},  // a look-alike id
      {M::custom("unlocked", "x"), false},
      {M::standard("copy"), false},
      {M::standard("paste"), false},
      {M::standard("select_all"), false},
      {M::standard("print"), false},
      {M::standard("find"), false},
      {M::standard("back"), false},
      {M::standard("zoom_in"), false},
      {M::standard("close_window"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stays_while_locked(c.item), c.stays) << c.item.id;
    // The item is also sent through the filter as a menu of its own, so the rule for one item and
    // the filtering of a menu cannot drift apart.
    auto kept = menu_while_locked({c.item});
    EXPECT_EQ(kept.size(), c.stays ? 1u : 0u) << c.item.id;
  }
}

TEST(MenuWhileLocked, LeavesNoEmptySubmenuAndNoStraySeparator) {
  using M = MenuItem;
  // Without the logs item three separators stand between "menu_unlock" and "quit" and must become
  // one. "File" would keep only a separator and "Edit" nothing, so both submenus go, while
  // "Window" stays for "minimize".
  std::vector<MenuItem> bar = {
      M::submenu("Merivane", {M::standard("about"), M::separator(), M::custom("menu_unlock", "Unlock…"),
                              M::separator(), M::custom("menu_logs", "Show diagnostic logs…"), M::separator(),
                              M::separator(), M::standard("quit")}),
      M::submenu("File", {M::custom("new_window", "New Window"), M::separator(), M::standard("print")}),
      M::submenu("Edit", {M::standard("copy"), M::standard("paste")}),
      M::submenu("Window", {M::standard("minimize")}),
  };
  auto kept = menu_while_locked(bar);
  // The size is asserted because the lines below index into the result.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].label, "Merivane");
  std::vector<std::string> ids;
  for (const auto& item : kept[0].children) ids.push_back(item.kind == MenuItem::Kind::Separator ? "-" : item.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"about", "-", "menu_unlock", "-", "quit"}));
  EXPECT_EQ(kept[1].label, "Window");
  // A tray menu that begins with items that go starts with what stays.
  auto tray = menu_while_locked({M::custom("open", "Open Merivane"), M::separator(), M::custom("unlock", "Unlock…"),
                                 M::separator(), M::custom("backup", "Back up practice data…"), M::separator(),
                                 M::custom("quit", "Quit")});
  // Of seven entries three remain: the separator after "open" would come first and is dropped, and
  // the two around "backup" become one.
  ASSERT_EQ(tray.size(), 3u);
  EXPECT_EQ(tray[0].id, "unlock");
  EXPECT_EQ(tray[1].kind, MenuItem::Kind::Separator);
  EXPECT_EQ(tray[2].id, "quit");
}

TEST(PassphraseProblem, ShortDifferentOrUnreadable) {
  struct Case {
    const char* passphrase;
    const char* repeated;
    bool ok;
  };
  // Seven characters are too few and eight are enough, and both fields must agree. Four "é" make
  // eight bytes but only four characters, so they are refused. The text with 0xFF is long enough
  // and repeated exactly, but it is not valid UTF-8.
  const Case cases[] = {
      {"", "", false},
      {"seven77", "seven77", false},
      {"eight888", "eight888", true},
      {"eight888", "eight889", false},
      {"eight888", "eight88", false},
      // Eight characters, more bytes: characters count, not bytes.
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", true},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", false},
      {"bad\xff bytes!", "bad\xff bytes!", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(!passphrase_problem(c.passphrase, c.repeated).has_value(), c.ok) << c.passphrase;
}

TEST(Passphrase, AnArgon2idHashThatOnlyTheSamePassphraseMatches) {
  const std::string pass = "correct horse battery";
  auto hash = hash_passphrase(pass);
  ASSERT_TRUE(hash.has_value()) << hash.error().text;
  EXPECT_TRUE(hash->starts_with("$argon2id$")) << *hash;
  EXPECT_EQ(hash->find(pass), std::string::npos);
  EXPECT_TRUE(is_passphrase_hash(*hash));
  EXPECT_TRUE(passphrase_matches(*hash, pass));
  // Near misses: a character less, a blank more, another case, nothing at all, and the right 21
  // bytes followed by a NUL and an "x". A comparison that stopped at the NUL would accept the last
  // one, so the length is given as 23.
  const std::string wrongs[] = {"correct horse batter", "correct horse battery ", "Correct horse battery", "",
                                std::string("correct horse battery\0x", 23)};
  for (const auto& wrong : wrongs)
    EXPECT_FALSE(passphrase_matches(*hash, wrong)) << wrong;
  // A salt of its own each time.
  auto again = hash_passphrase(pass);
  ASSERT_TRUE(again.has_value());
  // Two hashes of one passphrase differ, so comparing stored texts tells nothing; a check has to
  // go through passphrase_matches().
  EXPECT_NE(*again, *hash);
  // Stored text that is no complete argon2id hash matches nothing, not even when it is the
  // passphrase itself in plain text.
  for (const char* not_a_hash : {"", "correct horse battery", "$argon2i$v=19$m=65536,t=2,p=1$x$y", "$argon2id$"})
    EXPECT_FALSE(passphrase_matches(not_a_hash, pass)) << not_a_hash;
}

TEST(LockSettingsFrom, DefaultsForAnythingMissingOrOutOfRange) {
  // A real hash is needed here, since a stored text that is not one is read as no hash at all, as
  // the "plain text" case shows.
  auto hash = hash_passphrase("eight888");
  ASSERT_TRUE(hash.has_value());
  struct Case {
    nlohmann::json prefs;
    bool enabled;
    int minutes;
    bool has_hash;
    bool at_start;
  };
  // Each field falls back on its own: 30 minutes are kept although "enabled" is missing. Minutes
  // must be one of certain values, not just lie in a range: 1 and 30 are taken, 7 becomes 10. The
  // text "yes" does not count as true.
  const Case cases[] = {
      {nlohmann::json::object(), false, 10, false, false},
      {{{"lock", nlohmann::json::array()}}, false, 10, false, false},
      {{{"lock", {{"enabled", true}, {"minutes", 1}, {"passphrase_hash", *hash}, {"at_start", true}}}},
       true, 1, true, true},
      {{{"lock", {{"enabled", "yes"}, {"minutes", 7}}}}, false, 10, false, false},
      {{{"lock", {{"minutes", 30}}}}, false, 30, false, false},
      {{{"lock", {{"minutes", 5.5}}}}, false, 10, false, false},
      {{{"lock", {{"minutes", -1}}}}, false, 10, false, false},
      {{{"lock", {{"passphrase_hash", "plain text"}}}}, false, 10, false, false},
      // Another section's choices are not the lock's.
      {{{"updates", {{"enabled", true}}}}, false, 10, false, false},
  };
  for (const auto& c : cases) {
    auto s = lock_settings_from(c.prefs);
    EXPECT_EQ(s.enabled, c.enabled) << c.prefs.dump();
    EXPECT_EQ(s.minutes, c.minutes) << c.prefs.dump();
    EXPECT_EQ(!s.passphrase_hash.empty(), c.has_hash) << c.prefs.dump();
    EXPECT_EQ(s.lock_at_start, c.at_start) << c.prefs.dump();
  }
}

TEST(LockSources, WhatEachSourceSaysAndWhichIdlenessIsFollowed) {
  struct Case {
    LockSignal signal;
    bool locks;
  };
  // False means only that the signal does not lock; it is no order to unlock. LogindLock is the
  // one source here that locks whatever its value.
  const Case cases[] = {
      {{LockSource::LogindLock, true}, true},
      {{LockSource::LogindLock, false}, true},  // the signal carries no value
      {{LockSource::LogindLockedHint, true}, true},
      {{LockSource::LogindLockedHint, false}, false},
      {{LockSource::GnomeScreenSaver, true}, true},
      {{LockSource::GnomeScreenSaver, false}, false},
      {{LockSource::FreedesktopScreenSaver, true}, true},
      {{LockSource::FreedesktopScreenSaver, false}, false},
      {{LockSource::PrepareForSleep, true}, true},
      {{LockSource::PrepareForSleep, false}, false},  // waking never unlocks
      {{LockSource::X11Idle, true}, true},
      {{LockSource::MutterIdle, true}, true},
      {{LockSource::OwnInput, true}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(signal_locks(c.signal), c.locks) << lock_source_name(c.signal.source) << " " << c.signal.active;

  // The first flag wins even when both are set, the second counts only without it, and the
  // application's own input is the fallback when neither is there.
  EXPECT_EQ(idle_source_for(true, true), LockSource::X11Idle);
  EXPECT_EQ(idle_source_for(true, false), LockSource::X11Idle);
  EXPECT_EQ(idle_source_for(false, true), LockSource::MutterIdle);
  EXPECT_EQ(idle_source_for(false, false), LockSource::OwnInput);
  EXPECT_NE(missing_source_line(LockSource::GnomeScreenSaver).find("org.gnome.ScreenSaver"), std::string::npos);
}

TEST(IdleCrossing, OnceAtTheLimitThenAgainOnlyAfterInput) {
  IdleCrossing crossing;
  const milliseconds limit(60000);
  struct Step {
    long long idle_ms;
    std::optional<milliseconds> limit;
    bool locks;
  };
  // Reaching the limit exactly counts, so 60000 locks, while 65000 and 120000 belong to the same
  // idle stretch and do not lock again. Falling to 10 shows input and arms it anew for 60001.
  // Without a limit nothing locks, and that time does not use up the crossing: once the limit is
  // back, the same 99999999 locks at once.
  const Step steps[] = {
      {1000, limit, false},  {59999, limit, false},       {60000, limit, true},  {65000, limit, false},
      {120000, limit, false}, {10, limit, false},         {60001, limit, true},  {10, std::nullopt, false},
      {99999999, std::nullopt, false}, {99999999, limit, true},
  };
  int i = 0;
  for (const auto& s : steps) EXPECT_EQ(crossing.update(milliseconds(s.idle_ms), s.limit), s.locks) << "step " << i++;
}

}  // namespace
}  // namespace merivane::lock
