// Automatic backups through their own clock: switched on with a recovery
// key the shell never keeps, due at a start and a day later, failures said
// with what to do and retried, old backups pruned, the overdue notice and
// the restore drill.
#include "backup/automatic_backups.h"

#include <gtest/gtest.h>

#include "backup/backup_rules.h"
#include "base/preferences.h"
#include "support/fake_services.h"
#include "support/test_support.h"

namespace merivane::backup {
namespace {

using merivane::testing::FakeNotifier;
using merivane::testing::read_text;
using merivane::testing::TempDir;
using merivane::testing::write_text;

constexpr std::time_t kDay = 24 * 60 * 60;

class Automatic : public ::testing::Test {
 protected:
  TempDir t;
  fs::path data = t / "data", folder = t / "usb";
  FakeNotifier notifier;
  PreferenceStore prefs;
  std::time_t now = 1798812300;  // 2027-01-01 14:05 UTC
  int holds = 0;
  AutomaticBackups backups{{data, prefs, notifier, "1.4.0", [this] { return now; },
                            [this] { return ++holds == 1; }, [this] { --holds; }}};

  void SetUp() override {
    fs::create_directories(data / "uploads");
    fs::create_directories(folder);
    write_text(data / "config.yaml", "practitioner:\n  business_name: \"Riverside\"\n");
    write_text(data / "uploads" / "a.txt", "notes");
    prefs.open(data);
  }

  std::string switch_on() {
    auto key = backups.make_recovery_key();
    EXPECT_TRUE(key) << key.error().text;
    EXPECT_TRUE(backups.set_folder(folder));
    EXPECT_TRUE(backups.confirm_key_saved());
    return key.value_or("");
  }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& b : backups.kept()) out.push_back(b.name);
    return out;
  }

  std::string last_notice() {
    auto sent = notifier.sent();
    return sent.empty() ? std::string() : sent.back().title + ": " + sent.back().text;
  }
};

TEST_F(Automatic, OnlyTheRecipientIsKeptAndBackupsWaitForTheSavedKey) {
  write_text(data / kPreferencesFile, "{\"window\": {\"zoom\": 1.2}}\n");
  prefs.open(data);
  auto key = backups.make_recovery_key();
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->starts_with("AGE-SECRET-KEY-1"));
  ASSERT_TRUE(backups.set_folder(folder));
  // Not before "I have saved it".
  for (Occasion o : {Occasion::Start, Occasion::Daily, Occasion::BeforeUpdate}) {
    auto r = backups.run(o);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  EXPECT_FALSE(backups.run(Occasion::Now));
  EXPECT_TRUE(names().empty());

  ASSERT_TRUE(backups.confirm_key_saved());
  const std::string prefs = read_text(data / kPreferencesFile);
  EXPECT_EQ(prefs.find("SECRET"), std::string::npos);
  EXPECT_EQ(prefs.find(key->substr(20, 30)), std::string::npos);
  EXPECT_NE(prefs.find(age::encode_recipient(age::recipient_of(*age::parse_identity(*key)))), std::string::npos);
  EXPECT_NE(prefs.find("\"zoom\": 1.2"), std::string::npos);  // other settings stay

  auto first = backups.run(Occasion::Start);
  ASSERT_TRUE(first && *first) << (first ? "not due" : first.error().text);
  EXPECT_TRUE(backups.status_line().starts_with("Last backup: today at ")) << backups.status_line();
  // The recovery key opens what was written with only the recipient.
  auto checked = backups.check_backups(*key);
  ASSERT_TRUE(checked) << checked.error().text;
  EXPECT_EQ(backups.last_check(), "The backup was checked: it can be restored with this recovery key.");

  // Off and on again: the same key goes on, and no new one is shown.
  const std::string recipient = backups.settings().recipient;
  ASSERT_TRUE(backups.switch_off());
  auto quiet = backups.run(Occasion::Daily);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(*quiet);
  auto again = backups.switch_on();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_TRUE(backups.settings().enabled);
  EXPECT_EQ(backups.settings().recipient, recipient);
}

