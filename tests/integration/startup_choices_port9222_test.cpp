// The Start-up choices through the headless shell, with a fake server that
// answers on the dashboard port: a start at login (--background) opens no
// window where a tray icon can bring one, and "Reopen my windows" off opens
// one window on the home page.
#include <gtest/gtest.h>

#include "app/app.h"
#include "base/preferences.h"
#include "dashboard/routes.h"
#include "support/app_fixture.h"

namespace merivane {
namespace {

using namespace std::chrono_literals;
using testing::AppFixture;

std::vector<std::string> dashboard_urls(const AppFixture& f) {
  std::vector<std::string> out;
  for (const auto& label : f.shell.window_labels())
    if (is_dashboard_label(label)) out.push_back(f.shell.window(label)->current_url);
  return out;
}

// Started and past the moment the server answered (its secret planted in
// the windows' cookie store, which comes just before the windows).
void start_until_the_server_answers(AppFixture& f, std::vector<std::string> args, TrayHost tray) {
  f.mark_setup_complete();
  f.shell.set_tray_host(tray);
  f.make_app(f.recording_timings(100), std::move(args));
  f.start();
  ASSERT_TRUE(f.shell.run_until([&] { return !f.shell.cookies().empty(); }, 20s));
  f.shell.run_until([] { return false; }, 300ms);
}

TEST(StartAtLogin, OpensNoWindowWhereATrayIconCanBringOne) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    TrayHost tray;
    bool window;
  } cases[] = {
      {"at login, with a tray", {"--background"}, TrayHost::Present, false},
      // Nothing would show that Merivane runs, or bring it back.
      {"at login, without a tray", {"--background"}, TrayHost::Absent, true},
      {"by hand", {}, TrayHost::Present, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture f;
    ::testing::internal::CaptureStderr();
    start_until_the_server_answers(f, c.args, c.tray);
    EXPECT_EQ(f.shell.has_window("main"), c.window);
    EXPECT_FALSE(f.shell.window_is_visible(kSetupLabel));
    if (!c.window) {
      // A login's second start changes nothing; the tray's Open brings the dashboard.
      f.shell.deliver_second_instance({"--background"});
      f.shell.run_until([] { return false; }, 500ms);
      EXPECT_FALSE(f.shell.has_window("main"));
      f.shell.click_tray_menu("open");
      EXPECT_TRUE(f.shell.run_until([&] { return f.shell.has_window("main"); }, 10s));
    }
    f.quit();
    ::testing::internal::GetCapturedStderr();
  }
}

TEST(ReopenWindows, OffOpensOneWindowOnTheHomePage) {
  const std::string home = std::string(kDashboardBase) + std::string(kDefaultRoute);
  struct Case {
    const char* name;
    const char* preferences;  // nothing: no file
    std::vector<std::string> urls;
  } cases[] = {
      {"no preferences file", nullptr,
       {std::string(kDashboardBase) + "/clients", std::string(kDashboardBase) + "/invoices"}},
      {"on", R"({"startup": {"reopen_windows": true}})",
       {std::string(kDashboardBase) + "/clients", std::string(kDashboardBase) + "/invoices"}},
      {"off", R"({"startup": {"reopen_windows": false}})", {home}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture f;
    testing::write_text(f.data_dir / "last_route", R"({"focused":1,"routes":["/clients","/invoices"]})");
    if (c.preferences) testing::write_text(f.data_dir / kPreferencesFile, c.preferences);
    ::testing::internal::CaptureStderr();
    start_until_the_server_answers(f, {}, TrayHost::Present);
    ASSERT_TRUE(f.shell.run_until([&] { return dashboard_urls(f).size() >= c.urls.size(); }, 10s));
    f.shell.run_until([] { return false; }, 300ms);
    EXPECT_EQ(dashboard_urls(f), c.urls);
    f.quit();
    ::testing::internal::GetCapturedStderr();
  }
}

}  // namespace
}  // namespace merivane
