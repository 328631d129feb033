// The server after it answered, and a server slow to answer, through the
// headless shell with the fake interpreter serving on the dashboard port:
//  - a server that ends without the application asking is reported once,
//    on every tab, and not started again by itself; the application's own
//    stops and restarts are not reported;
//  - the stand-in's "Try again" brings every tab back on its route;
//  - no server starts while the practice data is held (going back);
//  - a dashboard load that fails at the network gets the stand-in;
//  - a slow server gets a window at once (as soon as the loop runs, with the
//    product's own wait) that becomes the dashboard, or shows why the server
//    did not start.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include "dashboard/dashboard.h"
#include "base/data_hold.h"
#include "platform/net.h"
#include "base/bundle_config.h"
#include "support/app_fixture.h"

namespace merivane {
namespace {

using namespace std::chrono_literals;
using testing::AppFixture;

const std::string kWorkshop = "http://127.0.0.1:9222/workshop";
const std::string kClients = "http://127.0.0.1:9222/clients";
const std::string kTryAgain = "http://127.0.0.1:9222/.merivane-shell/try-again";
const std::string kShowLogs = "http://127.0.0.1:9222/.merivane-shell/show-logs";
const std::string kTwoTabs = R"({"focused":1,"routes":["/workshop","/clients"]})";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string in_place(AppFixture& f, const std::string& label) {
  auto w = f.shell.window(label);
  return w ? w->in_place_html : std::string();
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A normal start with two saved tabs; returns once both are open.
void start_with_two_tabs(AppFixture& f, Timings t) {
  f.mark_setup_complete();
  testing::write_text(f.data_dir / "last_route", kTwoTabs);
  f.make_app(std::move(t));
  f.start();
}

void wait_for_two_tabs(AppFixture& f) {
  ASSERT_TRUE(f.shell.run_until([&] { return f.shell.has_window("main") && f.shell.has_window("main-1"); }, 20s));
  ASSERT_TRUE(f.shell.run_until([] { return server_answers(); }, 20s));
}

// The product's timings with a deadline the slow server is sure to meet on
// a busy machine.
Timings patient(AppFixture& f) {
  Timings t = f.recording_timings(100);
  t.server_deadline = 30s;
  t.opening_window_after = 1s;
  return t;
}

// Lets the watcher look a few times, with the loop running.
void let_watch(AppFixture& f) {
  f.shell.run_until([] { return false; }, 1200ms);
}

TEST(ServerWatch, AServerThatEndsByItselfIsReportedOnceOnEveryTabAndNotRestarted) {
  AppFixture f;
  ::testing::internal::CaptureStderr();
  start_with_two_tabs(f, patient(f));
  wait_for_two_tabs(f);
  // A server that answers within the second gets no window of its own.
  EXPECT_EQ(f.shell.window("main")->in_place_shown, 0);
  EXPECT_EQ(f.shell.window("main-1")->in_place_shown, 0);
  ASSERT_EQ(f.server_pids().size(), 1u);
  std::string routes_before = testing::read_text(f.data_dir / "last_route");

  ASSERT_EQ(::kill(f.server_pids()[0], SIGKILL), 0);  // as a crash or the OOM killer would
  ASSERT_TRUE(f.shell.run_until([&] {
    return contains(in_place(f, "main"), "The practice server stopped") &&
           contains(in_place(f, "main-1"), "The practice server stopped");
  }));
  let_watch(f);
  std::string err = ::testing::internal::GetCapturedStderr();

  for (const auto& [label, url] : {std::pair{"main", kWorkshop}, std::pair{"main-1", kClients}}) {
    auto w = f.shell.window(label);
    EXPECT_EQ(w->in_place_shown, 1) << label;
    EXPECT_EQ(w->current_url, url) << "the tab keeps its route as its address";
    EXPECT_TRUE(contains(w->in_place_html, "href=\"" + kTryAgain + "\"")) << w->in_place_html;
    EXPECT_TRUE(contains(w->in_place_html, "href=\"" + kShowLogs + "\""));
    EXPECT_FALSE(contains(w->in_place_html, "{{"));
  }
  EXPECT_EQ(count_of(err, "[shell] The practice server stopped unexpectedly (signal: 9"), 1u) << err;
  EXPECT_EQ(count_of(testing::read_text(f.data_dir / "updater.log"), "The practice server stopped unexpectedly"), 1u);
  EXPECT_EQ(f.server_pids().size(), 1u) << "no automatic restart";
  EXPECT_FALSE(server_answers());
  EXPECT_EQ(testing::read_text(f.data_dir / "last_route"), routes_before);
  EXPECT_TRUE(f.shell.events_named("server-error").empty());
}

TEST(ServerWatch, TheApplicationsOwnRestartsAndStopsAreNotReported) {
  AppFixture f;
  ::testing::internal::CaptureStderr();
  start_with_two_tabs(f, patient(f));
  wait_for_two_tabs(f);

  // The access-code path restarts the server; the old one's end is asked for.
  f.app->dashboard().restart_server();
  ASSERT_TRUE(f.shell.run_until([&] { return f.server_pids().size() == 2 && server_answers(); }, 20s));
  let_watch(f);
  // The tab waited on the reconnecting page and is back on its own: no
  // word of a stop.
  ASSERT_TRUE(f.shell.run_until([&] { return in_place(f, "main").empty(); }, 20s));
  EXPECT_EQ(f.shell.window("main")->in_place_shown, 1);
  // Then the new one is the one watched: its end by itself is reported.
  ASSERT_EQ(::kill(f.server_pids()[1], SIGKILL), 0);
  ASSERT_TRUE(f.shell.run_until([&] { return contains(in_place(f, "main"), "The practice server stopped"); }));

  // Starting it again by hand, then quitting: the quit's stop says nothing.
  f.shell.reopen();
  ASSERT_TRUE(f.shell.run_until([&] { return f.server_pids().size() == 3 && server_answers(); }, 20s));
  f.quit();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(err, "[shell] The practice server stopped unexpectedly"), 1u) << err;
}

TEST(ServerWatch, TryAgainOnTheStandInBringsEveryTabBackOnItsRoute) {
  AppFixture f;
  ::testing::internal::CaptureStderr();
  start_with_two_tabs(f, patient(f));
  wait_for_two_tabs(f);
  std::string routes_before = testing::read_text(f.data_dir / "last_route");

  // A dashboard page that names the stand-in's addresses reaches nothing,
  // and nothing goes to the server either.
  EXPECT_FALSE(f.shell.navigate("main", kTryAgain));
  f.shell.request_new_window("main", kTryAgain);
  let_watch(f);
  EXPECT_EQ(f.server_pids().size(), 1u);
  EXPECT_EQ(f.shell.window_labels().size(), 3u);  // setup and the two tabs

  ASSERT_EQ(::kill(f.server_pids()[0], SIGKILL), 0);
  ASSERT_TRUE(f.shell.run_until([&] { return f.shell.window("main-1")->in_place_shown == 1; }));
  // Only a person's click counts.
  EXPECT_FALSE(f.shell.navigate("main-1", kTryAgain, NavigationCause::Other));
  let_watch(f);
  EXPECT_EQ(f.server_pids().size(), 1u);

  f.set_mode("server_delay", "1");
  size_t cookies_before = f.shell.cookies().size();
  EXPECT_FALSE(f.shell.navigate("main-1", kTryAgain));  // refused: the tab stays where it is
  // While the server starts, every tab says it is opening.
  ASSERT_TRUE(f.shell.run_until([&] {
    return contains(in_place(f, "main"), "Opening your practice") &&
           contains(in_place(f, "main-1"), "Opening your practice");
  }));
  ASSERT_TRUE(f.shell.run_until([&] {
    return f.shell.window("main")->address_loads == 1 && f.shell.window("main-1")->address_loads == 1;
  }, 20s));
  for (const auto& [label, url] : {std::pair{"main", kWorkshop}, std::pair{"main-1", kClients}}) {
    auto w = f.shell.window(label);
    EXPECT_EQ(w->current_url, url) << label;
    EXPECT_TRUE(w->in_place_html.empty());
    // The new server's pass was planted before the page was asked for.
    EXPECT_GT(w->cookies_at_last_load, cookies_before) << label;
  }
  EXPECT_EQ(f.server_pids().size(), 2u);
  EXPECT_EQ(f.shell.window_labels().size(), 3u);
  EXPECT_EQ(testing::read_text(f.data_dir / "last_route"), routes_before);
  ::testing::internal::GetCapturedStderr();
}

TEST(ServerWatch, NoServerStartsOnThePracticeDataWhileItIsHeld) {
  AppFixture f;
  ::testing::internal::CaptureStderr();
  start_with_two_tabs(f, patient(f));
  wait_for_two_tabs(f);

  // Going back holds the data while it moves: a restart asked for meanwhile
  // (a new key, "Try again") stops the server and starts none.
  auto turn = f.app->data_hold().take_turn();
  ASSERT_TRUE(turn);
  turn->hold_data();
  EXPECT_FALSE(f.app->data_hold().take_turn()) << "one holder at a time";
  f.app->dashboard().restart_server();
  let_watch(f);
  EXPECT_EQ(f.server_pids().size(), 1u) << "a server was started on held data";
  EXPECT_FALSE(server_answers());

  // Whole again: the holder's own start goes ahead.
  turn->release_data();
  f.app->dashboard().restart_server();
  ASSERT_TRUE(f.shell.run_until([&] { return f.server_pids().size() == 2 && server_answers(); }, 20s));
  f.quit();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(err, "The practice server was not started: its data is being changed"), 1u) << err;
  EXPECT_EQ(count_of(err, "stopped unexpectedly"), 0u) << err;
}

TEST(ServerWatch, AFailedDashboardLoadGetsTheStandInUnderItsOwnAddress) {
  AppFixture f;
  ::testing::internal::CaptureStderr();
  start_with_two_tabs(f, patient(f));
  wait_for_two_tabs(f);

  EXPECT_TRUE(f.shell.load_fails("main-1", kClients + "?week=3"));
  auto w = f.shell.window("main-1");
  EXPECT_TRUE(contains(w->in_place_html, "isn’t answering")) << w->in_place_html;
  EXPECT_EQ(w->current_url, kClients + "?week=3");
  // Not for other windows, nor for other addresses: the toolkit's page.
  EXPECT_FALSE(f.shell.load_fails("setup", kClients));
  EXPECT_FALSE(f.shell.load_fails("main", "https://example.com/"));
  EXPECT_FALSE(f.shell.load_fails("main", kTryAgain));
  EXPECT_EQ(f.shell.window("main")->in_place_shown, 0);

  // The stand-in's logs link opens the logs with the desktop's viewer, as
  // the tray's item does; from a tab without a stand-in it opens nothing.
  testing::write_text(f.data_dir / "server.log", "out\n");
  EXPECT_FALSE(f.shell.navigate("main", kShowLogs));
  f.shell.pump();
  EXPECT_TRUE(f.shell.opened_externally().empty());
  EXPECT_FALSE(f.shell.navigate("main-1", kShowLogs));
  f.shell.pump();
  auto opened = f.shell.opened_externally();
  EXPECT_NE(std::find(opened.begin(), opened.end(), "file:" + (f.data_dir / "server.log").string()), opened.end())
      << ::testing::PrintToString(opened);
  ::testing::internal::GetCapturedStderr();
}

TEST(OpeningWindow, ASlowServerGetsAWindowAtOnceThatBecomesTheDashboard) {
  AppFixture f;
  f.set_mode("server_delay", "2.5");
  ::testing::internal::CaptureStderr();
  start_with_two_tabs(f, patient(f));

  ASSERT_TRUE(f.shell.run_until([&] { return f.shell.has_window("main"); }, 20s));
  EXPECT_FALSE(server_answers()) << "the window came only once the server answered";
  auto w = f.shell.window("main");
  EXPECT_TRUE(contains(w->in_place_html, "Opening your practice…"));
  EXPECT_TRUE(contains(w->in_place_html, "role=\"progressbar\""));
  EXPECT_EQ(w->current_url, kWorkshop);
  EXPECT_TRUE(w->visible);
  f.shell.user_focus("main");  // as the window manager reports it
  EXPECT_EQ(testing::read_text(f.data_dir / "last_route"), kTwoTabs) << "the saved routes stay until it is the dashboard";

  ASSERT_TRUE(f.shell.run_until([&] { return f.shell.has_window("main-1"); }, 20s));
  ASSERT_TRUE(f.shell.run_until([&] { return f.shell.window_is_focused("main-1"); }, 10s));
  w = f.shell.window("main");
  EXPECT_EQ(w->address_loads, 1);
  EXPECT_EQ(w->current_url, kWorkshop);
  EXPECT_TRUE(w->in_place_html.empty());
  EXPECT_EQ(w->cookies_at_last_load, f.shell.cookies().size());
  EXPECT_GE(w->cookies_at_last_load, 1u);
  EXPECT_EQ(f.shell.window("main-1")->current_url, kClients);
  EXPECT_EQ(f.shell.window_labels().size(), 3u);
  ASSERT_TRUE(f.shell.run_until(
      [&] { return contains(testing::read_text(f.data_dir / "updater.log"), "Window restore: 2/2 windows created"); }));
  EXPECT_EQ(testing::read_text(f.data_dir / "last_route"), kTwoTabs);
  ::testing::internal::GetCapturedStderr();
}

// The product's own wait on a clock that never moves: only a window that
// waits for nothing comes. It shows the opening page while the server has
// not answered, then that tab's own page in the same window.
TEST(OpeningWindow, ComesAsSoonAsTheLoopRunsWhileTheServerHasNotAnswered) {
  AppFixture f;
  f.set_mode("server_mode", "late");
  ::testing::internal::CaptureStderr();
  Timings t = patient(f);
  t.opening_window_after = Timings{}.opening_window_after;
  const auto start = t.now();
  t.now = [start] { return start; };
  start_with_two_tabs(f, t);

  ASSERT_TRUE(f.shell.run_until([&] { return contains(in_place(f, "main"), "Opening your practice…"); }, 20s))
      << "no opening window while the server had not answered";
  EXPECT_FALSE(server_answers());
  EXPECT_TRUE(f.shell.window("main")->visible);
  EXPECT_EQ(f.shell.window("main")->address_loads, 0);

  f.set_mode("serve_now", "1");
  ASSERT_TRUE(f.shell.run_until([&] { return f.shell.has_window("main-1"); }, 20s));
  auto w = f.shell.window("main");
  EXPECT_EQ(w->address_loads, 1);
  EXPECT_EQ(w->current_url, kWorkshop);
  EXPECT_TRUE(w->in_place_html.empty());
  EXPECT_EQ(w->in_place_shown, 1);
  ::testing::internal::GetCapturedStderr();
}

TEST(OpeningWindow, ClosingItBeforeTheServerAnswersKeepsTheSavedRoutes) {
  AppFixture f;
  f.set_mode("server_delay", "2");
  ::testing::internal::CaptureStderr();
  start_with_two_tabs(f, patient(f));
  ASSERT_TRUE(f.shell.run_until([&] { return f.shell.has_window("main"); }, 20s));
  f.shell.user_close("main");
  EXPECT_EQ(testing::read_text(f.data_dir / "last_route"), kTwoTabs);
  // When it answers, the saved windows come back as on any start.
  ASSERT_TRUE(f.shell.run_until([&] { return f.shell.window_labels().size() == 3; }, 20s));
  ASSERT_TRUE(f.shell.run_until(
      [&] { return contains(testing::read_text(f.data_dir / "updater.log"), "Window restore: 2/2 windows created"); }));
  EXPECT_EQ(testing::read_text(f.data_dir / "last_route"), kTwoTabs);
  ::testing::internal::GetCapturedStderr();
}

TEST(OpeningWindow, AServerThatDoesNotStartShowsWhyInTheWindow) {
  AppFixture f;
  f.set_mode("server_mode", "hang");
  ::testing::internal::CaptureStderr();
  Timings t = f.recording_timings(100);
  t.opening_window_after = 1s;
  start_with_two_tabs(f, t);
  ASSERT_TRUE(f.shell.run_until([&] { return f.shell.has_window("main"); }, 20s));
  ASSERT_TRUE(f.shell.run_until([&] { return !f.shell.events_named("server-error").empty(); }, 20s));
  ASSERT_TRUE(f.shell.run_until([&] { return contains(in_place(f, "main"), "couldn’t start"); }));
  auto html = in_place(f, "main");
  EXPECT_TRUE(contains(html, "the server didn&#39;t respond on port 9222 within 3 seconds")) << html;
  EXPECT_TRUE(contains(html, "href=\"" + kTryAgain + "\""));
  // A test build keeps no earlier version: the way back is not offered.
  EXPECT_TRUE(contains(html, "href=\"http://127.0.0.1:9222/.merivane-shell/go-back\" hidden>")) << html;
  // The setup window's own report stays as it was.
  EXPECT_EQ(f.events_text("server-error"),
            std::vector<std::string>{"the server didn't respond on port 9222 within 3 seconds"});
  EXPECT_TRUE(f.shell.window_is_visible("setup"));
  EXPECT_EQ(testing::read_text(f.data_dir / "last_route"), kTwoTabs);
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace merivane
