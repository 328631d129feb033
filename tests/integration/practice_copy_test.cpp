// What a backup takes of the practice data while the server runs: every
// SQLite database copied through SQLite's own backup while another
// connection holds it open and writes, and links that lead out of the data
// left out and named rather than making the backup impossible.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "backup/archive.h"
#include "backup/at_start.h"
#include "base/practice_data.h"
#include "base/snapshots.h"
#include "support/test_support.h"

namespace merivane::backup {
namespace {

using merivane::testing::read_text;
using merivane::testing::TempDir;
using merivane::testing::write_text;

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

std::vector<std::string> names_in(const fs::path& db_path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::vector<std::string> names;
  sqlite3_exec(db, "SELECT name FROM clients ORDER BY id", [](void* out, int, char** v, char**) {
    static_cast<std::vector<std::string>*>(out)->push_back(v[0]);
    return 0;
  }, &names, nullptr);
  char* check = nullptr;
  sqlite3_exec(db, "PRAGMA integrity_check", [](void* out, int, char** v, char**) {
    *static_cast<char**>(out) = sqlite3_mprintf("%s", v[0]);
    return 0;
  }, &check, nullptr);
  EXPECT_STREQ(check, "ok");
  sqlite3_free(check);
  sqlite3_close(db);
  return names;
}

TEST(PracticeCopy, ADatabaseTheServerHoldsOpenIsCopiedWholeWithItsLatestRows) {
  TempDir t;
  fs::path d = t / "data";
  write_text(d / "config.yaml", "practitioner:\n  business_name: \"Harbour Practice\"\n");
  // The server's connection: write-ahead log, rows committed but not yet
  // in the database file, and it stays open throughout.
  sqlite3* server = nullptr;
  ASSERT_EQ(sqlite3_open((d / "practice.db").c_str(), &server), SQLITE_OK);
  exec(server, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
               "CREATE TABLE clients(id INTEGER PRIMARY KEY, name TEXT);"
               "INSERT INTO clients(name) VALUES('Ada Lovelace'),('Grace Hopper');");
  ASSERT_TRUE(fs::exists(d / "practice.db-wal"));

  fs::path out = t / "out";
  fs::create_directories(out);
  fs::create_directories(t / "staging");
  auto written = write_backup(d, out / "b.tar.gz", "1.0.0", 1735786800, Databases::OnlineCopy, t / "staging");
  ASSERT_TRUE(written) << written.error().text;
  exec(server, "INSERT INTO clients(name) VALUES('after the backup');");
  sqlite3_close(server);

  fs::path into = t / "into";
  fs::create_directories(into);
  ASSERT_TRUE(unpack_backup(out / "b.tar.gz", into));
  EXPECT_EQ(names_in(into / "practice.db"), (std::vector<std::string>{"Ada Lovelace", "Grace Hopper"}));
  // One file, no log of the server's beside it.
  EXPECT_FALSE(fs::exists(into / "practice.db-wal"));
  EXPECT_FALSE(fs::exists(into / "practice.db-shm"));
  EXPECT_TRUE(fs::is_empty(t / "staging")) << "a database copy stayed behind";
}

TEST(PracticeCopy, LinksThatLeadOutAreLeftOutOfBackupsAndSnapshotsAndNamed) {
  TempDir t;
  fs::path d = t / "data";
  write_text(d / "config.yaml", "practitioner:\n  business_name: \"Harbour Practice\"\n");
  write_text(d / "setup_complete", "1");
  write_text(d / "uploads" / "letter.txt", "Dear Ada");
  write_text(d / "venv" / "bin" / "python", "the environment");
  fs::create_symlink("letter.txt", d / "uploads" / "latest");              // stays: kept
  fs::create_symlink("/etc", d / "uploads" / "system");                     // out: absolute
  fs::create_symlink("../../elsewhere", d / "uploads" / "up");              // out: climbs
  fs::create_symlink("venv/bin/python", d / "python");                      // into the environment

  fs::path out = t / "out";
  fs::create_directories(out);
  auto written = write_backup(d, out / "b.tar.gz", "1.0.0", 1735786800);
  ASSERT_TRUE(written) << "a link out made the backup impossible: " << written.error().text;
  EXPECT_EQ(written->left_out,
            "3 items were left out: python (a link that leads out of the practice data), uploads/system (a link that "
            "leads out of the practice data), uploads/up (a link that leads out of the practice data).");
  fs::path into = t / "into";
  fs::create_directories(into);
  ASSERT_TRUE(unpack_backup(out / "b.tar.gz", into));
  EXPECT_EQ(fs::read_symlink(into / "uploads" / "latest"), "letter.txt");
  for (const char* gone : {"uploads/system", "uploads/up", "python"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(into / gone))) << gone;

  // The start's snapshot likewise, and the start says so.
  auto told = take_start_snapshots(d, "1.0.0", 1735786800);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("3 items were left out: python"), std::string::npos) << told[0];
  auto snap = newest_snapshot(d, "before-");
  ASSERT_TRUE(snap);
  EXPECT_TRUE(fs::is_symlink(*snap / "uploads" / "latest"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(*snap / "uploads" / "system")));
}

// What the automatic backups build on: a zstd tar handed to a sink as it is
// written, with the server's database copied online, read back through a
// source (where an encryption layer sits) and restored by the same rules.
TEST(PracticeCopy, AZstdBackupWrittenToASinkRestoresFromASource) {
  TempDir t;
  fs::path d = t / "data";
  write_text(d / "config.yaml", "practitioner:\n  business_name: \"Harbour Practice\"\n");
  write_text(d / "letters" / "ada.txt", "Dear Ada");
  sqlite3* server = nullptr;
  ASSERT_EQ(sqlite3_open((d / "practice.db").c_str(), &server), SQLITE_OK);
  exec(server, "PRAGMA journal_mode=WAL; CREATE TABLE clients(id INTEGER PRIMARY KEY, name TEXT);"
               "INSERT INTO clients(name) VALUES('Ada Lovelace');");
  std::string bytes;
  auto w = tar::Writer::open([&](const void* p, size_t n) -> Status {
    bytes.append(static_cast<const char*>(p), n);
    return {};
  }, tar::Compression::Zstd);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->add_bytes(kBackupInfoFile, "made=2025-01-02 03:04:05Z\n", 0600, 0));
  fs::create_directories(t / "staging");
  LeftOut left_out;
  ASSERT_TRUE(add_practice_data(**w, d, Databases::OnlineCopy, t / "staging", left_out));
  ASSERT_TRUE((*w)->close());
  sqlite3_close(server);

  auto seen = inspect_backup(tar::memory_source(bytes), "b.tar.zst");
  ASSERT_TRUE(seen) << seen.error().text;
  EXPECT_EQ(seen->practice_name, "Harbour Practice");
  fs::path into = t / "into";
  fs::create_directories(into);
  ASSERT_TRUE(unpack_backup(tar::memory_source(bytes), "b.tar.zst", into));
  EXPECT_EQ(names_in(into / "practice.db"), (std::vector<std::string>{"Ada Lovelace"}));
  EXPECT_EQ(read_text(into / "letters" / "ada.txt"), "Dear Ada");
  // Cut short, it is refused by name.
  auto cut = inspect_backup(tar::memory_source(std::string_view(bytes).substr(0, bytes.size() / 2)), "b.tar.zst");
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().text.find("b.tar.zst"), std::string::npos) << cut.error().text;
}

}  // namespace
}  // namespace merivane::backup
