// What a start is, decided once before any window: first from the facts
// alone, then from the files an earlier run left in a data directory.
#include <gtest/gtest.h>

#include <ctime>

#include "app/start_plan.h"
#include "backup/at_start.h"
#include "base/bundle_config.h"
#include "setup/pipeline.h"
#include "support/test_support.h"

namespace merivane::testing {
namespace {

const char* kind_name(StartKind kind) {
  switch (kind) {
    case StartKind::FirstRun: return "first run";
    case StartKind::PackageRefresh: return "package refresh";
    case StartKind::Normal: return "normal start";
  }
  return "?";
}

TEST(StartPlan, TheFactsDecideTheKindAndWhetherTheServerGoesFirst) {
  struct Case {
    const char* what;
    StartFacts facts;
    StartKind kind;
    bool server_first;
  };
  const std::vector<Case> cases = {
      {"nothing yet", {false, false, false}, StartKind::FirstRun, false},
      // The pipeline built the environment but the form was never saved.
      {"a first run stopped after its environment was built", {false, true, false}, StartKind::FirstRun, false},
      {"a first run stopped with a snapshot owed", {false, true, true}, StartKind::FirstRun, false},
      {"set up, other packages bundled", {true, false, false}, StartKind::PackageRefresh, false},
      {"set up, other packages bundled and a snapshot owed", {true, false, true}, StartKind::PackageRefresh, false},
      {"set up, packages as bundled", {true, true, false}, StartKind::Normal, true},
      // The snapshot is taken before any server reads the data.
      {"set up, packages as bundled, a snapshot owed", {true, true, true}, StartKind::Normal, false},
  };
  const AppPaths paths{"/data dir", "/resources", "/bin/uv"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartPlan plan = decide_start(paths, c.facts);
    EXPECT_STREQ(kind_name(plan.kind), kind_name(c.kind));
    EXPECT_EQ(plan.server_first, c.server_first);
    // The paths are handed on as they were resolved.
    EXPECT_EQ(plan.paths.data_dir, paths.data_dir);
    EXPECT_EQ(plan.paths.resource_dir, paths.resource_dir);
    EXPECT_EQ(plan.paths.uv_path, paths.uv_path);
  }
}

// A data directory and a bundle over real files.
struct Install {
  Install() {
    write_text(paths.resource_dir / "requirements.txt", "fastapi==1.0\n");
    fs::create_directories(paths.data_dir);
  }
  // What the first-run pipeline leaves before the practice form is saved.
  void environment_built() {
    write_text(paths.data_dir / "venv" / "bin" / "python", "#!/bin/sh\n");
    write_text(environment_record(paths.data_dir), *environment_source(paths.resource_dir));
    write_text(paths.data_dir / "config.yaml", "practitioner:\n  name: \"\"\n");
  }
  void form_saved() { write_text(paths.data_dir / "setup_complete", "1"); }
  // The snapshots a start of this version owes today, taken.
  void snapshots_taken() { (void)backup::take_start_snapshots(paths.data_dir, app_version(), std::time(nullptr)); }

  TempDir tmp;
  AppPaths paths{tmp / "data dir", tmp / "resources", tmp / "bin" / "uv"};
};

TEST(StartPlan, WhatAnEarlierRunLeftOnDiskIsReadAsTheStartItIs) {
  struct Case {
    const char* what;
    void (*arrange)(Install&);
    StartKind kind;
    bool server_first;
  };
  const std::vector<Case> cases = {
      {"an empty data directory", [](Install&) {}, StartKind::FirstRun, false},
      {"a first run stopped before the form was saved",
       [](Install& i) {
         i.environment_built();
         write_text(i.paths.data_dir / ".env", "ANTHROPIC_API_KEY=\n");
       },
       StartKind::FirstRun, false},
      {"set up, as the bundle asks",
       [](Install& i) {
         i.environment_built();
         i.form_saved();
         i.snapshots_taken();
       },
       StartKind::Normal, true},
      {"set up, this version's first start owes a snapshot",
       [](Install& i) {
         i.environment_built();
         i.form_saved();
       },
       StartKind::Normal, false},
      {"set up, the bundle's requirements changed",
       [](Install& i) {
         i.environment_built();
         i.form_saved();
         i.snapshots_taken();
         write_text(i.paths.resource_dir / "requirements.txt", "fastapi==2.0\n");
       },
       StartKind::PackageRefresh, false},
      {"set up, the environment's record is gone",
       [](Install& i) {
         i.environment_built();
         i.form_saved();
         i.snapshots_taken();
         fs::remove(environment_record(i.paths.data_dir));
       },
       StartKind::PackageRefresh, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Install in;
    c.arrange(in);
    StartPlan plan = plan_start(in.paths);
    EXPECT_STREQ(kind_name(plan.kind), kind_name(c.kind));
    EXPECT_EQ(plan.server_first, c.server_first);
    EXPECT_EQ(plan.paths.data_dir, in.paths.data_dir);
  }
}

// A restore killed between moving the current data aside and putting the
// backup's in its place left no setup_complete where the data belongs: the
// put-back is finished before the start is decided, so the restored
// practice starts as set up instead of offering a new first run.
TEST(StartPlan, AnInterruptedPutBackIsFinishedBeforeTheStartIsDecided) {
  Install in;
  in.environment_built();
  in.snapshots_taken();
  fs::path snaps = in.paths.data_dir / "snapshots";
  const std::string name = "20250102T030405Z-set-aside-0.1.0";
  write_text(snaps / (".partial-" + name) / "setup_complete", "1");
  write_text(snaps / (".incoming-" + name) / "setup_complete", "1");
  write_text(snaps / (".incoming-" + name) / "practice.db", "clients restored");
  write_text(snaps / ".put-back-journal",
             "state=putting-back\nincoming=.incoming-" + name + "\naside=.partial-" + name + "\nfinal=" + name + "\n");
  ::testing::internal::CaptureStderr();
  StartPlan plan = plan_start(in.paths);
  ::testing::internal::GetCapturedStderr();
  EXPECT_STREQ(kind_name(plan.kind), kind_name(StartKind::Normal));
  EXPECT_EQ(read_text(in.paths.data_dir / "practice.db"), "clients restored");
}

}  // namespace
}  // namespace merivane::testing
