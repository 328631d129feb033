// "Back up practice data…" and "Restore from backup…" from the tray and the
// application menu, through the headless shell with scripted answers to the
// chooser and the question, and a fake server on the dashboard port: what
// is written where, what is asked, what the server goes through, and that
// a refused or declined restore leaves the data as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "backup/backup_flow.h"
#include "backup/encrypted_backup.h"
#include "base/snapshots.h"
#include "platform/net.h"
#include "app/app.h"
#include "support/app_fixture.h"

namespace merivane {
namespace {

using namespace std::chrono_literals;
using testing::AppFixture;
using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

using Tree = std::map<std::string, std::string>;

// The practice's files under `root` (what a backup holds and a restore puts
// back), as a comparable map.
Tree practice_tree(const fs::path& root) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    fs::path rel = it->path().lexically_relative(root);
    if (!backup::is_practice_data(rel)) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // The shell's own record of the open tabs changes as windows do.
    if (rel == "last_route") continue;
    tree[rel.string()] = it->is_directory() ? "<dir>" : read_text(it->path());
  }
  return tree;
}

bool has_notification(const AppFixture& f, const std::string& title) {
  for (const auto& n : f.shell.notifications())
    if (n.title == title) return true;
  return false;
}

std::string notification_text(const AppFixture& f, const std::string& title) {
  for (const auto& n : f.shell.notifications())
    if (n.title == title) return n.text;
  return {};
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

std::vector<fs::path> snapshots_labelled(const fs::path& data_dir, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& s : backup::list_snapshots(data_dir))
    if (s.label.starts_with(prefix)) out.push_back(s.dir);
  return out;
}

class BackupFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    f.mark_setup_complete();
    write_text(f.data_dir / "config.yaml", "practitioner:\n  name: \"Jo Bloggs\"\n  business_name: \"Harbour Practice\"\n");
    write_text(f.data_dir / "practice.db", "clients at the backup");
    write_text(f.data_dir / "letters" / "ada.txt", "Dear Ada, as at the backup.");
    f.make_app(f.recording_timings(100));
    f.start();
    ASSERT_TRUE(f.shell.run_until([] { return server_answers(); }, 20s)) << "the server never answered";
    backups = f.tmp.path() / "Practice backups";
    fs::create_directories(backups);
  }

  // Waits until the flow has ended (its flag is down) and the server answers.
  bool settled() {
    return f.shell.run_until([&] { return !f.app->data_hold().busy() && server_answers(); }, 30s);
  }

  fs::path back_up() {
    f.shell.queue_path_choice(backups);
    f.shell.click_tray_menu("backup");
    EXPECT_TRUE(f.shell.run_until([&] { return has_notification(f, "Backup made") ||
                                               has_notification(f, "Backup not made"); }, 30s));
    EXPECT_TRUE(settled());
    auto written = files_in(backups);
    EXPECT_EQ(written.size(), 1u);
    return written.empty() ? fs::path() : written.front();
  }

  AppFixture f;
  fs::path backups;
};

