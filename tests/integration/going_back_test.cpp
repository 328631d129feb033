// Going back to the kept install with real snapshots, real installs in a
// temporary folder, and a child process killed at each marked step.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "base/snapshots.h"
#include "support/test_support.h"
#include "support/update_support.h"
#include "update/rollback.h"

namespace merivane::testing {
namespace {

class GoingBackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_ / "data";
    install_ = {tmp_ / "apps" / "merivane", "bin/merivane"};
    write_text(install_.dir / "bin" / "merivane", "build 1.1.0");
    write_text(install_.dir / ".merivane-install", "application=merivane\nversion=1.1.0\n");
    fs::path kept = kept_install_path(install_.dir);
    write_text(kept / "bin" / "merivane", "build 1.0.0");
    write_text(kept / ".merivane-install", "application=merivane\nversion=1.0.0\n");
    // The practice as version 1.0.0 left it; then 1.1.0 started and changed it.
    write_text(data_ / "practice.db", "clients of 1.0");
    write_text(data_ / "config.yaml", "practice_name: Harbour Therapy\n");
    write_text(data_ / "venv" / "bin" / "python", "the environment");
    auto before = backup::take_snapshot(data_, "before-1.1.0");
    ASSERT_TRUE(before) << before.error().text;
    before_data_ = practice_files();
    write_text(data_ / "practice.db", "clients of 1.0, migrated by 1.1");
    write_text(data_ / "notes-1.1.txt", "a note written in 1.1");
    newer_data_ = practice_files();
  }

  // The practice's own files, byte for byte (not the environment, logs or
  // the copies).
  std::map<std::string, std::string> practice_files() {
    std::map<std::string, std::string> out;
    for (auto& [name, bytes] : snapshot(data_))
      if (backup::is_practice_data(name) && !name.starts_with("snapshots") && name != kRefusedVersionFile &&
          name != kGoingBackJournal)
        out[name] = bytes;
    return out;
  }

  std::vector<backup::SnapshotInfo> set_asides() {
    std::vector<backup::SnapshotInfo> found;
    for (auto& s : backup::list_snapshots(data_))
      if (s.label == "set-aside-1.1.0") found.push_back(s);
    return found;
  }

  // Each case of a table starts from the same practice and installs.
  void fresh() {
    fs::remove_all(tmp_.path() / "data");
    fs::remove_all(tmp_.path() / "apps");
    SetUp();
  }

  std::string installed() { return read_text(install_.dir / "bin" / "merivane"); }

  GoBack way() {
    auto w = find_go_back(data_, "1.1.0", install_);
    EXPECT_TRUE(w) << (w ? "" : w.error().text);
    return w ? *w : GoBack{};
  }

  // Runs go_back in a child that the kill point named `step` ends.
  void go_back_killed_at(const std::string& step) {
    GoBack w = way();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("MERIVANE_TEST_KILL_AT", step.c_str(), 1);
      auto st = go_back(w, data_, "");
      ::_exit(st ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not killed at " << step;
  }

  TempDir tmp_;
  fs::path data_;
  InstallLocation install_;
  std::map<std::string, std::string> before_data_, newer_data_;
};

TEST_F(GoingBackTest, PutsTheOlderVersionAndItsDataBackAndSetsTheNewerDataAside) {
  GoBack w = way();
  EXPECT_EQ(w.from, "1.1.0");
  EXPECT_EQ(w.to, "1.0.0");
  auto st = go_back(w, data_, "");
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(installed(), "build 1.0.0");
  EXPECT_FALSE(fs::exists(kept_install_path(install_.dir))) << "the version gone back from stays behind";
  EXPECT_EQ(practice_files(), before_data_);
  EXPECT_EQ(read_text(data_ / "venv" / "bin" / "python"), "the environment");
  auto aside = set_asides();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0].dir / "practice.db"), "clients of 1.0, migrated by 1.1");
  EXPECT_EQ(read_text(aside[0].dir / "notes-1.1.txt"), "a note written in 1.1");
  EXPECT_EQ(refused_version(data_), "1.1.0");
  EXPECT_FALSE(fs::exists(data_ / kGoingBackJournal));
  // Going back once is all: the older version has no way back of its own.
  EXPECT_FALSE(find_go_back(data_, "1.0.0", install_));
}

