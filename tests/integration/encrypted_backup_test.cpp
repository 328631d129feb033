// Encrypted backups on real files: written while a database stays open for
// writing, opened by the standard tools alone, re-encrypted by `age` and
// still restorable, and every way a backup goes wrong (a wrong key, a cut or
// changed file, a newer format, a folder that goes away, a full disk, a
// kill at each step) ends in a plain refusal with nothing half made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <map>
#include <thread>

#include "backup/archive.h"
#include "backup/backup_rules.h"
#include "backup/encrypted_backup.h"
#include "base/snapshots.h"
#include "support/test_support.h"
#include "support/update_support.h"

namespace merivane::backup {
namespace {

using merivane::testing::read_text;
using merivane::testing::run_tool;
using merivane::testing::TempDir;
using merivane::testing::write_text;

constexpr std::time_t kNow = 1798812300;  // 2027-01-01 14:05 UTC

struct Db {
  explicit Db(const fs::path& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK); }
  ~Db() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << sql;
    sqlite3_free(err);
  }
  sqlite3* db = nullptr;
};

std::string sqlite_query(const fs::path& db, const std::string& sql) {
  return run_tool("sqlite3", {db.string(), sql});
}

// A practice's data directory: a database in WAL mode with rows, files of
// its own, and what is not practice data.
void fill_practice(const fs::path& d, Db& db) {
  fs::create_directories(d / "uploads" / "letters");
  fs::create_directories(d / "venv" / "bin");
  write_text(d / "config.yaml", "practitioner:\n  business_name: \"Riverside Therapy\"\n");
  write_text(d / ".env", "ANTHROPIC_API_KEY=sk-test\n");
  write_text(d / "uploads" / "letters" / "2026.pdf", std::string(300000, 'p'));
  write_text(d / "venv" / "bin" / "python", "not data");
  write_text(d / "server.log", "log");
  db.exec("PRAGMA journal_mode=WAL");
  db.exec("CREATE TABLE clients(id INTEGER PRIMARY KEY, name TEXT)");
  for (int i = 0; i < 50; ++i) db.exec("INSERT INTO clients(name) VALUES ('client " + std::to_string(i) + "')");
}

struct Keys {
  age::Identity identity = age::generate_identity();
  age::Recipient recipient = age::recipient_of(identity);
};

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class EncryptedBackup : public ::testing::Test {
 protected:
  TempDir t;
  fs::path data = t / "data", folder = t / "usb";
  Keys keys;
  std::unique_ptr<Db> db;

  void SetUp() override {
    fs::create_directories(data);
    fs::create_directories(folder);
    db = std::make_unique<Db>(data / "practice.db");
    fill_practice(data, *db);
  }

  Result<EncryptedBackupFacts> back_up(std::time_t now = kNow) {
    return write_encrypted_backup(data, folder, keys.recipient, "Riverside Therapy", "1.4.0", now);
  }

  Result<EncryptedBackupFacts> check(const fs::path& file, const age::Identity& id, const fs::path* to = nullptr) {
    return check_encrypted_backup(file, std::span(&id, 1), data, to);
  }

  // No file under a backup's name that is not whole, and nothing left in
  // the data directory's private folders.
  void expect_nothing_half_made() {
    for (const auto& name : files_in(folder)) {
      if (backup_time_from_name(name.string())) {
        EXPECT_TRUE(check(folder / name, keys.identity)) << name;
      }
    }
    finish_interrupted(data);
    EXPECT_TRUE(files_in(data / "snapshots").empty());
  }
};

