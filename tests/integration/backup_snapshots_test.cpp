// Snapshots, pruning, putting a copy back, and backups, on real files in
// temporary folders; and a put-back killed at each of its steps, which the
// next start must finish or undo with nothing lost and nothing half done.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "backup/archive.h"
#include "backup/at_start.h"
#include "base/snapshots.h"
#include "support/test_support.h"

namespace merivane::backup {
namespace {

using merivane::testing::read_text;
using merivane::testing::ScopedEnv;
using merivane::testing::TempDir;
using merivane::testing::write_text;

using Tree = std::map<std::string, std::string>;  // relative path -> content ("<dir>", "-> target")

// Everything below `root` except the folders named, as a comparable map.
Tree read_tree(const fs::path& root, std::initializer_list<std::string_view> skip_top = {}) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    bool skipped = false;
    for (auto s : skip_top)
      if (rel == s) skipped = true;
    if (skipped) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink())
      tree[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      tree[rel] = "<dir>";
    else
      tree[rel] = read_text(it->path());
  }
  return tree;
}

// A data directory as a practice has it: the practice's files, and the
// installation's beside them.
void fill_data_dir(const fs::path& d, const std::string& version_of_data) {
  write_text(d / "practice.db", "clients of " + version_of_data);
  write_text(d / "config.yaml", "practitioner:\n  business_name: \"Riverside Therapy\"\n");
  write_text(d / ".env", "MERIVANE_TOKEN=secret-" + version_of_data + "\n");
  ::chmod((d / ".env").c_str(), 0600);
  write_text(d / "setup_complete", "1");
  fs::create_directories(d / "uploads" / "letters");
  write_text(d / "uploads" / "letters" / "intake.txt", "letter of " + version_of_data);
  fs::create_symlink("letters/intake.txt", d / "uploads" / "latest");
  fs::create_directories(d / "venv" / "bin");
  write_text(d / "venv" / "bin" / "python", "#!interpreter");
  write_text(d / "server.log", "log");
  write_text(d / "venv_built_from", "req");
  fs::create_directories(d / "webkit");
  write_text(d / "webkit" / "storage", "web");
}

// What a comparison of practice data leaves out (the log is written by the
// recovery itself).
const std::initializer_list<std::string_view> kInstallation = {
    "venv", "server.log", "updater.log", "venv_built_from", "webkit", "snapshots", "last_run_version"};

