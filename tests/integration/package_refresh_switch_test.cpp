// A package refresh whose last step, putting the new environment where the
// server looks, fails: the record beside the environment must still say a
// refresh is due, so the next start (or "Try again") runs it again instead of
// starting the server on packages that were never put in place.
#include <gtest/gtest.h>

#include "setup/pipeline.h"
#include "support/app_fixture.h"

namespace merivane {
namespace {

using testing::AppFixture;

TEST(PackageRefreshSwitch, ASwitchThatFailsRecordsNothing) {
  AppFixture f;
  f.mark_setup_complete();
  testing::write_text(f.data_dir / "venv" / "previous", "1");
  const auto old_record = testing::read_text(environment_record(f.data_dir));
  testing::write_text(f.resource_dir / "requirements.txt", "# new\nwheel\n");
  ASSERT_TRUE(packages_outdated(f.data_dir, f.resource_dir));
  // The install succeeds, but what it built is gone by the time of the
  // switch (a full disk's clean-up, another program): the exchange fails.
  testing::write_script(f.uv_path, "#!/bin/sh\n"
                                   "if [ \"$1\" = venv ]; then mkdir -p \"$3/bin\" && cp '" +
                                       (f.control / "python").string() + "' \"$3/bin/python\"; fi\n"
                                   "if [ \"$1\" = pip ]; then rm -rf \"${4%/bin/python}\"; fi\n"
                                   "exit 0\n");

  OwnedThreads threads;
  Timings timings = testing::fast_timings();
  std::vector<Json> progress;
  auto st = refresh_packages(SetupRunner{threads, timings, [&](const Json& p) { progress.push_back(p); }},
                             AppPaths{f.data_dir, f.resource_dir, f.uv_path});

  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("Could not put the updated environment in place: ")) << st.error().text;
  EXPECT_EQ(testing::read_text(environment_record(f.data_dir)), old_record);
  EXPECT_TRUE(packages_outdated(f.data_dir, f.resource_dir));
  EXPECT_EQ(testing::read_text(f.data_dir / "venv" / "previous"), "1") << "the environment in use changed";
  ASSERT_FALSE(progress.empty());
  EXPECT_LT(progress.back()["percent"].get<int>(), 95) << "the page was told the refresh is done";
}

}  // namespace
}  // namespace merivane
