/*
 * Checks the rules for returning to an earlier installed version: which releases may be offered
 * afterwards, how the kept install states its version, where it lives, and what the user is asked.
 * The functions under test take plain strings or a filled struct, so the tests touch no real
 * install and can run in any order.
 */
#include "update/rollback.h"

#include <gtest/gtest.h>

#include "update/install.h"
#include "update/updater.h"

namespace merivane {
namespace {

TEST(GoingBack, AVersionGoneBackFromIsOfferedAgainOnlyOnceANewerOneAppears) {
  struct Case {
    const char* offered;
    const char* running;
    const char* refused;  // "" for none
    bool offered_to_user;
  } cases[] = {
      {"1.1.0", "1.0.0", "", true},
      {"1.1.0", "1.0.0", "1.1.0", false},    // the version gone back from
      {"v1.1.0", "1.0.0", "1.1.0", false},   // however the manifest writes it
      {"1.0.5", "1.0.0", "1.1.0", false},    // older than the refused one
      {"1.1.1", "1.0.0", "1.1.0", true},     // a newer one appeared
      {"1.1.0+build7", "1.0.0", "1.1.0", false},  // build metadata makes no newer version
      {"1.2.0-rc.1", "1.0.0", "1.1.0", true},
      {"1.1.0-rc.1", "1.0.0", "1.1.0", false},
      {"1.0.0", "1.0.0", "", false},         // never the running version
      {"0.9.0", "1.0.0", "", false},
      {"1.1.0", "1.0.0", "not a version", true},  // a damaged record refuses nothing
      {"garbage", "1.0.0", "", false},
      {"1.1.0", "garbage", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(worth_offering(c.offered, c.running, c.refused), c.offered_to_user)
        << c.offered << " running " << c.running << " refused \"" << c.refused << "\"";
}

// The application line must come first and name merivane, and exactly one version line must hold a
// valid version. Other lines may stand between them, and the last line feed is optional.
TEST(GoingBack, TheKeptInstallNamesItsVersionInItsMarker) {
  struct Case {
    const char* marker;
    const char* version;  // nullptr: none
  } cases[] = {
      {"application=merivane\nversion=1.0.0\n", "1.0.0"},
      {"application=merivane\nversion=1.0.0", "1.0.0"},
      {"application=merivane\nbuilt=today\nversion=2.3.4-rc.1\n", "2.3.4-rc.1"},
      {"application=merivane\n", nullptr},  // an install from before versions were written
      {"application=merivane\nversion=\n", nullptr},
      {"application=merivane\nversion=latest\n", nullptr},
      {"application=merivane\nversion=1.0.0\nversion=1.1.0\n", nullptr},  // ambiguous
      {"application=other\nversion=1.0.0\n", nullptr},
      {"version=1.0.0\napplication=merivane\n", nullptr},
      {"", nullptr},
  };
  // The marker text is printed on failure, since several cases expect the same empty result.
  for (const auto& c : cases) {
    auto v = install_marker_version(c.marker);
    if (c.version) {
      ASSERT_TRUE(v) << c.marker;
      EXPECT_EQ(*v, c.version);
    } else {
      EXPECT_FALSE(v) << c.marker;
    }
  }
}

// The folder name gets a leading dot and the ending ".previous". A trailing slash on the install
// path changes nothing, and capitals are kept.
TEST(GoingBack, TheKeptInstallLivesBesideTheInstallAndIsNoStagingFolder) {
  EXPECT_EQ(kept_install_path("/home/ann/.local/opt/merivane"), "/home/ann/.local/opt/.merivane.previous");
  EXPECT_EQ(kept_install_path("/home/ann/.local/opt/merivane/"), "/home/ann/.local/opt/.merivane.previous");
  EXPECT_EQ(kept_install_path("/opt/Merivane"), "/opt/.Merivane.previous");
  // The cleanup of interrupted updates must never take it for one.
  EXPECT_FALSE(is_staging_name(".merivane.previous", "merivane"));
  EXPECT_FALSE(is_temp_staging_name(".merivane.previous"));
}

TEST(GoingBack, TheQuestionSaysWhatHappensToTheDataAndTheVersions) {
  // The first version is the one being left and the second the one to return to; swapping them
  // would turn the question round.
  GoBack way{"1.1.0", "1.0.0", "/data/snapshots/20250101T000000Z-before-1.1.0", {"/opt/merivane", "bin/merivane"}};
  EXPECT_EQ(go_back_label("1.0.0"), "Go back to version 1.0.0…");
  Confirmation q = go_back_question(way);
  EXPECT_EQ(q.text, "Go back to version 1.0.0?");
  // Only these fragments are required, so the wording around them can change, but each promise to
  // the user has to stay in the text.
  for (const char* part : {"stop the practice server", "before version 1.1.0 first started", "restart as version 1.0.0",
                           "Nothing is deleted", "set-aside copy", "will not be offered again"})
    EXPECT_NE(q.detail.find(part), std::string::npos) << part;
  EXPECT_EQ(q.accept_label, "_Go Back to Version 1.0.0");
}

}  // namespace
}  // namespace merivane