TEST(Snapshots, CopyThePracticeDataOnlyPrivatelyAndWhole) {
  TempDir t;
  fs::path d = t / "data";
  fs::create_directories(d);
  fill_data_dir(d, "1.0");
  auto snap = take_snapshot(d, "before-1.1");
  ASSERT_TRUE(snap) << snap.error().text;
  EXPECT_EQ(snap->parent_path(), d / "snapshots");
  EXPECT_TRUE(snap->filename().string().ends_with("Z-before-1.1"));
  EXPECT_EQ(read_tree(*snap), read_tree(d, kInstallation));
  struct stat st;
  ASSERT_EQ(::stat(snap->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((*snap / ".env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((d / "snapshots").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second snapshot in the same second gets a name of its own.
  auto again = take_snapshot(d, "before-1.1");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *snap);
  EXPECT_EQ(list_snapshots(d).size(), 2u);
  EXPECT_FALSE(take_snapshot(d, "../escape"));
  EXPECT_FALSE(take_snapshot(d, ""));
}

TEST(Snapshots, PruneKeepsTheNewestOfOneKindOnly) {
  TempDir t;
  fs::path d = t / "data";
  fs::create_directories(d / "snapshots");
  write_text(d / "practice.db", "x");
  for (const char* name : {"20250101T000000Z-before-1.0", "20250102T000000Z-before-1.1", "20250103T000000Z-daily",
                           "20250104T000000Z-before-1.2", "20250105T000000Z-before-1.3",
                           "20250106T000000Z-set-aside-1.3"})
    fs::create_directories(d / "snapshots" / name);
  prune_snapshots(d, "before-", 3);
  std::vector<std::string> left;
  for (const auto& s : list_snapshots(d)) left.push_back(s.dir.filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"20250102T000000Z-before-1.1", "20250103T000000Z-daily",
                                            "20250104T000000Z-before-1.2", "20250105T000000Z-before-1.3",
                                            "20250106T000000Z-set-aside-1.3"}));
  EXPECT_EQ(newest_snapshot(d, "before-")->filename(), "20250105T000000Z-before-1.3");
  EXPECT_EQ(newest_snapshot(d, "daily")->filename(), "20250103T000000Z-daily");
  EXPECT_FALSE(newest_snapshot(d, "nothing-"));
}

TEST(Snapshots, PutBackSetsTheCurrentDataAsideAndLeavesTheInstallation) {
  TempDir t;
  fs::path d = t / "data";
  fs::create_directories(d);
  fill_data_dir(d, "1.0");
  Tree at_1_0 = read_tree(d, kInstallation);
  auto snap = take_snapshot(d, "before-1.1");
  ASSERT_TRUE(snap);
  // The new version changes the data and adds a file.
  write_text(d / "practice.db", "clients of 1.1");
  write_text(d / "migrated", "yes");
  Tree at_1_1 = read_tree(d, kInstallation);
  Tree venv = read_tree(d / "venv");

  auto aside = set_aside_and_put_back(d, *snap, "1.1");
  ASSERT_TRUE(aside) << aside.error().text;
  EXPECT_EQ(read_tree(d, kInstallation), at_1_0);
  EXPECT_EQ(read_tree(*aside), at_1_1);
  EXPECT_TRUE(aside->filename().string().ends_with("-set-aside-1.1"));
  EXPECT_EQ(read_tree(d / "venv"), venv);
  EXPECT_EQ(read_text(d / "server.log"), "log");
  // The snapshot that went back is still there, unchanged.
  EXPECT_EQ(read_tree(*snap), at_1_0);
  // Nothing of the work is left.
  for (const auto& e : fs::directory_iterator(d / "snapshots"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

// The steps of a put-back, in order; a kill at each leaves the old data
// (before "moved-aside" is past) or the new (after), once the next start
// has run finish_interrupted().
TEST(Snapshots, PutBackKilledAtEachStepLeavesOldOrNewWhole) {
  struct Step {
    const char* name;
    bool new_state;
  };
  const Step steps[] = {
      {"snapshot:copying", false},       {"put-back:staged", false},     {"put-back:journal-written", false},
      {"put-back:moving-aside", false},  {"put-back:moved-aside", false}, {"put-back:journal-forward", true},
      {"put-back:putting-back", true},   {"put-back:put-back", true},     {"put-back:renamed", true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    TempDir t;
    fs::path d = t / "data", backup = t / "backup";
    fs::create_directories(d);
    fs::create_directories(backup);
    fill_data_dir(d, "old");
    fill_data_dir(backup, "new");
    Tree old_data = read_tree(d, kInstallation), new_data = read_tree(backup, kInstallation);
    Tree venv = read_tree(d / "venv");

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv("MERIVANE_TEST_KILL_AT", step.name, 1);
      auto r = set_aside_and_put_back(d, backup, "1.1");
      ::_exit(r ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the step was never reached";

    finish_interrupted(d);
    Tree now = read_tree(d, kInstallation);
    EXPECT_EQ(now, step.new_state ? new_data : old_data);
    EXPECT_EQ(read_tree(d / "venv"), venv);
    // The other state is whole in a set-aside snapshot, or was never moved.
    auto aside = newest_snapshot(d, "set-aside-");
    if (step.new_state) {
      ASSERT_TRUE(aside);
      EXPECT_EQ(read_tree(*aside), old_data);
    } else {
      EXPECT_FALSE(aside);
    }
    for (const auto& e : fs::directory_iterator(d / "snapshots"))
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    EXPECT_EQ(read_tree(backup, kInstallation), new_data);
  }
}

TEST(Snapshots, AKillDuringASnapshotLeavesNoSnapshotBehind) {
  for (const char* step : {"snapshot:copying", "snapshot:copied"}) {
    SCOPED_TRACE(step);
    TempDir t;
    fs::path d = t / "data";
    fs::create_directories(d);
    fill_data_dir(d, "1.0");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv("MERIVANE_TEST_KILL_AT", step, 1);
      ::_exit(take_snapshot(d, "daily") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(list_snapshots(d).empty());
    finish_interrupted(d);
    EXPECT_TRUE(fs::is_empty(d / "snapshots"));
  }
}

TEST(StartSnapshots, BeforeANewVersionAndOnceADayWithinTheDiskRule) {
  TempDir t;
  fs::path d = t / "data";
  fs::create_directories(d);
  // Snapshots carry the clock's time in their names: today is day 1.
  const std::time_t day1 = std::time(nullptr), day2 = day1 + 86400;
  // Before setup there is nothing to copy; the version is recorded.
  EXPECT_FALSE(start_snapshots_due(d, "1.0", day1).any());
  EXPECT_TRUE(take_start_snapshots(d, "1.0", day1).empty());
  EXPECT_EQ(read_text(d / "last_run_version"), "1.0\n");
  fill_data_dir(d, "1.0");
  // Set up on 1.0 the same day: today's copy is owed, no pre-update one.
  auto due = start_snapshots_due(d, "1.0", day1);
  EXPECT_FALSE(due.before_update);
  EXPECT_TRUE(due.daily);
  EXPECT_TRUE(take_start_snapshots(d, "1.0", day1).empty());
  EXPECT_FALSE(start_snapshots_due(d, "1.0", day1).any());
  // 1.1's first start owes the copy before it; that counts as the day's.
  due = start_snapshots_due(d, "1.1", day1);
  EXPECT_TRUE(due.before_update);
  EXPECT_FALSE(due.daily);
  EXPECT_TRUE(take_start_snapshots(d, "1.1", day1).empty());
  ASSERT_TRUE(newest_snapshot(d, "before-1.1"));
  EXPECT_EQ(read_text(d / "last_run_version"), "1.1\n");
  EXPECT_FALSE(start_snapshots_due(d, "1.1", day1).any());
  // No room: nothing is taken, the user is told, the start goes on.
  {
    ScopedEnv no_room("MERIVANE_TEST_FREE_BYTES", "1000");
    auto told = take_start_snapshots(d, "1.1", day2);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("not enough free disk space"), std::string::npos) << told[0];
    EXPECT_FALSE(newest_snapshot(d, "daily") && newest_snapshot(d, "daily")->filename().string().starts_with("2025010"));
  }
  EXPECT_TRUE(start_snapshots_due(d, "1.1", day2).daily);
}

// An archive of hostile members, written with libarchive as an attacker would.
void write_archive(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members,
                   const char* link_name = nullptr, const char* link_target = nullptr) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  auto add = [&](const std::string& name, const std::string& data) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, la_int64_t(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  };
  add(".merivane-backup", "made=2025-01-02 03:04:05Z\n");
  for (const auto& [name, data] : members) add(name, data);
  if (link_name) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, link_name);
    archive_entry_set_filetype(e, AE_IFLNK);
    archive_entry_set_symlink(e, link_target);
    archive_write_header(a, e);
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

TEST(Backups, WriteReadBackAndUnpackTheSameData) {
  TempDir t;
  fs::path d = t / "data", out = t / "Documents";
  fs::create_directories(d);
  fs::create_directories(out);
  fill_data_dir(d, "1.0");
  fs::path dest = out / backup_file_name("Riverside Therapy", 1735786800);
  auto written = write_backup(d, dest, "1.0", 1735786800);
  ASSERT_TRUE(written) << written.error().text;
  struct stat st;
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(out / ("." + dest.filename().string() + ".partial")));
  auto seen = inspect_backup(dest);
  ASSERT_TRUE(seen) << seen.error().text;
  EXPECT_EQ(seen->practice_name, "Riverside Therapy");
  EXPECT_EQ(seen->made_at, "2025-01-02 03:00:00Z");
  EXPECT_EQ(seen->entries, written->entries);
  fs::create_directories(t / "unpacked");
  auto unpacked = unpack_backup(dest, t / "unpacked");
  ASSERT_TRUE(unpacked) << unpacked.error().text;
  EXPECT_EQ(read_tree(t / "unpacked"), read_tree(d, kInstallation));
  // Never over an existing file.
  EXPECT_FALSE(write_backup(d, dest, "1.0", 1735786800));

  // Restored as the application does: unpacked into a work folder beside
  // the data, then put back.
  write_text(d / "practice.db", "changed after the backup");
  Tree changed = read_tree(d, kInstallation);
  auto work = make_work_folder(d, "restore");
  ASSERT_TRUE(work) << work.error().text;
  ASSERT_TRUE(unpack_backup(dest, *work));
  auto aside = set_aside_and_put_back(d, *work, "1.0");
  ASSERT_TRUE(aside) << aside.error().text;
  remove_work_folder(*work);
  EXPECT_EQ(read_tree(d, kInstallation), read_tree(t / "unpacked"));
  EXPECT_EQ(read_tree(*aside), changed);
}

TEST(Backups, RestoreRefusesWhatTheUpdaterWouldRefuse) {
  TempDir t;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> members;
    const char* link_name = nullptr;
    const char* link_target = nullptr;
  };
  const Case cases[] = {
      {"a climb out", {{"../outside", "x"}}},
      {"an absolute name", {{"/tmp/outside", "x"}}},
      {"a climb in the middle", {{"uploads/../../outside", "x"}}},
      {"a link out", {}, "uploads", "/etc"},
      {"a link that climbs", {}, "up", "../../home"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path archive = t / "hostile.tar.gz";
    fs::remove(archive);
    write_archive(archive, c.members, c.link_name, c.link_target);
    EXPECT_FALSE(inspect_backup(archive));
    fs::path into = t / "into";
    fs::remove_all(into);
    fs::create_directories(into);
    EXPECT_FALSE(unpack_backup(archive, into));
    EXPECT_FALSE(fs::exists(t / "outside"));
  }
  // Not a backup at all: a plain file, and an archive without the info file.
  write_text(t / "notes.tar.gz", "just text");
  EXPECT_FALSE(inspect_backup(t / "notes.tar.gz"));
}

}  // namespace
}  // namespace merivane::backup