TEST_F(Automatic, DueAtAStartAndADayLaterAndAlwaysOnRequest) {
  switch_on();
  struct Step {
    std::time_t advance;
    Occasion occasion;
    bool writes;
  };
  const Step steps[] = {
      {0, Occasion::Start, true},             // none yet
      {60, Occasion::Start, false},           // a minute old
      {kDay - 120, Occasion::Daily, false},   // a day less a minute
      {60, Occasion::Daily, true},            // a day old
      {60, Occasion::Now, true},              // "Back up now"
      {60, Occasion::BeforeUpdate, true},     // before an update installs
  };
  size_t expected = 0;
  for (const Step& s : steps) {
    now += s.advance;
    auto r = backups.run(s.occasion);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->has_value(), s.writes);
    if (s.writes) ++expected;
    EXPECT_EQ(names().size(), expected);
  }
  // One at a time: while another holds the data, "Back up now" says so.
  ++holds;
  now += 60;
  auto busy = backups.run(Occasion::Now);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text, "A backup or restore is already under way; wait until it has finished.");
  auto quiet = backups.run(Occasion::BeforeUpdate);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(*quiet);
}

TEST_F(Automatic, AFailureIsSaidWithWhatToDoAndTriedAgain) {
  switch_on();
  fs::remove_all(folder);  // the drive is not plugged in
  auto r = backups.run(Occasion::Start);
  ASSERT_FALSE(r);
  EXPECT_NE(last_notice().find("Backup failed: "), std::string::npos);
  EXPECT_NE(last_notice().find("Plug in the backup drive, or choose another backup folder in Preferences."),
            std::string::npos)
      << last_notice();
  EXPECT_EQ(backups.status_line(),
            "Last backup: none yet. The last backup failed: Plug in the backup drive, or choose another backup "
            "folder in Preferences.");
  // Plugged in again: the next occasion makes it, and the status line is
  // plain again.
  fs::create_directories(folder);
  now += 3600;
  auto again = backups.run(Occasion::Daily);
  ASSERT_TRUE(again && *again);
  EXPECT_TRUE(backups.status_line().starts_with("Last backup: today at ")) << backups.status_line();
  EXPECT_EQ(backups.status_line().find("failed"), std::string::npos);
}

TEST_F(Automatic, WhatBackupsLeaveOutIsSaidOnceAndAgainWhenItChanges) {
  switch_on();
  fs::create_directories(t / "elsewhere");
  fs::create_symlink(t / "elsewhere", data / "uploads" / "scans");
  auto said = [&] {
    size_t n = 0;
    for (const auto& sent : notifier.sent()) n += sent.title == "Backups leave something out";
    return n;
  };
  ASSERT_TRUE(backups.run(Occasion::Now));
  ASSERT_EQ(said(), 1u);
  EXPECT_NE(last_notice().find("1 item was left out: uploads/scans"), std::string::npos) << last_notice();
  // The same again at the next backups: not said again.
  for (int i = 0; i < 2; ++i) {
    now += 120;
    ASSERT_TRUE(backups.run(Occasion::Now));
  }
  EXPECT_EQ(said(), 1u);
  // Gone, then back: said once more, as news.
  fs::remove(data / "uploads" / "scans");
  now += 120;
  ASSERT_TRUE(backups.run(Occasion::Now));
  EXPECT_EQ(said(), 1u);
  fs::create_symlink("/etc", data / "uploads" / "scans");
  now += 120;
  ASSERT_TRUE(backups.run(Occasion::Now));
  EXPECT_EQ(said(), 2u);
}

