// What a copy of the practice data holds, how a backup is named, where the
// practice's name comes from, and the disk-space rule.
#include <gtest/gtest.h>

#include "backup/archive.h"
#include "base/snapshots.h"

namespace merivane::backup {
namespace {

TEST(PracticeData, KeepsThePracticeAndLeavesOutTheInstallationAndTheCopies) {
  struct Case {
    const char* path;
    bool kept;
  };
  const Case cases[] = {
      {"practice.db", true},
      {"practice.db-wal", true},
      {"config.yaml", true},
      {".env", true},
      {"setup_complete", true},
      {"last_route", true},
      {"wizard_state.json", true},
      {"uploads/letters/2024.pdf", true},
      {"notes/catalog", true},
      // the environment and what belongs to it
      {"venv", false},
      {"venv/bin/python", false},
      {"venv.new", false},
      {"venv.old/lib", false},
      {"venv_built_from", false},
      {"pycache", false},
      {"uploads/__pycache__/x.pyc", false},
      {"__pycache__", false},
      // WebKit's folders, caches, the run's own records
      {"webkit", false},
      {"webkit/localstorage", false},
      {"cache", false},
      {".cache/x", false},
      {"server.pid", false},
      {"last_run_version", false},
      {"care.merivane.app.sock", false},
      {"care.merivane.app.sock.lock", false},
      // logs, rotated or not, anywhere
      {"server.log", false},
      {"server.log.1", false},
      {"updater.log", false},
      {"exports/run.log.12", false},
      {"catalog.log.txt", true},
      {"blog.logbook", true},
      // the copies themselves, and unfinished writes
      {"snapshots", false},
      {"snapshots/20250101T000000Z-daily/practice.db", false},
      {".config.yaml.tmp-12-0", false},
      // a venv folder deeper down is the practice's own
      {"uploads/venv", true},
      // not a path inside the data directory at all
      {"", false},
      {"../practice.db", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_practice_data(c.path), c.kept) << c.path;
}

TEST(DiskSpace, LeavesTheMarginFree) {
  constexpr uint64_t MiB = 1 << 20, GiB = uint64_t(1) << 30;
  struct Case {
    uint64_t needed, available, total;
    bool fits;
  };
  const Case cases[] = {
      {200 * MiB, 100 * GiB, 500 * GiB, true},
      {200 * MiB, 200 * MiB, 500 * GiB, false},              // would fill the disk
      {200 * MiB, 400 * MiB, 1 * GiB, false},                // under the 256 MiB floor after
      {200 * MiB, 460 * MiB, 1 * GiB, true},                 // 260 MiB stay free
      {1 * GiB, 10 * GiB + 1 * GiB, 500 * GiB, true},        // 2% of 500 GiB is 10 GiB
      {1 * GiB, 10 * GiB + 1 * GiB - 1, 500 * GiB, false},
      {0, 0, 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fits_with_margin(c.needed, c.available, c.total), c.fits)
        << c.needed << " of " << c.available << " on " << c.total;
}

TEST(BackupName, CarriesThePracticeAndTheDateSafeForAnyFolder) {
  const std::time_t jan2 = 1735786800;  // 2025-01-02 03:00:00 UTC
  struct Case {
    std::string practice;
    std::string name;
  };
  const Case cases[] = {
      {"Riverside Therapy", "Riverside Therapy backup 2025-01-02.tar.gz"},
      {"", "Merivane backup 2025-01-02.tar.gz"},
      {"../../etc/passwd", "-etc-passwd backup 2025-01-02.tar.gz"},
      {"A/B: C?", "A-B- C backup 2025-01-02.tar.gz"},
      {"...hidden", "hidden backup 2025-01-02.tar.gz"},
      {"Praxis Müller", "Praxis Müller backup 2025-01-02.tar.gz"},
      {"line\nbreak\ttab", "line break tab backup 2025-01-02.tar.gz"},
      {"   ", "Merivane backup 2025-01-02.tar.gz"},
      {std::string("bad\xff" "byte"), "bad\xef\xbf\xbd" "byte backup 2025-01-02.tar.gz"},
  };
  for (const auto& c : cases) {
    std::string name = backup_file_name(c.practice, jan2);
    EXPECT_EQ(name.find('/'), std::string::npos) << c.practice;
    if (c.practice.starts_with("../")) {
      EXPECT_FALSE(name.starts_with(".")) << name;
      continue;
    }
    EXPECT_EQ(name, c.name) << c.practice;
  }
  // A long name is cut at a word with an ellipsis, never inside a word or
  // a character; one long word is cut where it must be.
  EXPECT_EQ(backup_file_name("Riverside Family Counselling and Therapy Centre", jan2),
            "Riverside Family Counselling and Therapy… backup 2025-01-02.tar.gz");
  std::string long_name = "a", kept = "a";
  for (int i = 0; i < 60; ++i) long_name += "é";
  for (int i = 0; i < 39; ++i) kept += "é";
  EXPECT_EQ(backup_file_name(long_name, jan2), kept + "… backup 2025-01-02.tar.gz");
}

TEST(PracticeName, ComesFromThePractitionerBlock) {
  struct Case {
    const char* yaml;
    const char* name;
  };
  const Case cases[] = {
      {"practitioner:\n  name: \"Ann\"\n  business_name: \"Riverside Therapy\"\n", "Riverside Therapy"},
      {"practitioner:\n  name: \"Ann Lee\"\n  business_name: \"\"\n", "Ann Lee"},
      {"practitioner:\n  name: Ann   # the practitioner\n", "Ann"},
      {"practitioner:\n  business_name: 'O''Brien & Co'\n", "O'Brien & Co"},
      {"practitioner:\n  business_name: \"Say \\\"hi\\\"\"\n", "Say \"hi\""},
      {"ai:\n  business_name: \"Not this\"\npractitioner:\n  name: \"\"\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(practice_name_from_config(c.yaml), c.name) << c.yaml;
}

}  // namespace
}  // namespace merivane::backup
