// Where the practice data moves (a restore, a going back), what the server
// goes through around the move, and what stays readable across versions of
// the archive code: backups written by earlier versions of Merivane.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <regex>
#include <mutex>

#include "backup/archive.h"
#include "backup/backup_flow.h"
#include "base/data_hold.h"
#include "base/snapshots.h"
#include "base/bundle_config.h"
#include "support/fake_services.h"
#include "support/test_support.h"
#include "util/fault.h"
#include "util/tar_archive.h"
#include "update/rollback.h"

namespace merivane {
namespace {

using namespace std::chrono_literals;
using testing::FakeNotifier;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

// A server control that notes, at each stop and launch, what the practice
// data held at that moment.
class RecordingServer : public ServerControl {
 public:
  RecordingServer(fs::path data_dir, const DataHold& hold) : data_dir_(std::move(data_dir)), hold_(hold) {}
  void launch_server(const fs::path&, const fs::path&) override { note("launch"); }
  void launch_server_and_show(const fs::path&, const fs::path&) override { note("launch and show"); }
  void restart_server() override { note("restart"); }
  void stop_server() override { note("stop"); }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void note(const std::string& what) {
    std::error_code ec;
    std::string db = fs::exists(data_dir_ / "practice.db", ec) ? read_text(data_dir_ / "practice.db") : "<none>";
    std::lock_guard lock(mu_);
    calls_.push_back(what + " " + db + (hold_.data_held() ? " (held)" : ""));
  }
  fs::path data_dir_;
  const DataHold& hold_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};


// What a backup or a restore is given, for one data directory, with the
// user's side of it: the chooser's pick and a yes to the question.
struct Rig {
  Rig(const fs::path& data, const fs::path& resources) : paths{data, resources, {}}, server(data, hold) {}
  ~Rig() {
    threads.request_stop();
    threads.join(10s);
  }
  backup::BackupServices services() { return {shell, paths, threads, server, notifier, hold}; }
  // As the menu items do it; waits until the user was told and the data's
  // turn has ended. What was said, or nothing when nothing was.
  std::optional<Notification> restore(const fs::path& archive) {
    return run(archive, [](const backup::BackupServices& s) {
      backup::restore_from_backup(s, [](const fs::path& f) { ADD_FAILURE() << "asked for the key of " << f; });
    });
  }
  std::optional<Notification> back_up(const fs::path& folder) { return run(folder, backup::back_up_practice_data); }

  HeadlessShell shell{app_identity()};
  AppPaths paths;
  OwnedThreads threads;
  FakeNotifier notifier;
  DataHold hold;
  RecordingServer server;

 private:
  std::optional<Notification> run(const fs::path& pick, void (*start)(const backup::BackupServices&)) {
    size_t before = notifier.sent().size();
    shell.queue_path_choice(pick);
    shell.set_confirm_answer(true);
    start(services());
    if (!shell.run_until([&] { return notifier.sent().size() > before && !hold.busy(); }, 30s)) return std::nullopt;
    return notifier.sent().back();
  }
};

class DataMoves : public ::testing::Test {
 protected:
  void SetUp() override {
    data = tmp / "data";
    write_text(data / "setup_complete", "1");
    write_text(data / "config.yaml", "practitioner:\n  business_name: \"Harbour Practice\"\n");
    write_text(data / "practice.db", "clients now");
  }

  TempDir tmp;
  fs::path data;
  Rig rig{tmp / "data", tmp / "resources"};
  HeadlessShell& shell = rig.shell;
  const AppPaths& paths = rig.paths;
  OwnedThreads& threads = rig.threads;
  FakeNotifier& notifier = rig.notifier;
  DataHold& hold = rig.hold;
  RecordingServer& server = rig.server;
};


// A backup as "Back up practice data…" writes one, with whatever members a
// test (or another install, or an attacker) puts in it.
struct Member {
  std::string name;
  unsigned type = AE_IFREG;
  std::string data;  // a file's bytes, a link's target
  mode_t mode = 0644;
};
void write_backup_of(const fs::path& path, std::vector<Member> members) {
  members.insert(members.begin(), {".merivane-backup", AE_IFREG, "made=2025-01-02 03:04:05Z\nversion=0.1.0\n", 0600});
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, m.mode);
    if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.data.c_str());
    if (m.type == AE_IFREG) archive_entry_set_size(e, la_int64_t(m.data.size()));
    archive_write_header(a, e);
    if (m.type == AE_IFREG) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}