TEST_F(BackupFlow, BackupGoesToTheChosenFolderAndRestoreBringsItBackKeepingTheReplacedData) {
  Tree at_backup = practice_tree(f.data_dir);
  size_t servers_before = f.server_pids().size();
  fs::path archive = back_up();
  ASSERT_FALSE(archive.empty());
  EXPECT_TRUE(has_notification(f, "Backup made")) << notification_text(f, "Backup not made");
  // Where the backup is, in words a person uses: the folder and the file
  // by their names, not a machine path.
  const std::string made = notification_text(f, "Backup made");
  EXPECT_NE(made.find("saved in the folder “Practice backups” as “" + archive.filename().string() + "”"),
            std::string::npos)
      << made;
  EXPECT_EQ(made.find(archive.parent_path().string()), std::string::npos) << made;

  auto asked = f.shell.path_choices_asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].kind, PathChoice::Kind::SelectFolder);
  EXPECT_NE(archive.filename().string().find("Harbour"), std::string::npos) << archive;
  EXPECT_EQ(archive.extension(), ".gz");
  struct stat st{};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The server was stopped for the copy and started again; no copy is left.
  EXPECT_GT(f.server_pids().size(), servers_before);
  EXPECT_TRUE(snapshots_labelled(f.data_dir, std::string(backup::kForBackupLabel)).empty());

  // The data changes after the backup.
  write_text(f.data_dir / "practice.db", "clients changed later");
  write_text(f.data_dir / "letters" / "new.txt", "a letter written after the backup");
  Tree changed = practice_tree(f.data_dir);

  f.shell.queue_path_choice(archive);
  f.shell.set_confirm_answer(true);
  f.shell.click_app_menu("menu_restore");
  ASSERT_TRUE(f.shell.run_until([&] { return has_notification(f, "Backup restored") ||
                                             has_notification(f, "Backup not restored"); }, 30s));
  ASSERT_TRUE(settled());
  EXPECT_TRUE(has_notification(f, "Backup restored")) << notification_text(f, "Backup not restored");

  auto questions = f.shell.confirmations_asked();
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_NE(questions[0].text.find("Harbour Practice"), std::string::npos) << questions[0].text;
  // The question in plain words: the moment in local time, a size with
  // sense, no hidden folder's name.
  const std::string asked_text = questions[0].text + "\n" + questions[0].detail;
  EXPECT_NE(questions[0].text.find(" made today at "), std::string::npos) << questions[0].text;
  for (const char* never : {"Z?", "0.0 MB", "set-aside", "snapshots", "/"})
    EXPECT_EQ(questions[0].text.find(never), std::string::npos) << never << " in: " << questions[0].text;
  for (const char* never : {"0.0 MB", "set-aside", "/"})
    EXPECT_EQ(questions[0].detail.find(never), std::string::npos) << never << " in: " << questions[0].detail;
  EXPECT_NE(asked_text.find(" bytes)"), std::string::npos) << asked_text;
  EXPECT_NE(asked_text.find("a copy of the current data is kept"), std::string::npos) << asked_text;
  EXPECT_EQ(f.shell.path_choices_asked().back().kind, PathChoice::Kind::OpenFile);

  EXPECT_EQ(practice_tree(f.data_dir), at_backup);
  auto aside = snapshots_labelled(f.data_dir, std::string(backup::kSetAsidePrefix));
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(practice_tree(aside[0]), changed) << "the replaced data is not kept whole";
  // Where the replaced data is, by its folder's name: never a whole path,
  // never the time in UTC letters.
  const std::string restored = notification_text(f, "Backup restored");
  EXPECT_NE(restored.find("“" + aside[0].filename().string() + "” among Merivane's snapshots"), std::string::npos)
      << restored;
  for (const char* never : {"/", "Z."}) EXPECT_EQ(restored.find(never), std::string::npos) << never << " in: " << restored;
  // The installation's own files stayed.
  EXPECT_TRUE(fs::exists(f.data_dir / "setup_complete"));
}