TEST_F(Automatic, OldBackupsArePrunedAndTheNewestNeverIs) {
  switch_on();
  // Daily backups of two months ago, as an earlier run left them.
  for (int d = 60; d < 75; ++d) {
    std::tm local{};
    const std::time_t when = now - d * kDay;
    localtime_r(&when, &local);
    write_text(folder / backup_file_name("Riverside", local), "an older backup");
  }
  auto r = backups.run(Occasion::Now);
  ASSERT_TRUE(r && *r);
  const auto left = names();
  auto name_of = [&](int days_ago) {
    std::tm local{};
    const std::time_t when = now - days_ago * kDay;
    localtime_r(&when, &local);
    return backup_file_name("Riverside", local);
  };
  // 1 January: the weeks reach back to 9 November; October and November
  // keep their newest.
  EXPECT_EQ(left, (std::vector<std::string>{name_of(62), name_of(60), (*r)->file.filename().string()}));

  // "Keep" is stored and used from the next backup on; a choice that is
  // not one is refused and changes nothing.
  EXPECT_FALSE(backups.set_keep("forever"));
  EXPECT_EQ(backups.settings().keep, "standard");
  ASSERT_TRUE(backups.set_keep("everything"));
  for (int d = 80; d < 83; ++d) write_text(folder / name_of(d), "an older backup");
  now += 120;
  ASSERT_TRUE(backups.run(Occasion::Now));
  EXPECT_EQ(names().size(), left.size() + 4);
  ASSERT_TRUE(backups.set_keep("shorter"));
  now += 120;
  auto shorter = backups.run(Occasion::Now);
  ASSERT_TRUE(shorter && *shorter);
  // Four weeks: none of two months ago stays.
  const auto after = names();
  for (int d : {60, 62, 80, 81, 82})
    EXPECT_EQ(std::count(after.begin(), after.end(), name_of(d)), 0) << d << " days ago";
  EXPECT_EQ(after.size(), 3u);  // the three of the last minutes
  EXPECT_EQ(names().back(), (*shorter)->file.filename().string());
  EXPECT_TRUE(read_text(data / kPreferencesFile).find("\"keep\": \"shorter\"") != std::string::npos);
}

TEST_F(Automatic, AKeepChoiceThisVersionDoesNotKnowReadsAsTheDefault) {
  write_text(data / kPreferencesFile, "{\"backups\": {\"keep\": \"a-later-choice\"}}\n");
  prefs.open(data);
  EXPECT_EQ(backups.settings().keep, "standard");
}

TEST_F(Automatic, OverdueIsSaidOnceADayAndTheDrillEveryThreeMonths) {
  const std::string key = switch_on();
  ASSERT_TRUE(backups.run(Occasion::Start));
  EXPECT_FALSE(backups.drill_due());
  backups.say_overdue_if_due();
  EXPECT_TRUE(notifier.sent().empty());

  now += 8 * kDay;
  backups.say_overdue_if_due();
  ASSERT_EQ(notifier.sent().size(), 1u);
  EXPECT_EQ(last_notice(),
            "Backups overdue: There has been no backup of the practice for 8 days. Plug in the backup drive, or "
            "choose another backup folder in Preferences.");
  now += 3600;
  backups.say_overdue_if_due();
  EXPECT_EQ(notifier.sent().size(), 1u);
  now += kDay;
  backups.say_overdue_if_due();
  EXPECT_EQ(notifier.sent().size(), 2u);

  now += 90 * kDay;
  EXPECT_TRUE(backups.drill_due());
  // Asked for once a day while due, with a way straight to it.
  int opened = 0;
  const size_t before = notifier.sent().size();
  backups.ask_for_drill_if_due([&] { ++opened; });
  backups.ask_for_drill_if_due([&] { ++opened; });
  ASSERT_EQ(notifier.sent().size(), before + 1);
  ASSERT_EQ(notifier.sent().back().actions.size(), 1u);
  notifier.sent().back().on_action(notifier.sent().back().actions[0].id);
  EXPECT_EQ(opened, 1);
  now += kDay;
  backups.ask_for_drill_if_due([] {});
  EXPECT_EQ(notifier.sent().size(), before + 2);
  // A key that does not open the backups is said at once.
  auto wrong = backups.check_backups(age::encode_identity(age::generate_identity()));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text.find(age::kWrongKeyText), std::string::npos);
  EXPECT_EQ(notifier.sent().back().title, "Backup check failed");
  EXPECT_TRUE(backups.drill_due());
  EXPECT_FALSE(backups.check_backups("not a key"));
  // The drill done with the right key: not asked again for three months.
  auto done = backups.check_backups("# saved from Merivane\n" + key + "\n");
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_FALSE(backups.drill_due());
  now += 91 * kDay;
  EXPECT_TRUE(backups.drill_due());
}

TEST_F(Automatic, ARecipientThatIsNotOneLeavesBackupsOff) {
  // Rather than fail at every occasion, or encrypt to nothing.
  write_text(data / kPreferencesFile,
             "{\"backups\": {\"enabled\": true, \"key_saved\": true, \"recipient\": \"age1nonsense\", \"folder\": \"" +
                 folder.string() + "\"}}");
  prefs.open(data);
  EXPECT_FALSE(load_backup_settings(prefs).enabled);
  auto r = backups.run(Occasion::Start);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace merivane::backup
