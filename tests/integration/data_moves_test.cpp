// Where the practice data moves (a restore, a going back), what the server
// goes through around the move, and what stays readable across versions of
// the archive code: backups written by earlier versions of Merivane.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "backup/archive.h"
#include "backup/backup_flow.h"
#include "base/data_hold.h"
#include "base/snapshots.h"
#include "base/bundle_config.h"
#include "support/fake_services.h"
#include "support/test_support.h"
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

class DataMoves : public ::testing::Test {
 protected:
  void SetUp() override {
    data = tmp / "data";
    write_text(data / "setup_complete", "1");
    write_text(data / "config.yaml", "practitioner:\n  business_name: \"Harbour Practice\"\n");
    write_text(data / "practice.db", "clients now");
    state.set(AppState{data, tmp / "resources"});
  }
  ~DataMoves() override {
    threads.request_stop();
    threads.join(10s);
  }

  TempDir tmp;
  fs::path data;
  HeadlessShell shell{app_identity()};
  StateCell state;
  OwnedThreads threads;
  FakeNotifier notifier;
  DataHold hold;
  RecordingServer server{tmp / "data", hold};
};

bool notified(const FakeNotifier& n, const std::string& title) {
  for (const auto& s : n.sent())
    if (s.title == title) return true;
  return false;
}

TEST_F(DataMoves, ARestoreStopsTheServerBeforeTheDataMovesAndStartsItOnlyAfter) {
  // A backup of other data to restore.
  fs::path other = tmp / "other";
  write_text(other / "config.yaml", "practitioner:\n  business_name: \"Harbour Practice\"\n");
  write_text(other / "practice.db", "clients in the backup");
  fs::path archive = tmp / "backup.tar.gz";
  ASSERT_TRUE(backup::write_backup(other, archive, "1.0.0", 1735786800));

  backup::BackupServices services{shell, state, threads, server, notifier, hold};
  shell.queue_path_choice(archive);
  shell.set_confirm_answer(true);
  backup::restore_from_backup(services);
  ASSERT_TRUE(shell.run_until([&] { return notified(notifier, "Backup restored") || notified(notifier, "Backup not restored"); }, 30s));
  ASSERT_TRUE(notified(notifier, "Backup restored"));
  EXPECT_EQ(read_text(data / "practice.db"), "clients in the backup");
  EXPECT_EQ(server.calls(), (std::vector<std::string>{"stop clients now (held)", "launch clients in the backup"}));
  ASSERT_TRUE(shell.run_until([&] { return !hold.busy(); }, 10s)) << "the restore's turn never ended";
}

TEST_F(DataMoves, AGoingBackThatFailsAtItsFirstStepReleasesTheDataAndServesAgain) {
  // The journal cannot be written: a folder stands where it goes.
  fs::create_directories(data / kGoingBackJournal);
  auto before = backup::take_snapshot(data, "before-1.1.0");
  ASSERT_TRUE(before);
  GoBack way{"1.1.0", "1.0.0", *before, InstallLocation{tmp / "apps" / "merivane", "bin/merivane"}};
  GoBackServices services{shell, state, threads, server, notifier, hold};
  go_back_in_background(services, way);
  ASSERT_TRUE(shell.run_until([&] { return server.calls().size() >= 2; }, 30s));
  EXPECT_EQ(server.calls(), (std::vector<std::string>{"stop clients now (held)", "launch clients now"}));
  ASSERT_TRUE(shell.run_until([&] { return !hold.busy(); }, 10s)) << "the going back's turn never ended";
  EXPECT_FALSE(hold.data_held()) << "a failed going back keeps the data held: no server could start again";
  ASSERT_EQ(notifier.sent().size(), 1u);
  EXPECT_NE(notifier.sent()[0].text.find("Nothing was changed"), std::string::npos) << notifier.sent()[0].text;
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

}  // namespace
}  // namespace merivane
