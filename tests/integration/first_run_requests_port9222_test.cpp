// A first run between its pipeline and the practice form's save: the data
// directory is there from the start, but no practice is in it yet. Every
// way of asking for the dashboards or the practice's data leads back to the
// setup window, and nothing starts a server on the half-made practice.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "backup/backup_flow.h"
#include "support/app_fixture.h"

namespace merivane {
namespace {

using namespace std::chrono_literals;
using testing::AppFixture;
namespace fs = std::filesystem;

TEST(FirstRunRequests, EachLeadsBackToTheSetupWindowAndStartsNoServer) {
  struct Case {
    const char* what;
    std::function<void(AppFixture&)> ask;
    // What the setup page hears besides; empty: nothing.
    const char* event;
  };
  const std::vector<Case> cases = {
      {"the wizard's last step", [](AppFixture& f) { (void)f.shell.call("setup", "launch_dashboards", Json::object()); },
       nullptr},
      {"the tray's Open", [](AppFixture& f) { f.shell.click_tray_menu("open"); }, nullptr},
      {"a second launch asking for a new window", [](AppFixture& f) { f.shell.deliver_second_instance({"--new-window"}); },
       nullptr},
      {"a second launch asking for a new tab", [](AppFixture& f) { f.shell.deliver_second_instance({"--new-tab"}); },
       nullptr},
      {"a sign-up link", [](AppFixture& f) { f.shell.deliver_urls({"merivane://token/code-9"}); }, "deep-link-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppFixture f;
    f.make_app(testing::fast_timings());
    f.run_first_launch();
    ASSERT_FALSE(fs::exists(f.data_dir / "setup_complete"));
    f.shell.hide_window("setup");
    c.ask(f);
    // A server start or a port check would post its work; give it the time.
    std::this_thread::sleep_for(300ms);
    f.shell.pump();
    EXPECT_TRUE(f.shell.window_is_visible("setup"));
    EXPECT_FALSE(f.shell.has_window("main"));
    EXPECT_TRUE(f.server_pids().empty());
    if (c.event) EXPECT_EQ(f.shell.events_named(c.event).size(), 1u);
  }
}

TEST(FirstRunRequests, ABackupBeforeThePracticeExistsSaysSoAndAsksForNoFolder) {
  AppFixture f;
  f.make_app(testing::fast_timings());
  f.run_first_launch();
  backup::back_up_practice_data(f.app->backup_services());
  f.shell.pump();
  EXPECT_TRUE(f.shell.path_choices_asked().empty());
  auto said = f.shell.notifications();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].text, "There is no practice data to back up yet: finish setting up Merivane first.");
  EXPECT_FALSE(f.app->data_hold().busy());
}

}  // namespace
}  // namespace merivane