TEST_F(EncryptedBackup, StandardToolsOpenItWhileTheDatabaseStaysInUse) {
  // The server's connection stays open and writes on during the backup.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    Db live(data / "practice.db");
    sqlite3_busy_timeout(live.db, 5000);
    for (int i = 0; !stop; ++i) {
      live.exec("INSERT INTO clients(name) VALUES ('during " + std::to_string(i) + "')");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto made = back_up();
  stop = true;
  writer.join();
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(made->file.parent_path(), folder);
  EXPECT_TRUE(backup_time_from_name(made->file.filename().string()));
  EXPECT_EQ(files_in(folder), std::vector<fs::path>{made->file.filename()});
  struct stat st;
  ASSERT_EQ(::stat(made->file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(made->databases, 1);
  EXPECT_TRUE(files_in(data / "snapshots").empty());

  write_text(t / "key.txt", age::encode_identity(keys.identity) + "\n");
  fs::create_directories(t / "out");
  ASSERT_EQ(std::system(("age -d -i '" + (t / "key.txt").string() + "' '" + made->file.string() + "' | zstd -dc | tar -x -C '" +
                         (t / "out").string() + "'")
                            .c_str()),
            0);
  EXPECT_GE(std::stoi(sqlite_query(t / "out" / "practice.db", "SELECT count(*) FROM clients WHERE name LIKE 'client %'")), 50);
  EXPECT_EQ(sqlite_query(t / "out" / "practice.db", "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(read_text(t / "out" / "uploads" / "letters" / "2026.pdf"), std::string(300000, 'p'));
  EXPECT_EQ(read_text(t / "out" / ".env"), "ANTHROPIC_API_KEY=sk-test\n");
  for (const char* left_out : {"venv", "server.log", "practice.db-wal", "practice.db-shm", "snapshots"})
    EXPECT_FALSE(fs::exists(t / "out" / left_out)) << left_out;

  // Opened with the recovery key, checked whole, and unpacked.
  fs::create_directories(t / "restored");
  const fs::path to = t / "restored";
  auto checked = check(made->file, keys.identity, &to);
  ASSERT_TRUE(checked) << checked.error().text;
  EXPECT_EQ(checked->version, "1.4.0");
  EXPECT_EQ(checked->databases, 1);
  EXPECT_EQ(read_text(to / "config.yaml"), read_text(data / "config.yaml"));
  EXPECT_FALSE(fs::exists(to / kBackupManifestFile));
  EXPECT_EQ(sqlite_query(to / "practice.db", "SELECT name FROM clients WHERE id = 50"), "client 49\n");
}

TEST_F(EncryptedBackup, ABackupReEncryptedByAgeStillRestores) {
  auto made = back_up();
  ASSERT_TRUE(made) << made.error().text;
  write_text(t / "key.txt", age::encode_identity(keys.identity) + "\n");
  const Keys other;
  const std::string other_recipient = age::encode_recipient(other.recipient);
  ASSERT_EQ(std::system(("age -d -i '" + (t / "key.txt").string() + "' '" + made->file.string() + "' | age -r " +
                         other_recipient + " > '" + (t / "again.age").string() + "'")
                            .c_str()),
            0);
  auto checked = check(t / "again.age", other.identity);
  ASSERT_TRUE(checked) << checked.error().text;
  EXPECT_EQ(checked->entries, made->entries);
}

// Builds a backup by hand from a folder the way the tools would, with the
// members in the order given.
void tools_backup(const fs::path& dir, const std::vector<std::string>& members, const std::string& recipient,
                  const fs::path& out) {
  std::string list;
  for (const auto& m : members) list += " '" + m + "'";
  ASSERT_EQ(std::system(("tar -c -C '" + dir.string() + "'" + list + " | zstd -q -c | age -r " + recipient + " > '" +
                         out.string() + "'")
                            .c_str()),
            0);
}

std::string manifest_for(const fs::path& dir, const std::vector<std::string>& files) {
  std::string out = "{\"format\":1,\"files\":[";
  for (size_t i = 0; i < files.size(); ++i) {
    std::string sum = run_tool("b2sum", {"-l", "256", (dir / files[i]).string()}).substr(0, 64);
    out += std::string(i ? "," : "") + "{\"name\":\"" + files[i] + "\",\"size\":" +
           std::to_string(fs::file_size(dir / files[i])) + ",\"blake2b\":\"" + sum + "\"}";
  }
  return out + "]}";
}

TEST_F(EncryptedBackup, WhatCannotBeRestoredIsRefusedPlainly) {
  auto made = back_up();
  ASSERT_TRUE(made) << made.error().text;
  const std::string bytes = read_text(made->file);
  const std::string recipient = age::encode_recipient(keys.recipient);
  write_text(t / "key.txt", age::encode_identity(keys.identity) + "\n");

  // Files made with the tools from an unpacked copy, each changed one way.
  const fs::path u = t / "unpacked";
  fs::create_directories(u);
  ASSERT_EQ(std::system(("age -d -i '" + (t / "key.txt").string() + "' '" + made->file.string() + "' | zstd -dc | tar -x -C '" +
                         u.string() + "'")
                            .c_str()),
            0);
  const std::vector<std::string> all = {".merivane-backup", ".env", "config.yaml", "practice.db", "uploads",
                                        ".merivane-manifest.json"};
  fs::create_directories(t / "made");
  auto variant = [&](const std::string& name, auto change) {
    const fs::path dir = t / ("v-" + name);
    fs::copy(u, dir, fs::copy_options::recursive);
    std::vector<std::string> members = all;
    change(dir, members);
    tools_backup(dir, members, recipient, t / "made" / (name + ".age"));
    return read_text(t / "made" / (name + ".age"));
  };
  const std::string changed_file = variant("changed", [](const fs::path& d, auto&) { write_text(d / "config.yaml", "other\n"); });
  const std::string added_file = variant("added", [](const fs::path& d, std::vector<std::string>& m) {
    write_text(d / "extra.txt", "x");
    m.insert(m.end() - 1, "extra.txt");
  });
  const std::string missing_file = variant("missing", [](const fs::path&, std::vector<std::string>& m) {
    m.erase(std::find(m.begin(), m.end(), "config.yaml"));
  });
  const std::string newer = variant("newer", [](const fs::path& d, auto&) {
    write_text(d / ".merivane-backup", "made=2030-01-01 00:00:00Z\nversion=9.0.0\nformat=2\n");
  });
  const std::string no_manifest = variant("no-manifest", [](const fs::path&, std::vector<std::string>& m) { m.pop_back(); });
  const std::string damaged_db = variant("damaged-db", [](const fs::path& d, auto&) {
    // Pages of the table overwritten, the list of files made to agree: only
    // the database's own check can tell.
    std::string db = read_text(d / "practice.db");
    for (size_t at = 4096; at < db.size() && at < 4096 * 3; ++at) db[at] = static_cast<char>(0xA5);
    write_text(d / "practice.db", db);
    write_text(d / ".merivane-manifest.json",
               manifest_for(d, {".env", "config.yaml", "practice.db", "uploads/letters/2026.pdf"}));
  });
  // More after the archive's end, inside the encryption: nothing of a file
  // goes unread, so no cut or added tail passes for whole.
  ASSERT_EQ(std::system(("(tar -c -C '" + u.string() + "' .merivane-backup .env config.yaml practice.db uploads "
                         ".merivane-manifest.json | zstd -q -c; echo more) | age -r " + recipient + " > '" +
                         (t / "made" / "tail.age").string() + "'")
                            .c_str()),
            0);
  const std::string trailing = read_text(t / "made" / "tail.age");
  const std::string link_out = variant("link-out", [](const fs::path& d, auto&) {
    fs::create_symlink("../../../etc/passwd", d / "uploads" / "letters" / "out");
  });
  const std::string twice = variant("twice", [](const fs::path&, std::vector<std::string>& m) {
    m.insert(m.end() - 1, "config.yaml");
  });
  const std::string not_ours = variant("not-ours", [](const fs::path&, std::vector<std::string>& m) { m.erase(m.begin()); });

  std::string flipped = bytes;
  flipped[bytes.size() / 2] = static_cast<char>(flipped[bytes.size() / 2] ^ 0x10);
  struct Case {
    const char* what;
    std::string bytes;
    const age::Identity* key;
    std::string says;  // the start of the refusal
  };
  const Keys stranger;
  const Case cases[] = {
      {"a wrong recovery key", bytes, &stranger.identity, "This recovery key does not open this backup."},
      {"cut short", bytes.substr(0, bytes.size() - 100), &keys.identity, "This backup is"},
      {"cut at half", bytes.substr(0, bytes.size() / 2), &keys.identity, "This backup is"},
      {"a byte changed", flipped, &keys.identity, "This backup is damaged"},
      {"not a backup at all", std::string(5000, 'z'), &keys.identity, "This file is not an encrypted backup."},
      {"a file changed after the list was made", changed_file, &keys.identity,
       "This backup cannot be restored: config.yaml is not as it was"},
      {"a file added", added_file, &keys.identity, "This backup cannot be restored: extra.txt was added"},
      {"a file missing", missing_file, &keys.identity, "This backup cannot be restored: config.yaml is missing"},
      {"a newer format", newer, &keys.identity,
       "This backup cannot be restored: it was made by a newer version of Merivane (9.0.0)."},
      {"no list of files", no_manifest, &keys.identity, "This backup cannot be restored: it is incomplete"},
      {"a damaged database", damaged_db, &keys.identity, "This backup cannot be restored: the database practice.db"},
      {"more after the archive's end", trailing, &keys.identity, "This backup is damaged"},
      {"a link that leads out", link_out, &keys.identity,
       "This backup cannot be restored: it holds a link that leads out: uploads/letters/out"},
      // tar writes a file named twice as a hard link to the first.
      {"a member twice", twice, &keys.identity, "This backup cannot be restored: it holds a hard link: config.yaml"},
      {"no info file first", not_ours, &keys.identity, "This backup cannot be restored: it was not made by"},
  };
  // The unchanged copy made by the tools passes, so the refusals below are
  // the changes' and not the tools'.
  const std::string unchanged = variant("unchanged", [](const fs::path&, auto&) {});
  write_text(t / "case.age", unchanged);
  auto fine = check(t / "case.age", keys.identity);
  ASSERT_TRUE(fine) << fine.error().text;
  for (const Case& c : cases) {
    write_text(t / "case.age", c.bytes);
    auto r = check(t / "case.age", *c.key);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().text.starts_with(c.says)) << c.what << ": " << r.error().text;
    EXPECT_TRUE(files_in(data / "snapshots").empty()) << c.what;
  }
}

// The databases are checked as they go in, and a backup's proof counts on
// it: a damaged one must fail the backup, not ride along unchecked.
TEST_F(EncryptedBackup, ADamagedDatabaseFailsTheBackupAndLeavesNoFile) {
  {
    Db notes(data / "notes.db");
    notes.exec("CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT)");
    notes.exec("CREATE INDEX notes_body ON notes(body)");
    notes.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 3000) "
               "INSERT INTO notes(body) SELECT printf('note %d about the week', i) FROM n");
  }
  auto whole = back_up(kNow - 60);
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_EQ(whole->databases, 2);
  // Pages in the middle overwritten; the header, and so the copy, stay.
  {
    int fd = ::open((data / "notes.db").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string garbage(4096 * 4, '\x5a');
    ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), 4096 * 3), static_cast<ssize_t>(garbage.size()));
    ::close(fd);
  }
  const auto before = files_in(folder);
  auto r = back_up();
  ASSERT_FALSE(r) << "a damaged database was backed up as good";
  EXPECT_NE(r.error().text.find("notes.db did not pass SQLite's integrity check"), std::string::npos)
      << r.error().text;
  EXPECT_EQ(files_in(folder), before);
  expect_nothing_half_made();
}