TEST_F(DataMoves, ARestoreStopsTheServerBeforeTheDataMovesAndStartsItOnlyAfter) {
  // A backup of other data to restore.
  fs::path other = tmp / "other";
  write_text(other / "config.yaml", "practitioner:\n  business_name: \"Harbour Practice\"\n");
  write_text(other / "practice.db", "clients in the backup");
  fs::path archive = tmp / "backup.tar.gz";
  ASSERT_TRUE(backup::write_backup(other, archive, "1.0.0", 1735786800));

  auto said = rig.restore(archive);
  ASSERT_TRUE(said) << "the restore's turn never ended";
  ASSERT_EQ(said->title, "Backup restored") << said->text;
  EXPECT_EQ(read_text(data / "practice.db"), "clients in the backup");
  EXPECT_EQ(server.calls(), (std::vector<std::string>{"stop clients now (held)", "launch clients in the backup"}));
}

TEST_F(DataMoves, AGoingBackThatFailsAtItsFirstStepReleasesTheDataAndServesAgain) {
  // The journal cannot be written: a folder stands where it goes.
  fs::create_directories(data / kGoingBackJournal);
  auto before = backup::take_snapshot(data, "before-1.1.0");
  ASSERT_TRUE(before);
  GoBack way{"1.1.0", "1.0.0", *before, InstallLocation{tmp / "apps" / "merivane", "bin/merivane"}};
  GoBackServices services{shell, paths, threads, server, notifier, hold};
  go_back_in_background(services, way);
  ASSERT_TRUE(shell.run_until([&] { return server.calls().size() >= 2; }, 30s));
  EXPECT_EQ(server.calls(), (std::vector<std::string>{"stop clients now (held)", "launch clients now"}));
  ASSERT_TRUE(shell.run_until([&] { return !hold.busy(); }, 10s)) << "the going back's turn never ended";
  EXPECT_FALSE(hold.data_held()) << "a failed going back keeps the data held: no server could start again";
  ASSERT_EQ(notifier.sent().size(), 1u);
  EXPECT_NE(notifier.sent()[0].text.find("Nothing was changed"), std::string::npos) << notifier.sent()[0].text;
}

TEST_F(DataMoves, ARestoreBringsOnlyPracticeDataAndOnlyPrivately) {
  write_text(data / "last_route", "this install's tabs");
  write_text(data / "refused-version", "1.2.0\n");
  fs::path archive = tmp / "other install.tar.gz";
  write_backup_of(archive, {
      {"config.yaml", AE_IFREG, "practitioner:\n  business_name: \"Harbour Practice\"\n"},
      {"practice.db", AE_IFREG, "clients in the backup", 0666},
      {"tool", AE_IFREG, "#!/bin/sh", 04755},
      {"letters", AE_IFDIR, "", 0777},
      {"letters/ada.txt", AE_IFREG, "Dear Ada", 0664},
      {"letters/latest", AE_IFLNK, "ada.txt"},
      {"last_route", AE_IFREG, "another install's tabs"},
      {"refused-version", AE_IFREG, "9.9.9\n"},
      {"last_run_version", AE_IFREG, "9.9.9\n"},
      {"venv_built_from", AE_IFREG, "another environment"},
      {"venv/bin/python", AE_IFREG, "another interpreter", 0755},
      {"webkit/storage", AE_IFREG, "another install's pages"},
  });
  auto said = rig.restore(archive);
  ASSERT_TRUE(said);
  ASSERT_EQ(said->title, "Backup restored") << said->text;
  EXPECT_EQ(read_text(data / "practice.db"), "clients in the backup");
  struct Case {
    const char* path;
    mode_t mode;
  } modes[] = {{"practice.db", 0600}, {"tool", 0600}, {"letters", 0700}, {"letters/ada.txt", 0600}};
  for (const auto& m : modes) EXPECT_EQ(mode_of(data / m.path), m.mode) << m.path;
  EXPECT_EQ(fs::read_symlink(data / "letters" / "latest"), "ada.txt");
  // This install's records stay; the other install's are not taken.
  EXPECT_EQ(read_text(data / "last_route"), "this install's tabs");
  EXPECT_EQ(read_text(data / "refused-version"), "1.2.0\n");
  for (const char* never : {"last_run_version", "venv_built_from", "venv", "webkit"})
    EXPECT_FALSE(fs::exists(data / never)) << never;
}