TEST_F(BackupFlow, DeclinedOrRefusedRestoresAndCancelledChoosersLeaveTheDataAsItWas) {
  fs::path archive = back_up();
  ASSERT_FALSE(archive.empty());
  write_text(f.data_dir / "practice.db", "clients changed later");
  Tree before = practice_tree(f.data_dir);
  size_t servers = f.server_pids().size();

  // A tar.gz that "Back up practice data…" did not write.
  fs::path foreign = f.tmp.path() / "someone-else.tar.gz";
  write_text(f.tmp.path() / "loose" / "practice.db", "not ours");
  ASSERT_EQ(std::system(("tar -czf '" + foreign.string() + "' -C '" + (f.tmp.path() / "loose").string() + "' .").c_str()), 0);
  // Bytes that are no archive at all.
  fs::path garbage = f.tmp.path() / "broken.tar.gz";
  write_text(garbage, "this is not a gzip file");

  struct Case {
    const char* what;
    std::optional<fs::path> pick;
    bool go_ahead;
    bool asks;           // the question is put
    const char* notice;  // the title shown, or "" for none
  };
  const Case cases[] = {
      {"the chooser is cancelled", std::nullopt, true, false, ""},
      {"the question is declined", archive, false, true, ""},
      {"not a Merivane backup", foreign, true, false, "Backup not restored"},
      {"not an archive", garbage, true, false, "Backup not restored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t questions = f.shell.confirmations_asked().size();
    size_t notices = f.shell.notifications().size();
    f.shell.queue_path_choice(c.pick);
    f.shell.set_confirm_answer(c.go_ahead);
    f.shell.click_tray_menu("restore");
    if (c.asks) {
      ASSERT_TRUE(f.shell.run_until([&] { return f.shell.confirmations_asked().size() > questions; }, 30s));
    }
    if (*c.notice) {
      ASSERT_TRUE(f.shell.run_until([&] { return f.shell.notifications().size() > notices; }, 30s));
    }
    ASSERT_TRUE(settled());
    EXPECT_EQ(f.shell.confirmations_asked().size(), questions + (c.asks ? 1 : 0));
    auto shown = f.shell.notifications();
    if (*c.notice) {
      ASSERT_EQ(shown.size(), notices + 1);
      EXPECT_EQ(shown.back().title, c.notice);
      EXPECT_NE(shown.back().text.find("The practice data is as it was."), std::string::npos) << shown.back().text;
    } else {
      EXPECT_EQ(shown.size(), notices);
    }
    EXPECT_EQ(practice_tree(f.data_dir), before);
    EXPECT_TRUE(snapshots_labelled(f.data_dir, std::string(backup::kSetAsidePrefix)).empty());
    // A restore that does not happen leaves the server alone.
    EXPECT_EQ(f.server_pids().size(), servers);
  }

  // A backup whose folder chooser is cancelled writes nothing.
  size_t notices = f.shell.notifications().size();
  f.shell.click_app_menu("menu_backup");
  ASSERT_TRUE(settled());
  EXPECT_EQ(files_in(backups).size(), 1u);
  EXPECT_EQ(f.shell.notifications().size(), notices);
  EXPECT_EQ(f.server_pids().size(), servers);
}

// An automatic backup restored through "Restore from backup…" with the
// recovery key, pasted or in a file, in the Preferences window the menu
// opens: wrong keys and damaged files change nothing, the right key brings
// the backup's data back and keeps what it replaced.
TEST_F(BackupFlow, AnEncryptedBackupFromTheMenuRestoresWithItsKeyPastedOrInAFile) {
  const Tree at_backup = practice_tree(f.data_dir);
  const age::Identity identity = age::generate_identity();
  auto made = backup::write_encrypted_backup(f.data_dir, backups, age::recipient_of(identity), "Harbour Practice",
                                             "1.0.0", std::time(nullptr));
  ASSERT_TRUE(made) << made.error().text;
  const fs::path key_file = f.tmp.path() / "Merivane recovery key.txt";
  write_text(key_file, "# Merivane recovery key\n" + age::encode_identity(identity) + "\n");
  const fs::path wrong_key = f.tmp.path() / "other key.txt";
  write_text(wrong_key, age::encode_identity(age::generate_identity()) + "\n");
  const fs::path not_a_key = f.tmp.path() / "notes.txt";
  write_text(not_a_key, "shopping list\n");
  const std::string bytes = read_text(made->file);
  const fs::path cut = f.tmp.path() / "cut.age";
  write_text(cut, bytes.substr(0, bytes.size() - 40));

  write_text(f.data_dir / "practice.db", "clients changed later");
  const Tree changed = practice_tree(f.data_dir);
  const size_t servers = f.server_pids().size();
  auto snapshots_now = [&] {
    auto all = files_in(f.data_dir / "snapshots");
    std::sort(all.begin(), all.end());
    return all;
  };
  const auto snapshots = snapshots_now();

  // The menu's choice of an encrypted backup: the Preferences window, with
  // that backup waiting for its key.
  auto choose_from_menu = [&](const fs::path& backup, bool tray) {
    const size_t chooser = f.shell.path_choices_asked().size();
    const bool open = f.shell.has_window(kPreferencesLabel);
    const size_t told = f.shell.events_named("restore-backup-chosen").size();
    f.shell.queue_path_choice(backup);
    if (tray) f.shell.click_tray_menu("restore");
    else f.shell.click_app_menu("menu_restore");
    EXPECT_EQ(f.shell.path_choices_asked().size(), chooser + 1) << "only the backup is asked for";
    ASSERT_TRUE(f.shell.has_window(kPreferencesLabel));
    if (!open) ASSERT_TRUE(f.shell.page_signals_ready(kPreferencesLabel));
    EXPECT_TRUE(f.shell.window_is_focused(kPreferencesLabel));
    // A page up already is told; a new one reads it when it loads.
    EXPECT_EQ(f.shell.events_named("restore-backup-chosen").size(), told + (open ? 1 : 0));
    auto prefs = f.shell.call(kPreferencesLabel, "get_preferences", Json::object());
    ASSERT_TRUE(prefs) << prefs.error().text;
    EXPECT_EQ((*prefs)["backups"]["restoreBackup"], Json(backup.filename().string()));
  };
  const std::string pasted_key = "  " + age::encode_identity(identity) + "\n";

  struct Case {
    const char* what;
    fs::path backup;
    std::string pasted;  // or, when empty, the key file:
    fs::path key;
    const char* says;
    bool refused_at_once;  // by the call itself, before any restore starts
  };
  const Case refused[] = {
      {"a key file that does not open it", made->file, "", wrong_key, "This recovery key does not open this backup.",
       false},
      {"a pasted key that does not open it", made->file, age::encode_identity(age::generate_identity()), {},
       "This recovery key does not open this backup.", false},
      {"a file that is not a key", made->file, "", not_a_key,
       "That file is not a recovery key: it holds a line starting with AGE-SECRET-KEY-1. The practice data is as it "
       "was.",
       true},
      {"a pasted text that is no key", made->file, "my password", {},
       "This is not a recovery key: it starts with AGE-SECRET-KEY-1.", true},
      {"a cut backup", cut, pasted_key, {}, "This backup is", false},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    const size_t notices = f.shell.notifications().size();
    choose_from_menu(c.backup, false);
    f.shell.set_confirm_answer(true);
    Result<Json> answer = c.pasted.empty() ? (f.shell.queue_path_choice(c.key),
                                              f.shell.call(kPreferencesLabel, "restore_with_key_file", Json::object()))
                                           : f.shell.call(kPreferencesLabel, "restore_with_recovery_key",
                                                          {{"recoveryKey", c.pasted}});
    if (c.refused_at_once) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().text, c.says);
      // Still waiting for the right key.
      auto prefs = f.shell.call(kPreferencesLabel, "get_preferences", Json::object());
      EXPECT_EQ((*prefs)["backups"]["restoreBackup"], Json(c.backup.filename().string()));
    } else {
      ASSERT_TRUE(answer) << answer.error().text;
      ASSERT_TRUE(f.shell.run_until([&] { return f.shell.notifications().size() > notices; }, 30s));
      EXPECT_EQ(f.shell.notifications().back().title, "Backup not restored");
      EXPECT_TRUE(f.shell.notifications().back().text.starts_with(c.says)) << f.shell.notifications().back().text;
      EXPECT_NE(f.shell.notifications().back().text.find("The practice data is as it was."), std::string::npos);
    }
    ASSERT_TRUE(settled());
    EXPECT_EQ(practice_tree(f.data_dir), changed);
    EXPECT_EQ(f.server_pids().size(), servers);
    EXPECT_EQ(snapshots_now(), snapshots);  // no unpacked copy left behind
  }

  // A cancelled key-file chooser keeps the backup waiting; the key file
  // then restores it, from the tray as from the menu bar, without the
  // backup being asked for again.
  const size_t questions = f.shell.confirmations_asked().size();
  choose_from_menu(made->file, true);
  f.shell.queue_path_choice(std::nullopt);
  auto cancelled = f.shell.call(kPreferencesLabel, "restore_with_key_file", Json::object());
  ASSERT_TRUE(cancelled) << cancelled.error().text;
  EXPECT_EQ(cancelled->at("restoreBackup"), Json(made->file.filename().string()));
  const size_t chooser = f.shell.path_choices_asked().size();
  f.shell.queue_path_choice(key_file);
  auto by_file = f.shell.call(kPreferencesLabel, "restore_with_key_file", Json::object());
  ASSERT_TRUE(by_file) << by_file.error().text;
  EXPECT_TRUE(by_file->at("restoreBackup").is_null());
  ASSERT_TRUE(f.shell.run_until([&] { return has_notification(f, "Backup restored"); }, 30s))
      << f.shell.notifications().back().text;
  ASSERT_TRUE(settled());
  ASSERT_EQ(f.shell.path_choices_asked().size(), chooser + 1);
  EXPECT_EQ(f.shell.path_choices_asked().back().filter_name, "Recovery key files");
  ASSERT_EQ(f.shell.confirmations_asked().size(), questions + 1);
  EXPECT_NE(f.shell.confirmations_asked().back().text.find("Harbour Practice"), std::string::npos);
  EXPECT_EQ(practice_tree(f.data_dir), at_backup);
  auto aside = snapshots_labelled(f.data_dir, std::string(backup::kSetAsidePrefix));
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(practice_tree(aside[0]), changed);

  // The key pasted for the backup the menu chose: no chooser at all.
  write_text(f.data_dir / "practice.db", "changed once more");
  choose_from_menu(made->file, false);
  size_t restored = f.shell.notifications().size();
  const size_t asked = f.shell.path_choices_asked().size();
  auto pasted = f.shell.call(kPreferencesLabel, "restore_with_recovery_key", {{"recoveryKey", pasted_key}});
  ASSERT_TRUE(pasted) << pasted.error().text;
  ASSERT_TRUE(f.shell.run_until([&] { return f.shell.notifications().size() > restored; }, 30s));
  ASSERT_TRUE(settled());
  EXPECT_EQ(f.shell.notifications().back().title, "Backup restored") << f.shell.notifications().back().text;
  EXPECT_EQ(f.shell.path_choices_asked().size(), asked);
  EXPECT_EQ(practice_tree(f.data_dir), at_backup);

  // From the page alone, with no backup waiting, the chooser asks for it.
  write_text(f.data_dir / "practice.db", "changed a third time");
  restored = f.shell.notifications().size();
  f.shell.queue_path_choice(made->file);
  auto asked_for = f.shell.call(kPreferencesLabel, "restore_with_recovery_key", {{"recoveryKey", pasted_key}});
  ASSERT_TRUE(asked_for) << asked_for.error().text;
  ASSERT_TRUE(f.shell.run_until([&] { return f.shell.notifications().size() > restored; }, 30s));
  ASSERT_TRUE(settled());
  EXPECT_EQ(f.shell.notifications().back().title, "Backup restored") << f.shell.notifications().back().text;
  EXPECT_EQ(f.shell.path_choices_asked().size(), asked + 1);
  EXPECT_EQ(practice_tree(f.data_dir), at_backup);
}