TEST_F(EncryptedBackup, AFolderThatIsNotThereOrGoesAwayLeavesNoBackup) {
  auto missing = write_encrypted_backup(data, t / "unplugged", keys.recipient, "Riverside", "1.4.0", kNow);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("If it is on a drive, plug the drive in."), std::string::npos);

  // The folder goes away while the backup is being written.
  write_text(data / "uploads" / "big.bin", std::string(40 << 20, 'b'));
  std::atomic<bool> done{false};
  std::thread unplug([&] {
    while (!done) {
      for (const auto& name : files_in(folder)) {
        if (name.string().ends_with(".partial")) {
          fs::remove_all(folder);
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto r = back_up();
  done = true;
  unplug.join();
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(folder));
  finish_interrupted(data);
  EXPECT_TRUE(files_in(data / "snapshots").empty());
}

TEST_F(EncryptedBackup, AFullDiskIsSaidAndLeavesNoFile) {
  // A 2 MB file system of the test's own, in a mount namespace of its own.
  write_text(data / "uploads" / "big.bin", std::string(8 << 20, '\0') + "end");
  for (int i = 0; i < 2000; ++i) write_text(data / "uploads" / ("r" + std::to_string(i)), std::to_string(i * 7919));
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipefd[0]);
    auto say = [&](const std::string& text, int code) {
      (void)!::write(pipefd[1], text.data(), text.size());
      ::_exit(code);
    };
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      say("no mount namespace", 77);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=2m") != 0) say("no tmpfs", 77);
    // Incompressible bytes, so the file outgrows the disk.
    std::string noise(6 << 20, '\0');
    randombytes_buf(noise.data(), noise.size());
    write_text(data / "uploads" / "noise.bin", noise);
    auto r = back_up();
    if (r) say("written", 1);
    const auto left = files_in(folder);
    say(r.error().text + "|" + std::to_string(r.error().code) + "|" + std::to_string(left.size()), 0);
  }
  ::close(pipefd[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << said;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
  EXPECT_NE(said.find("|28|0"), std::string::npos) << said;  // ENOSPC, and no file left
  finish_interrupted(data);
  EXPECT_TRUE(files_in(data / "snapshots").empty());
}

TEST_F(EncryptedBackup, AKillAtAnyStepLeavesOnlyWholeBackups) {
  auto first = back_up(kNow - 86400);
  ASSERT_TRUE(first) << first.error().text;
  for (const char* step : {"encrypted-backup:file", "encrypted-backup:written", "encrypted-backup:proven"}) {
    SCOPED_TRACE(step);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv("MERIVANE_TEST_KILL_AT", step, 1);
      ::_exit(back_up() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the step was never reached";
    // The earlier backup is whole; the killed one has no backup's name.
    for (const auto& name : files_in(folder)) {
      if (backup_time_from_name(name.string())) {
        EXPECT_EQ(folder / name, first->file);
      }
    }
    expect_nothing_half_made();
  }
  // The next backup clears what the kills left.
  auto next = back_up();
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(files_in(folder), (std::vector<fs::path>{first->file.filename(), next->file.filename()}));
}

TEST_F(EncryptedBackup, AKillWhileUnpackingLeavesTheDataAsItWas) {
  auto made = back_up();
  ASSERT_TRUE(made) << made.error().text;
  write_text(data / "config.yaml", "practitioner:\n  business_name: \"Changed since\"\n");
  // The practice's files as they are (the database's own journal files and
  // the log change with any run).
  auto practice_files = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(data)) {
      const fs::path rel = e.path().lexically_relative(data);
      const std::string name = rel.filename().string();
      if (e.is_regular_file() && is_practice_data(rel) && !name.ends_with("-shm") && !name.ends_with("-wal"))
        out[rel.string()] = read_text(e.path());
    }
    return out;
  };
  const auto before = practice_files();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("MERIVANE_TEST_KILL_AT", "encrypted-backup:unpacking", 1);
    auto staging = make_work_folder(data, "restore");
    if (!staging) ::_exit(2);
    ::_exit(check(made->file, keys.identity, &*staging) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the step was never reached";
  // What the next start finds: the half-unpacked copy goes, the data stays.
  finish_interrupted(data);
  EXPECT_TRUE(files_in(data / "snapshots").empty());
  EXPECT_TRUE(practice_files() == before);
}

}  // namespace
}  // namespace merivane::backup

namespace merivane::backup {
namespace {

// A backup written by the first release of this format (a database with
// three clients, a letter, a link to it) stays readable and restorable by
// every later one.
TEST(EncryptedBackupFormat, AFirstFormatBackupStillChecksAndRestores) {
  TempDir t;
  const fs::path fixtures = fs::path(MERIVANE_SOURCE_DIR) / "tests" / "data";
  auto identity = age::parse_identity(read_text(fixtures / "automatic-backup-format-1.key"));
  ASSERT_TRUE(identity) << identity.error().text;
  fs::create_directories(t / "data");
  fs::create_directories(t / "restored");
  const fs::path to = t / "restored";
  auto checked = check_encrypted_backup(fixtures / "automatic-backup-format-1.age", std::span(&*identity, 1),
                                        t / "data", &to);
  ASSERT_TRUE(checked) << checked.error().text;
  EXPECT_EQ(checked->version, "1.4.0");
  EXPECT_EQ(checked->databases, 1);
  EXPECT_EQ(sqlite_query(to / "practice.db", "SELECT group_concat(name, ',') FROM clients"),
            "client 0,client 1,client 2\n");
  EXPECT_EQ(read_text(to / "uploads" / "letters" / "2026.txt"), "A letter.\n");
  EXPECT_EQ(fs::read_symlink(to / "uploads" / "latest.txt"), "letters/2026.txt");
  EXPECT_EQ(read_text(to / "config.yaml"), "practitioner:\n  business_name: \"Riverside Therapy\"\n");
  EXPECT_FALSE(fs::exists(to / kBackupInfoFile));
  EXPECT_FALSE(fs::exists(to / kBackupManifestFile));
}

}  // namespace
}  // namespace merivane::backup