TEST_F(DataMoves, ARestoreRefusesNamesThatPassForOthersAndLinksOutOfThePracticeData) {
  struct Case {
    const char* what;
    Member member;
    bool restored;
  };
  const Case cases[] = {
      {"a newline", {"notes\nclients.txt", AE_IFREG, "x"}, false},
      {"an escape", {"notes\x1b[2J.txt", AE_IFREG, "x"}, false},
      {"a carriage return", {"notes\r.txt", AE_IFREG, "x"}, false},
      {"a right-to-left override", {"letter\xE2\x80\xAEtxt.exe", AE_IFREG, "x"}, false},
      {"a link into the environment", {"python", AE_IFLNK, "venv/bin/python"}, false},
      {"a link into WebKit's storage", {"pages", AE_IFLNK, "webkit"}, false},
      {"a link out", {"etc", AE_IFLNK, "/etc"}, false},
      {"a link within the practice data", {"current", AE_IFLNK, "practice.db"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(data / "practice.db", "clients now");
    fs::path archive = tmp / "backup.tar.gz";
    fs::remove(archive);
    write_backup_of(archive, {{"practice.db", AE_IFREG, "clients in the backup"}, c.member});
    auto told = rig.restore(archive);
    ASSERT_TRUE(told);
    auto said = *told;
    EXPECT_EQ(said.title, c.restored ? "Backup restored" : "Backup not restored") << said.text;
    EXPECT_EQ(read_text(data / "practice.db"), c.restored ? "clients in the backup" : "clients now");
    // The message names the member without the marks that make it lie.
    EXPECT_FALSE(tar::is_odd_name(said.text)) << said.text;
  }
}

TEST_F(DataMoves, ARestoreThatWouldNotFitIsRefusedBeforeAnythingIsWritten) {
  fs::path archive = tmp / "backup.tar.gz";
  // Ten megabytes unpacked, a few kilobytes packed.
  write_backup_of(archive, {{"practice.db", AE_IFREG, std::string(10'000'000, 'x')}});
  // Room for the current data and the margin, and for the backup once,
  // but not for the backup twice.
  auto disk = backup::disk_room(data);
  ASSERT_TRUE(disk);
  uint64_t free_bytes = backup::free_space_margin(disk->total) + 15'000'000;
  testing::ScopedEnv room("MERIVANE_TEST_FREE_BYTES", std::to_string(free_bytes));
  auto told = rig.restore(archive);
  ASSERT_TRUE(told);
  auto said = *told;
  EXPECT_EQ(said.title, "Backup not restored");
  EXPECT_TRUE(said.text.starts_with("There is not enough free space")) << said.text;
  // What it needs counts the backup twice (unpacked, then put in place)
  // and the margin every copy leaves free (which depends on the disk).
  std::smatch m;
  ASSERT_TRUE(std::regex_search(said.text, m, std::regex("it needs ([0-9]+) MB and ([0-9]+) MB are free; nothing was changed")))
      << said.text;
  EXPECT_EQ(std::stoull(m[2]), (free_bytes + 999'999) / 1'000'000);
  EXPECT_GE(std::stoull(m[1]), std::stoull(m[2]));
  EXPECT_EQ(read_text(data / "practice.db"), "clients now");
  EXPECT_TRUE(server.calls().empty()) << "the server was stopped for a restore that could not fit";
  EXPECT_TRUE(!fs::exists(data / "snapshots") || fs::is_empty(data / "snapshots"));
}

// A disk that fills while a restore writes (a small tmpfs under the data,
// in a mount namespace of the test's own) leaves the data as it was, and no
// half copy behind: whether the unpacked backup or the copy put in place is
// the one that does not fit.
TEST(RestoreOnAFullDisk, RollsBackWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
  struct Case {
    const char* what;
    size_t backup_bytes;  // on a 6 MB disk
  } cases[] = {{"the unpacked backup does not fit", 7'000'000}, {"the copy put in place does not fit", 3'500'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    std::string noise;
    std::mt19937 random(1);
    for (size_t i = 0; i < c.backup_bytes; ++i) noise += char(random());
    fs::path archive = tmp / "backup.tar.gz";
    write_backup_of(archive, {{"practice.db", AE_IFREG, noise}, {"letters/ada.txt", AE_IFREG, "Dear Ada"}});
    fs::path data = tmp / "data";
    fs::create_directories(data);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto die = [](const std::string& why) {
        std::fprintf(stderr, "%s\n", why.c_str());
        ::_exit(1);
      };
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=6m,mode=0700") != 0)
        ::_exit(77);
      write_text(data / "setup_complete", "1");
      write_text(data / "practice.db", "clients now");
      write_text(data / "letters" / "ada.txt", "Dear Ada, as now");
      // The room check passes; the disk itself says no.
      ::setenv("MERIVANE_TEST_FREE_BYTES", "100000000000", 1);
      Rig rig(data, tmp / "resources");
      auto told = rig.restore(archive);
      if (!told) die("no answer");
      auto said = *told;
      if (said.title != "Backup not restored") die("restored on a full disk: " + said.text);
      if (said.text.find("The practice data is as it was.") == std::string::npos) die("said: " + said.text);
      if (read_text(data / "practice.db") != "clients now" || read_text(data / "letters" / "ada.txt") != "Dear Ada, as now")
        die("the data changed");
      for (const auto& e : fs::directory_iterator(data / "snapshots")) die("left behind: " + e.path().string());
      // Unpacked on its own, a backup that does not fit fails too: a short
      // write is never taken for a whole file.
      if (c.backup_bytes > 6'000'000) {
        fs::create_directories(data / "direct");
        if (backup::unpack_backup(archive, data / "direct")) die("a backup larger than the disk unpacked whole");
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// A restore killed at each of its steps (the unpacking, the put-back's
// steps): once the next start has run, the data is the old or the new, whole,
// and nothing half done is left.
TEST(RestoreKilled, AtEachStepLeavesTheOldOrTheNewDataWhole) {
  struct Case {
    const char* step;
    bool new_data;
  } cases[] = {{"restore:unpacked", false},        {"put-back:staged", false},
               {"put-back:moving-aside", false},   {"put-back:moved-aside", false},
               {"put-back:journal-forward", true}, {"put-back:putting-back", true},
               {"put-back:renamed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    TempDir tmp;
    fs::path data = tmp / "data", archive = tmp / "backup.tar.gz";
    write_text(data / "setup_complete", "1");
    write_text(data / "practice.db", "clients now");
    write_text(data / "letters" / "ada.txt", "Dear Ada, as now");
    write_backup_of(archive, {{"practice.db", AE_IFREG, "clients in the backup"},
                              {"letters/ada.txt", AE_IFREG, "Dear Ada, as in the backup"}});
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv("MERIVANE_TEST_KILL_AT", c.step, 1);
      Rig(data, tmp / "resources").restore(archive);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the step was never reached";
    backup::finish_interrupted(data);
    EXPECT_EQ(read_text(data / "practice.db"), c.new_data ? "clients in the backup" : "clients now");
    EXPECT_EQ(read_text(data / "letters" / "ada.txt"), c.new_data ? "Dear Ada, as in the backup" : "Dear Ada, as now");
    for (const auto& e : fs::directory_iterator(data / "snapshots"))
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "left half done: " << e.path();
  }
}

// A backup killed once its partial file is written leaves it in the chosen
// folder only until the next start, or the next backup, whichever comes
// first.
TEST(BackupKilled, ItsPartialFileGoesAtTheNextStartOrBeforeTheNextBackup) {
  for (bool next_start : {true, false}) {
    SCOPED_TRACE(next_start ? "the next start" : "the next backup");
    TempDir tmp;
    fs::path data = tmp / "data", folder = tmp / "USB stick";
    write_text(data / "setup_complete", "1");
    write_text(data / ".env", "MERIVANE_TOKEN=secret\n");
    write_text(data / "practice.db", "clients now");
    fs::create_directories(folder);
    auto back_up = [&](const char* kill_at, const fs::path& to) {
      if (kill_at) ::setenv("MERIVANE_TEST_KILL_AT", kill_at, 1);
      return Rig(data, tmp / "resources").back_up(to);
    };
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      back_up("backup:written", folder);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the step was never reached";
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path());
    ASSERT_EQ(left.size(), 1u);
    ASSERT_TRUE(left[0].filename().string().ends_with(".partial")) << left[0];
    if (next_start) {
      backup::finish_interrupted(data);
      EXPECT_TRUE(fs::is_empty(folder)) << "the killed backup's partial file stays";
    } else {
      // The next backup goes elsewhere (the stick is not plugged in).
      fs::path other = tmp / "Documents";
      fs::create_directories(other);
      auto said = back_up(nullptr, other);
      ASSERT_TRUE(said);
      EXPECT_EQ(said->title, "Backup made") << said->text;
      EXPECT_TRUE(fs::is_empty(folder)) << "the killed backup's partial file stays";
    }
  }
}

// What "Back up practice data…" of Merivane 0.1 wrote (tests/data/), read
// by every later version: the practice's files, its folders and links.
TEST(OldBackups, AGzipTarOfAnEarlierVersionStaysReadable) {
  TempDir tmp;
  fs::path archive = fs::path(MERIVANE_SOURCE_DIR) / "tests" / "data" / "backup-0.1.tar.gz";
  auto seen = backup::inspect_backup(archive);
  ASSERT_TRUE(seen) << seen.error().text;
  EXPECT_EQ(seen->practice_name, "Riverside Therapy");
  EXPECT_EQ(seen->made_at, "2025-01-02 03:00:00Z");
  fs::path into = tmp / "into";
  fs::create_directories(into);
  auto unpacked = backup::unpack_backup(archive, into);
  ASSERT_TRUE(unpacked) << unpacked.error().text;
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(into); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(into).string();
    tree[rel] = it->is_symlink() ? "-> " + fs::read_symlink(it->path()).string()
                : it->is_directory() ? "<dir>" : read_text(it->path());
  }
  EXPECT_EQ(tree, (std::map<std::string, std::string>{
                      {".env", "MERIVANE_TOKEN=secret\n"},
                      {"config.yaml", "practitioner:\n  business_name: \"Riverside Therapy\"\n"},
                      {"practice.db", "clients of 0.1"},
                      {"uploads", "<dir>"},
                      {"uploads/latest", "-> letters/intake.txt"},
                      {"uploads/letters", "<dir>"},
                      {"uploads/letters/intake.txt", "letter of 0.1"},
                  }));
}

// A put-back an earlier version journaled in its key=value lines and a kill
// interrupted: the next start of this version still finishes or undoes it.
TEST(OldRecords, APutBackJournalOfAnEarlierVersionIsStillFinished) {
  struct Case {
    const char* state;
    bool new_data;
  } cases[] = {{"moving-aside", false}, {"putting-back", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    TempDir tmp;
    fs::path data = tmp / "data", snaps = data / "snapshots";
    const std::string name = "20250102T030405Z-set-aside-0.1.0";
    // The old data is aside already, the new waits to go in.
    write_text(snaps / (".partial-" + name) / "practice.db", "clients before");
    write_text(snaps / (".incoming-" + name) / "practice.db", "clients restored");
    write_text(snaps / ".put-back-journal", std::string("state=") + c.state + "\nincoming=.incoming-" + name +
                                                "\naside=.partial-" + name + "\nfinal=" + name + "\n");
    backup::finish_interrupted(data);
    EXPECT_EQ(read_text(data / "practice.db"), c.new_data ? "clients restored" : "clients before");
    if (c.new_data) EXPECT_EQ(read_text(snaps / name / "practice.db"), "clients before");
    EXPECT_FALSE(fs::exists(snaps / ".put-back-journal"));
    for (const auto& e : fs::directory_iterator(snaps))
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }
}

}  // namespace
}  // namespace merivane