TEST_F(GoingBackTest, ThereIsNoWayBackWithoutTheKeptInstallAndTheCopyFromBeforeTheUpdate) {
  struct Case {
    std::string name;
    std::function<void()> take_away;
  } cases[] = {
      {"no kept install", [&] { fs::remove_all(kept_install_path(install_.dir)); }},
      {"a kept install as new as this one",
       [&] { write_text(kept_install_path(install_.dir) / ".merivane-install", "application=merivane\nversion=1.1.0\n"); }},
      {"no copy from before this version first ran",
       [&] {
         for (auto& s : backup::list_snapshots(data_)) fs::remove_all(s.dir);
         ASSERT_TRUE(backup::take_snapshot(data_, "before-1.1.01"));  // another version's copy
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    c.take_away();
    auto w = find_go_back(data_, "1.1.0", install_);
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().text.starts_with("There is no earlier version") ||
                w.error().text.starts_with("Merivane cannot go back"))
        << w.error().text;
  }
}

TEST_F(GoingBackTest, AFailedSwapLeavesTheNewerVersionWithItsOwnData) {
  GoBack w = way();
  // The kept install loses its program after the way back was found.
  fs::remove(kept_install_path(install_.dir) / "bin" / "merivane");
  auto st = go_back(w, data_, "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("Version 1.0.0 could not be put back in place, so Merivane stays at version "
                                          "1.1.0 with your data as it was"))
      << st.error().text;
  EXPECT_EQ(installed(), "build 1.1.0");
  EXPECT_EQ(practice_files(), newer_data_);
  EXPECT_FALSE(refused_version(data_));
  EXPECT_FALSE(fs::exists(data_ / kGoingBackJournal));
  // Nothing was lost on the way: the 1.1 data went aside and came back, the
  // 1.0 data is still in its copy.
  EXPECT_TRUE(backup::newest_snapshot(data_, "before-1.1.0"));
}

TEST_F(GoingBackTest, AKillAtAnyStepLeavesTheOldOrTheNewStateWholeAfterTheNextStart) {
  struct Case {
    std::string step;
    std::string next_start;  // the version whose program starts next
  } cases[] = {
      {"going-back:data", "1.1.0"},
      {"put-back:journal-written", "1.1.0"},
      {"put-back:moved-aside", "1.1.0"},
      {"put-back:journal-forward", "1.1.0"},
      {"going-back:install", "1.1.0"},
      {"going-back:swapped", "1.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    fresh();
    go_back_killed_at(c.step);
    // The next start: the kept program, if the swap happened, else the newer.
    ASSERT_EQ(installed(), c.next_start == "1.0.0" ? "build 1.0.0" : "build 1.1.0");
    GoingBack next = finish_going_back(data_, c.next_start, install_);
    EXPECT_FALSE(fs::exists(data_ / kGoingBackJournal));
    if (installed() == "build 1.0.0") {
      // Gone back: the older version and its data, the newer data set aside.
      EXPECT_EQ(practice_files(), before_data_);
      ASSERT_EQ(set_asides().size(), 1u);
      EXPECT_EQ(read_text(set_asides()[0].dir / "notes-1.1.txt"), "a note written in 1.1");
      EXPECT_EQ(refused_version(data_), "1.1.0");
      EXPECT_EQ(next == GoingBack::Restart, c.next_start == "1.1.0") << "the older program starts in its place";
    } else {
      // Not gone back: the newer version with its own data, nothing lost.
      EXPECT_EQ(practice_files(), newer_data_);
      EXPECT_FALSE(refused_version(data_));
      EXPECT_EQ(next, GoingBack::Nothing);
    }
    EXPECT_TRUE(backup::newest_snapshot(data_, "before-1.1.0")) << "the copy from before the update stays";
  }
}

TEST_F(GoingBackTest, AJournalThatNamesAnythingButASnapshotIsSetAsideAndNothingMoves) {
  // What a planted or damaged record might name in place of a snapshot.
  struct Case {
    const char* what;
    std::function<void(Json&)> spoil;
  } cases[] = {
      {"an absolute set-aside", [&](Json& j) { j["set_aside"] = (tmp_.path() / "elsewhere").string(); }},
      {"a set-aside that climbs", [](Json& j) { j["set_aside"] = "../../elsewhere"; }},
      {"a snapshot that climbs", [](Json& j) { j["snapshot"] = "../elsewhere"; }},
      {"a set-aside before with a path", [](Json& j) { j["set_aside_before"] = {"x/../../elsewhere"}; }},
      {"no record at all", [](Json& j) { j = "not a journal"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    write_text(tmp_.path() / "elsewhere" / "practice.db", "someone else's data");
    Json j = {{"from", "1.1.0"}, {"to", "1.0.0"}, {"snapshot", way().snapshot.filename().string()},
              {"set_aside_before", Json::array()}, {"set_aside", "20250102T030405Z-set-aside-1.1.0"}, {"step", "install"}};
    c.spoil(j);
    write_text(data_ / kGoingBackJournal, j.dump());
    EXPECT_EQ(finish_going_back(data_, "1.1.0", install_), GoingBack::Nothing);
    EXPECT_EQ(practice_files(), newer_data_);
    EXPECT_EQ(installed(), "build 1.1.0");
    EXPECT_EQ(read_text(tmp_.path() / "elsewhere" / "practice.db"), "someone else's data");
    EXPECT_FALSE(fs::exists(data_ / kGoingBackJournal));
    EXPECT_TRUE(fs::exists(data_ / (std::string(kGoingBackJournal) + ".damaged"))) << "the record was not kept aside";
  }
}

}  // namespace
}  // namespace merivane::testing
