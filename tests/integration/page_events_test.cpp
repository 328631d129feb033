// Events to pages that cannot hear them yet, through the headless shell,
// whose pages, like a web view's, lose what reaches them before they listen:
// what waits is delivered once, in order, when the page says it is ready.
#include <gtest/gtest.h>

#include <thread>

#include "support/headless_shell.h"
#include "platform/permissions.h"
#include "base/bundle_config.h"
#include "support/app_fixture.h"

namespace merivane {
namespace {

using testing::AppFixture;

std::vector<std::string> heard(const HeadlessShell& shell, const std::string& label) {
  std::vector<std::string> out;
  for (const auto& e : shell.events())
    if (e.label == label) out.push_back(e.event + "=" + e.payload.dump());
  return out;
}

WindowOptions app_window(const std::string& label) {
  WindowOptions w;
  w.label = label;
  w.app_page = "index.html";
  return w;
}

class PageEvents : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(shell.create_window(app_window("setup"))); }
  HeadlessShell shell{app_identity()};
};

TEST_F(PageEvents, EventsBeforeReadyWaitAndArriveOnceInOrder) {
  shell.emit("a", 1);
  std::thread([&] { shell.emit("b", 2); }).join();  // any thread
  EXPECT_TRUE(heard(shell, "setup").empty());
  EXPECT_TRUE(shell.lost_events().empty());

  ASSERT_TRUE(shell.page_signals_ready("setup"));
  shell.emit("c", 3);
  EXPECT_EQ(heard(shell, "setup"), (std::vector<std::string>{"a=1", "b=2", "c=3"}));
  // A second ready call delivers nothing twice.
  ASSERT_TRUE(shell.page_signals_ready("setup"));
  EXPECT_EQ(heard(shell, "setup").size(), 3u);
  EXPECT_TRUE(shell.lost_events().empty());
}

// A hidden window declared to load when needed has no page until it is
// shown or sent something; then it loads, and what was sent waits for it.
TEST_F(PageEvents, AWindowThatLoadsWhenNeededLoadsOnItsFirstEventOrWhenShown) {
  EXPECT_TRUE(shell.window("setup")->load_started);  // an ordinary window loads at once
  // Labels with the bridge's grant: "main" is woken by an event, "main-1" by
  // being shown, "main-2" is shown at once.
  const std::string by_event = "main", by_show = "main-1", shown_at_once = "main-2";
  for (const auto& label : {by_event, by_show, shown_at_once}) {
    WindowOptions w = app_window(label);
    w.load_when_needed = true;
    w.visible = label == shown_at_once ? Visible::Yes : Visible::No;
    ASSERT_TRUE(shell.create_window(w));
  }
  EXPECT_FALSE(shell.window(by_event)->load_started);
  EXPECT_FALSE(shell.window(by_show)->load_started);
  EXPECT_TRUE(shell.window(shown_at_once)->load_started);

  // An event sent to the page wakes it, from any thread; the
  // load itself runs on the main thread.
  std::thread([&] { shell.emit_to(by_event, "token", "abc"); }).join();
  shell.pump();
  EXPECT_TRUE(shell.window(by_event)->load_started);
  EXPECT_FALSE(shell.window(by_show)->load_started);
  ASSERT_TRUE(shell.page_signals_ready(by_event));
  EXPECT_EQ(heard(shell, by_event), std::vector<std::string>{"token=\"abc\""});

  ASSERT_TRUE(shell.show_window(by_show));
  EXPECT_TRUE(shell.window(by_show)->load_started);
  EXPECT_TRUE(shell.lost_events().empty());
}

TEST_F(PageEvents, AReloadGetsWhatWaitedForItOnce) {
  const std::string page = app_page_url("index.html");
  // Emitted while the first load runs, then the page reloads before it was
  // ever ready: the new page gets it.
  shell.emit("early", 0);
  ASSERT_TRUE(shell.page_loaded("setup", page));
  ASSERT_TRUE(shell.page_signals_ready("setup"));
  EXPECT_EQ(heard(shell, "setup"), std::vector<std::string>{"early=0"});

  // Emitted while a reload runs: held for the new page, not thrown at the old.
  ASSERT_TRUE(shell.page_loaded("setup", page));
  shell.emit("during", 1);
  EXPECT_EQ(heard(shell, "setup").size(), 1u);
  ASSERT_TRUE(shell.page_signals_ready("setup"));
  EXPECT_EQ(heard(shell, "setup"), (std::vector<std::string>{"early=0", "during=1"}));

  // A later reload replays nothing.
  ASSERT_TRUE(shell.page_loaded("setup", page));
  ASSERT_TRUE(shell.page_signals_ready("setup"));
  EXPECT_EQ(heard(shell, "setup").size(), 2u);
  EXPECT_TRUE(shell.lost_events().empty());
}