// A first launch on a new computer restores the practice from its backup in
// place of the practice form: a wrong key changes nothing, the right one
// brings the practice's files back beside the environment the first run
// built, writes setup_complete and starts the server.
TEST(FirstLaunchRestore, ABackupTakesThePlaceOfThePracticeForm) {
  AppFixture f;
  // The practice on the old computer, and its backup.
  const fs::path old = f.tmp.path() / "old computer";
  write_text(old / "config.yaml", "practitioner:\n  business_name: \"Harbour Practice\"\n");
  write_text(old / "practice.db", "every client");
  write_text(old / "letters" / "ada.txt", "Dear Ada");
  // No setup_complete in it: the restore marks the setup done itself, so a
  // copy without the marker is no first run again.
  const fs::path usb = f.tmp.path() / "usb";
  fs::create_directories(usb);
  const age::Identity identity = age::generate_identity();
  auto made = backup::write_encrypted_backup(old, usb, age::recipient_of(identity), "Harbour Practice", "1.0.0",
                                             std::time(nullptr));
  ASSERT_TRUE(made) << made.error().text;

  Timings t = testing::fast_timings();
  t.update_delay = 10h;
  f.make_app(t);
  ::testing::internal::CaptureStderr();
  f.run_first_launch();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fs::exists(f.data_dir / "venv"));
  ASSERT_FALSE(fs::exists(f.data_dir / "setup_complete"));
  const Tree first_run = practice_tree(f.data_dir);
  auto outcomes = [&] {
    std::vector<Json> out;
    for (const auto& e : f.shell.events_named("practice-restore")) out.push_back(e.payload);
    return out;
  };
  auto restore = [&](const std::string& key, const std::string& key_file) {
    const size_t before = outcomes().size();
    auto r = f.shell.call(kSetupLabel, "restore_practice",
                          {{"file", made->file.string()}, {"recoveryKey", key}, {"keyFile", key_file}});
    EXPECT_TRUE(r) << r.error().text;
    EXPECT_TRUE(f.shell.run_until([&] { return outcomes().size() > before; }, 30s));
    return outcomes().empty() ? Json() : outcomes().back();
  };

  // Refused, with nothing changed.
  const fs::path not_a_key = f.tmp.path() / "notes.txt";
  write_text(not_a_key, "shopping list\n");
  struct Case {
    const char* what;
    std::string key;
    std::string key_file;
    std::string says;
  };
  const Case refused[] = {
      {"a key that does not open it", age::encode_identity(age::generate_identity()),  "",
       "This recovery key does not open this backup. Nothing was changed."},
      {"no key at all", "", "", "This is not a recovery key: it starts with AGE-SECRET-KEY-1."},
      {"a key file that is none", "", not_a_key.string(), "This is not a recovery key: it starts with AGE-SECRET-KEY-1."},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    Json outcome = restore(c.key, c.key_file);
    EXPECT_EQ(outcome.value("error", ""), c.says);
    EXPECT_FALSE(fs::exists(f.data_dir / "setup_complete"));
    EXPECT_EQ(practice_tree(f.data_dir), first_run);
    EXPECT_TRUE(f.server_pids().empty());
  }

  // The recovery key's file: the practice is back and its server starts.
  const fs::path key_file = f.tmp.path() / "Merivane recovery key.txt";
  write_text(key_file, "# Merivane recovery key\n" + age::encode_identity(identity) + "\n");
  Json outcome = restore("", key_file.string());
  ASSERT_EQ(outcome.value("restored", false), true) << outcome.dump();
  EXPECT_EQ(read_text(f.data_dir / "practice.db"), "every client");
  EXPECT_EQ(read_text(f.data_dir / "letters" / "ada.txt"), "Dear Ada");
  EXPECT_TRUE(fs::exists(f.data_dir / "setup_complete"));
  EXPECT_TRUE(fs::exists(f.data_dir / "venv"));
  EXPECT_TRUE(f.shell.run_until([&] { return !f.server_pids().empty(); }, 30s));
  // The person asked for their practice: its dashboard opens.
  EXPECT_TRUE(f.shell.run_until([&] { return f.shell.has_window("main"); }, 30s));
  // Once there is a practice, the first launch's restore is not offered again.
  Json again = restore(age::encode_identity(identity), "");
  EXPECT_EQ(again.value("error", ""),
            "This computer has a practice already: use Restore from backup… in the Merivane menu instead.");
  f.quit();
}

}  // namespace
}  // namespace merivane
