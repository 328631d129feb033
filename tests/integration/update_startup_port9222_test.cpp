// Start-up wiring of the update check. The dashboard server stand-in never
// listens, but the supervisor probes the dashboard port, so this file holds
// the port's lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/app_fixture.h"
#include "support/update_support.h"
#include "update/flow.h"

namespace merivane::testing {
namespace {

// Start-up wiring: a normal launch runs the check after the update delay
// (this build has no endpoint, so it reports that); a first-run launch never
// does.
TEST(UpdateFlowStartup, NormalLaunchChecksAndFirstRunDoesNot) {
  if (updater_configured(updater_config_from_build())) GTEST_SKIP() << "this build has an update endpoint";
  // The check clears this user's leftover update folders from the temporary
  // directory, and would log that of other runs' folders.
  TempDir temp;
  ScopedEnv temp_env("TMPDIR", temp.path().string());
  {
    AppFixture fx;
    fx.set_mode("server_mode", "hang");  // never binds the dashboard port
    fx.mark_setup_complete();
    Timings t = fx.recording_timings();
    t.server_deadline = std::chrono::milliseconds(400);  // it never listens: only the give-up is waited for
    fx.make_app(t);
    fx.start();
    const std::string line = "Updates are not configured for this build";
    bool logged = fx.shell.run_until(
        [&] {
          auto m = log_messages(fx.data_dir);
          return std::find(m.begin(), m.end(), line) != m.end();
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(logged) << ::testing::PrintToString(log_messages(fx.data_dir));
    // The supervisor finishes before the App goes away: it gives up on the
    // silent server, or, when some other program answers on the dashboard
    // port, restores the dashboard windows.
    EXPECT_TRUE(fx.shell.run_until(
        [&] {
          if (!fx.shell.events_named("server-error").empty()) return true;
          for (const auto& m : log_messages(fx.data_dir))
            if (m.starts_with("Window restore")) return true;
          return false;
        },
        std::chrono::seconds(30)));
    auto messages = log_messages(fx.data_dir);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), line), 1);
    // Besides, the first start of this version has copied the practice data.
    for (const auto& m : messages)
      EXPECT_TRUE(m == line || m.starts_with("Window restore") || m.starts_with("took the snapshot ")) << m;
    auto sleeps = fx.sleeps();
    EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), fx.app->timings().update_delay), sleeps.end());
  }
  {
    AppFixture fx;
    fx.make_app(fx.recording_timings());
    fx.run_first_launch();
    // Give a stray update thread ample time to pass its (shortened) delay.
    fx.shell.run_until([] { return false; }, std::chrono::milliseconds(1500));
    for (const auto& m : log_messages(fx.data_dir)) EXPECT_EQ(m.find("update"), std::string::npos) << m;
    auto sleeps = fx.sleeps();
    EXPECT_EQ(std::find(sleeps.begin(), sleeps.end(), fx.app->timings().update_delay), sleeps.end());
  }
}

}  // namespace
}  // namespace merivane::testing