TEST_F(PageEvents, AWindowClosedBeforeItWasReadyTakesItsEventsAlong) {
  shell.emit("never-heard", 1);
  ASSERT_TRUE(shell.close_window("setup"));
  // A new window under the same label starts with nothing waiting.
  ASSERT_TRUE(shell.create_window(app_window("setup")));
  ASSERT_TRUE(shell.page_signals_ready("setup"));
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(shell.lost_events().empty());
  shell.emit("after", 2);
  EXPECT_EQ(heard(shell, "setup"), std::vector<std::string>{"after=2"});
}

TEST_F(PageEvents, OnlyTheApplicationsOwnPagesAndTheNamedWindowHear) {
  WindowOptions other;
  other.label = "main";
  other.url = "http://127.0.0.1:9222/";
  ASSERT_TRUE(shell.create_window(other));
  ASSERT_TRUE(shell.create_window(app_window("main-1")));
  // A page of another origin cannot say it is ready, and never gets events.
  EXPECT_FALSE(shell.call("main", std::string(kFacilityReady), Json::object(), PageOrigin::Other));
  ASSERT_TRUE(shell.page_signals_ready("setup"));
  ASSERT_TRUE(shell.page_signals_ready("main-1"));

  shell.emit("all", 1);
  shell.emit_to("main-1", "one", 2);
  shell.emit_to("no-such-window", "none", 3);
  EXPECT_EQ(heard(shell, "setup"), std::vector<std::string>{"all=1"});
  EXPECT_EQ(heard(shell, "main-1"), (std::vector<std::string>{"all=1", "one=2"}));
  EXPECT_TRUE(heard(shell, "main").empty());
  // A page that leaves the application's pages drops what waited for it.
  ASSERT_TRUE(shell.page_loaded("main-1", app_page_url("index.html")));
  shell.emit_to("main-1", "stale", 4);
  ASSERT_TRUE(shell.page_loaded("main-1", "https://example.org/"));
  ASSERT_TRUE(shell.page_loaded("main-1", app_page_url("index.html")));
  ASSERT_TRUE(shell.page_signals_ready("main-1"));
  EXPECT_EQ(heard(shell, "main-1").size(), 2u);
}

// The cold start: a link handed over at launch is handled in the setup hook,
// while the setup page is still loading.
TEST(ColdStartLink, TheSetupPageGetsTheLaunchTokenOnceItListens) {
  AppFixture f;
  f.make_app(testing::fast_timings(), {"merivane://token?value=code-at-launch"});
  ASSERT_TRUE(f.shell.start());
  EXPECT_TRUE(f.shell.window_is_visible("setup"));
  EXPECT_TRUE(f.shell.events_named("deep-link-token").empty());
  ASSERT_TRUE(f.shell.page_signals_ready("setup"));
  EXPECT_EQ(f.events_text("deep-link-token"), std::vector<std::string>{"code-at-launch"});
  EXPECT_TRUE(f.shell.lost_events().empty());
  ASSERT_TRUE(f.shell.call("setup", "ui_ready", Json::object()));
  ASSERT_TRUE(f.wait_worker(std::chrono::seconds(60)));
}

TEST(Restart, RunsTheProgramAloneAfterALaunchWithALinkAndAnAction) {
  AppFixture f;
  f.mark_setup_complete();
  f.set_mode("server_mode", "hang");
  f.make_app(testing::fast_timings(), {"--new-window", "merivane://token?value=code-at-launch"});
  f.start();
  f.shell.click_tray_menu("restart");
  EXPECT_EQ(f.shell.restart_count(), 1);
  EXPECT_TRUE(f.shell.restart_arguments().empty());
  // The exit ran first: this process's windows and loop are done, so the new
  // one starts from nothing.
  EXPECT_EQ(f.shell.exit_code(), 0);
  EXPECT_TRUE(f.shell.window_labels().empty());
  f.quit();
}

}  // namespace
}  // namespace merivane
