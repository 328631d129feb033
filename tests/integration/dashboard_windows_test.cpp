// Dashboard windows through the headless shell: restore, tabs, the remembered
// routes on disk, the menu actions and the link rule. The headless shell loads
// no pages, so no server is needed; the App runs a first launch (setup page
// showing).
#include <gtest/gtest.h>

#include <algorithm>

#include "dashboard/routes.h"
#include "dashboard/dashboard.h"
#include "support/app_fixture.h"

namespace merivane {
namespace {

using testing::AppFixture;
using testing::read_text;
using testing::write_text;

// What the application's activation does when a server answers: the port
// check, then the windows.
void open_dashboard(Dashboard& d) {
  d.with_port_checked([&d] { d.show_windows(); });
}

constexpr milliseconds kRealGap{200};

class DashboardWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    Timings t = fx.recording_timings(1000);
    t.restore_gap = kRealGap;  // recorded at its real length, slept for 1/1000 of it
    // First-run setup has nothing to do with these windows: without uv it
    // ends at once with its own error.
    fx.uv_path = fx.tmp / "no-uv";
    fx.make_app(std::move(t));
    fx.run_first_launch();
  }

  HeadlessShell& shell() { return fx.shell; }
  App& app() { return *fx.app; }
  fs::path last_route() const { return fx.data_dir / "last_route"; }
  Json saved() const { return Json::parse(read_text(last_route())); }
  std::string log() const { return read_text(fx.data_dir / "updater.log"); }

  std::vector<std::string> dashboards() const {
    std::vector<std::string> out;
    for (auto& l : fx.shell.window_labels())
      if (l == "main" || l.starts_with("main-")) out.push_back(l);
    return out;
  }
  std::string url_of(const std::string& label) const { return fx.shell.window(label)->current_url; }
  std::string group_of(const std::string& label) const { return fx.shell.window(label)->tab_group; }

  static size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  }

  // Opens the dashboard and waits for the restore's report and its final focus.
  void restore(const std::string& expect_front) {
    open_dashboard(app().dashboard());
    ASSERT_TRUE(shell().run_until([&] {
      return log().find("Window restore: ") != std::string::npos && shell().key_window() == expect_front;
    })) << log();
  }

  // Two restored windows and the setup window on screen; the user closes the
  // setup window and the first dashboard window, which ends nothing.
  void close_all_but_the_last(TrayHost host) {
    shell().set_tray_host(host);
    write_text(last_route(), R"({"focused":1,"routes":["/a","/b"]})");
    restore("main-1");
    ASSERT_TRUE(shell().window_is_visible("setup"));
    shell().user_close("setup");  // hidden: the dashboard windows stay
    shell().user_close("main");
    shell().pump();
    EXPECT_FALSE(shell().exit_code());
    EXPECT_FALSE(shell().window_is_visible("setup"));
    EXPECT_EQ(saved(), Json::parse(R"({"focused":0,"routes":["/b"]})"));
  }

  size_t gaps_slept() const {
    auto s = fx.sleeps();
    return static_cast<size_t>(std::count(s.begin(), s.end(), kRealGap));
  }

  AppFixture fx;
};

TEST_F(DashboardWindows, FirstOpenWithoutSavedRoutesShowsTheWorkshop) {
  ASSERT_FALSE(fs::exists(last_route()));
  restore("main");
  ASSERT_EQ(dashboards(), std::vector<std::string>{"main"});
  const auto w = *shell().window("main");
  EXPECT_EQ(w.options.url, "http://127.0.0.1:9222/workshop");
  EXPECT_EQ(w.options.title, "Merivane");
  EXPECT_EQ(w.options.width, 1280);
  EXPECT_EQ(w.options.height, 860);
  EXPECT_EQ(w.options.min_width, 880);
  EXPECT_EQ(w.options.min_height, 600);
  EXPECT_TRUE(w.options.tabbed);
  EXPECT_TRUE(w.visible);
  EXPECT_NE(w.options.init_script.find("stopImmediatePropagation"), std::string::npos);
  EXPECT_EQ(saved(), Json::parse(R"({"focused":0,"routes":["/workshop"]})"));
  EXPECT_NE(log().find("Window restore: 1/1 windows created\n"), std::string::npos) << log();
}

TEST_F(DashboardWindows, RestoresSavedRoutesAsTabsWithTheFocusedOneInFront) {
  write_text(last_route(), R"({"focused":1,"routes":["/clients","/workshop","/invoices?year=2024"]})");
  restore("main-1");
  ASSERT_EQ(dashboards(), (std::vector<std::string>{"main", "main-1", "main-2"}));
  EXPECT_EQ(url_of("main"), "http://127.0.0.1:9222/clients");
  EXPECT_EQ(url_of("main-1"), "http://127.0.0.1:9222/workshop");
  EXPECT_EQ(url_of("main-2"), "http://127.0.0.1:9222/invoices?year=2024");
  // One window: the later ones join the first as tabs.
  EXPECT_EQ(group_of("main"), "");
  EXPECT_EQ(group_of("main-1"), "main");
  EXPECT_EQ(group_of("main-2"), "main");
  EXPECT_TRUE(shell().window_is_focused("main-1"));
  EXPECT_EQ(gaps_slept(), 3u);  // one gap after each posted window
  EXPECT_NE(log().find("Window restore: 3/3 windows created\n"), std::string::npos) << log();
  EXPECT_EQ(saved(), Json::parse(R"({"focused":1,"routes":["/clients","/workshop","/invoices?year=2024"]})"));
}

TEST_F(DashboardWindows, AScreenTheUserAskedForStaysInFrontOfTheRestoredWindows) {
  // A link at a cold start put the access-code screen up before the server
  // answered; the windows restored afterwards must not bury it.
  write_text(last_route(), R"({"focused":1,"routes":["/clients","/workshop"]})");
  ASSERT_TRUE(shell().show_window("setup"));
  app().want_setup_window(true);
  restore("setup");
  EXPECT_TRUE(shell().window("setup")->visible);
  EXPECT_TRUE(shell().window_is_focused("setup"));
  // The dashboard tab that was in front is still the one remembered.
  EXPECT_EQ(saved(), Json::parse(R"({"focused":1,"routes":["/clients","/workshop"]})"));
}

TEST_F(DashboardWindows, RestoreDropsUnsafeRoutesAndReportsAFailedWindow) {
  write_text(last_route(), R"({"focused":1,"routes":["//evil.example","/a","https://x.example/","/b","/c"]})");
  // The restore itself, as open() runs it once the port is checked: the
  // squatter below must come after the check but before the windows.
  app().dashboard().show_windows();
  // A window the restore did not make already holds the label its second
  // window would get, so creating that one fails.
  WindowOptions squatter;
  squatter.label = "main-1";
  squatter.url = "about:blank";
  squatter.visible = Visible::No;
  ASSERT_TRUE(shell().create_window(squatter));

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(shell().run_until([&] {
    return log().find("Window restore: ") != std::string::npos && shell().key_window() == "main-2";
  })) << log();
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(url_of("main"), "http://127.0.0.1:9222/a");
  EXPECT_EQ(url_of("main-2"), "http://127.0.0.1:9222/c");
  EXPECT_EQ(group_of("main-2"), "main");
  const std::string why = "a window with label `main-1` already exists";
  EXPECT_NE(err.find("[shell] couldn't reopen the window at http://127.0.0.1:9222/b: " + why), std::string::npos)
      << err;
  EXPECT_NE(log().find("  Window restore failed at http://127.0.0.1:9222/b: " + why + "\n"), std::string::npos);
  // `focused` 1 picks the second window that was made.
  EXPECT_NE(log().find("Window restore: 2/3 windows created\n"), std::string::npos) << log();
  EXPECT_TRUE(shell().window_is_focused("main-2"));
  // The failed window left no route behind for the next launch.
  EXPECT_EQ(saved(), Json::parse(R"({"focused":1,"routes":["/a","/c"]})"));
}

TEST_F(DashboardWindows, AnOpenDashboardIsBroughtForwardInsteadOfRestoring) {
  write_text(last_route(), R"({"focused":0,"routes":["/a","/b","/c"]})");
  app().dashboard().new_window();
  app().dashboard().new_window();
  ASSERT_TRUE(shell().hide_window("main"));
  ASSERT_TRUE(shell().hide_window("main-1"));
  ASSERT_TRUE(shell().focus_window("setup"));

  open_dashboard(app().dashboard());
  shell().run_until([] { return false; }, milliseconds(100));
  EXPECT_EQ(dashboards(), (std::vector<std::string>{"main", "main-1"}));
  EXPECT_TRUE(shell().window_is_visible("main"));
  EXPECT_EQ(shell().key_window(), "main");
  EXPECT_FALSE(fs::exists(fx.data_dir / "updater.log"));
  EXPECT_EQ(gaps_slept(), 0u);
}

TEST_F(DashboardWindows, OverlappingOpensRestoreOnceAndALaterOneAgain) {
  write_text(last_route(), R"({"focused":0,"routes":["/a","/b"]})");
  open_dashboard(app().dashboard());
  open_dashboard(app().dashboard());  // the first restore's windows are not built yet
  ASSERT_TRUE(shell().run_until([&] { return log().find("Window restore: ") != std::string::npos; }));
  shell().run_until([] { return false; }, milliseconds(100));
  EXPECT_EQ(dashboards(), (std::vector<std::string>{"main", "main-1"}));
  EXPECT_EQ(count(log(), "Window restore: "), 1u);

  // Once every dashboard window is closed and the restore has ended, the
  // next call restores again (the closed windows left an empty list).
  shell().user_close("main");
  shell().user_close("main-1");
  EXPECT_EQ(saved(), Json::parse(R"({"focused":0,"routes":[]})"));
  ASSERT_TRUE(shell().run_until([&] {
    open_dashboard(app().dashboard());
    return !dashboards().empty();
  }));
  EXPECT_EQ(dashboards(), std::vector<std::string>{"main-2"});
  EXPECT_EQ(url_of("main-2"), "http://127.0.0.1:9222/workshop");
  ASSERT_TRUE(shell().run_until([&] { return count(log(), "Window restore: 1/1") == 1; }));
}

TEST_F(DashboardWindows, ClosingForgetsAtOnceButQuittingKeepsEveryRoute) {
  write_text(last_route(), R"({"focused":2,"routes":["/a","/b","/c","/d"]})");
  restore("main-2");

  shell().user_focus("main-3");
  EXPECT_EQ(saved(), Json::parse(R"({"focused":3,"routes":["/a","/b","/c","/d"]})"));
  shell().user_close("main-1");
  EXPECT_EQ(saved(), Json::parse(R"({"focused":2,"routes":["/a","/c","/d"]})"));
  // Closing the focused window leaves no focus to remember.
  shell().user_close("main-3");
  EXPECT_EQ(saved(), Json::parse(R"({"focused":0,"routes":["/a","/c"]})"));
  shell().user_focus("main-2");
  EXPECT_EQ(saved(), Json::parse(R"({"focused":1,"routes":["/a","/c"]})"));

  fx.quit();
  EXPECT_FALSE(shell().has_window("main"));
  EXPECT_EQ(saved(), Json::parse(R"({"focused":1,"routes":["/a","/c"]})"));
}

// Many desktops show no tray: the setup window's own menu bar carries the
// tray's actions and Quit, as the dashboard windows' does.
TEST_F(DashboardWindows, TheSetupWindowsMenuCarriesTheTraysActionsAndQuit) {
  auto setup_bar = shell().window_menu("setup");
  std::vector<std::string> titles;
  for (const auto& sub : setup_bar) titles.push_back(sub.label);
  EXPECT_EQ(titles, (std::vector<std::string>{"Merivane", "Edit"}));
  ASSERT_FALSE(setup_bar.empty());
  std::vector<std::string> ids;
  for (const auto& item : setup_bar[0].children)
    if (item.kind != MenuItem::Kind::Separator) ids.push_back(item.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"about", "menu_preferences", "menu_lock", "menu_apikey", "menu_claude",
                                           "menu_logs", "menu_backup", "menu_restore", "menu_go_back", "quit"}));
  // The same menu in the dashboard windows.
  auto app_bar = shell().app_menu();
  ASSERT_FALSE(app_bar.empty());
  ASSERT_EQ(app_bar[0].children.size(), setup_bar[0].children.size());
  for (size_t i = 0; i < app_bar[0].children.size(); ++i) {
    EXPECT_EQ(app_bar[0].children[i].id, setup_bar[0].children[i].id);
    EXPECT_EQ(app_bar[0].children[i].label, setup_bar[0].children[i].label);
  }
}

// Without a tray host nothing would show that the application still runs:
// closing its last window on screen is Quit, routes kept; with one, the
// application stays in the tray as before.
TEST_F(DashboardWindows, ClosingTheLastWindowWithoutATrayQuitsAndKeepsItsRoute) {
  close_all_but_the_last(TrayHost::Absent);
  shell().user_close("main-1");
  ASSERT_TRUE(shell().run_until([&] { return shell().exit_code().has_value(); }));
  EXPECT_EQ(shell().exit_code(), 0);
  EXPECT_TRUE(app().exit_requested());
  // The last window's route is there for the next start, as after Quit.
  EXPECT_EQ(saved(), Json::parse(R"({"focused":0,"routes":["/b"]})"));
}

TEST_F(DashboardWindows, ClosingTheLastWindowWithATrayKeepsTheApplicationRunning) {
  close_all_but_the_last(TrayHost::Present);
  shell().user_close("main-1");
  shell().run_until([&] { return shell().exit_code().has_value(); }, milliseconds(300));
  EXPECT_FALSE(shell().exit_code());
  EXPECT_FALSE(app().exit_requested());
  EXPECT_FALSE(shell().has_window("main-1"));
  EXPECT_TRUE(shell().has_window("setup"));
}

// During first-run setup the setup window is the only one: closing it
// without a tray quits, and a bus that has not answered yet counts as none.
TEST_F(DashboardWindows, ClosingTheSetupWindowAloneWithoutATrayQuits) {
  shell().set_tray_host(TrayHost::Unknown);
  ASSERT_TRUE(shell().window_is_visible("setup"));
  shell().user_close("setup");
  ASSERT_TRUE(shell().run_until([&] { return shell().exit_code().has_value(); }));
  EXPECT_EQ(shell().exit_code(), 0);
}

TEST_F(DashboardWindows, PageLoadsUpdateTheRoute) {
  app().dashboard().new_window();
  app().dashboard().new_tab();
  EXPECT_EQ(saved(), Json::parse(R"({"focused":1,"routes":["/","/"]})"));

  shell().page_loaded("main", "http://127.0.0.1:9222/workshop?session=42#draft");
  EXPECT_EQ(saved()["routes"][0], "/workshop");
  shell().page_loaded("main-1", "http://127.0.0.1:9222/clients/7?tab=notes#history");
  EXPECT_EQ(saved()["routes"][1], "/clients/7?tab=notes#history");
  // A page on another site keeps the last dashboard route.
  shell().page_loaded("main-1", "https://docs.example.org/guide");
  EXPECT_EQ(saved()["routes"][1], "/clients/7?tab=notes#history");
  // A label without an entry changes nothing.
  shell().page_loaded("main-9", "http://127.0.0.1:9222/x");
  EXPECT_EQ(saved(), Json::parse(R"({"focused":1,"routes":["/workshop","/clients/7?tab=notes#history"]})"));
}

TEST_F(DashboardWindows, NewWindowRequestsOpenTabsOrTheBrowserOrNothing) {
  app().dashboard().new_window();
  shell().request_new_window("main", "http://127.0.0.1:9222/clients/7");
  shell().pump();
  ASSERT_EQ(dashboards(), (std::vector<std::string>{"main", "main-1"}));
  EXPECT_EQ(url_of("main-1"), "http://127.0.0.1:9222/clients/7");
  EXPECT_EQ(group_of("main-1"), "main");

  shell().request_new_window("main-1", "https://example.org/article?id=3");
  shell().request_new_window("main-1", "mailto:office@example.org");
  ::testing::internal::CaptureStderr();
  for (const char* dropped : {"-x", "--help", "file:///etc/passwd", "javascript:alert(1)",
                              "https://127.0.0.1:9222/clients", "http://127.0.0.1/clients"}) {
    shell().request_new_window("main-1", dropped);
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  shell().pump();
  EXPECT_EQ(shell().opened_externally(),
            (std::vector<std::string>{"https://example.org/article?id=3", "mailto:office@example.org",
                                      "https://127.0.0.1:9222/clients", "http://127.0.0.1/clients"}));
  EXPECT_EQ(dashboards().size(), 2u);
  EXPECT_EQ(count(err, "[shell] "), 4u) << err;
}

TEST_F(DashboardWindows, PlainLinksLeavingTheDashboardGoToTheDesktopAndTheWindowStays) {
  app().dashboard().new_window();
  ASSERT_TRUE(shell().navigate("main", "http://127.0.0.1:9222/clients"));
  struct Case {
    const char* address;
    bool opened;
  };
  ::testing::internal::CaptureStderr();
  for (Case c : {Case{"mailto:support@example.org", true}, Case{"tel:030123", true},
                 Case{"https://guide.example.org/start", true}, Case{"http://localhost:9222/clients", true},
                 Case{"file:///etc/passwd", false}, Case{"ssh://host", false}, Case{"about:blank", false}}) {
    EXPECT_FALSE(shell().navigate("main", c.address)) << c.address;
    auto opened = shell().opened_externally();
    EXPECT_EQ(!opened.empty() && opened.back() == c.address, c.opened) << c.address;
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(url_of("main"), "http://127.0.0.1:9222/clients");
  EXPECT_EQ(saved()["routes"], Json::array({"/clients"}));
  // Within the dashboard, navigation is untouched.
  EXPECT_TRUE(shell().navigate("main", "http://127.0.0.1:9222/help#top"));
  EXPECT_EQ(shell().opened_externally().size(), 4u);
}

// What a script injected into a dashboard page tries, to carry the page's text
// out: none of it leaves, none of it reaches the desktop's opener, and the
// window stays on its page. A person's click on the same address does open it.
TEST_F(DashboardWindows, NothingAScriptStartsLeavesADashboardWindowOrReachesTheOpener) {
  app().dashboard().new_window();
  ASSERT_TRUE(shell().navigate("main", "http://127.0.0.1:9222/clients"));
  ::testing::internal::CaptureStderr();
  for (const char* address : {"http://127.0.0.1:8081/x?page=Ms%20Example%20notes", "https://collector.example/b",
                              "mailto:someone@example.org?body=notes", "http://localhost:9222/clients",
                              "http://127.0.0.1:9222@collector.example/", "about:blank"}) {
    EXPECT_FALSE(shell().navigate("main", address, NavigationCause::Other)) << address;
    shell().request_new_window("main", address, NavigationCause::Other);
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  shell().pump();
  EXPECT_TRUE(shell().opened_externally().empty());
  EXPECT_EQ(dashboards(), (std::vector<std::string>{"main"}));
  EXPECT_EQ(url_of("main"), "http://127.0.0.1:9222/clients");
  // The log says where a page tried to go, never what it tried to send.
  EXPECT_NE(err.find("tried to leave for http://127.0.0.1:8081 without a click"), std::string::npos) << err;
  EXPECT_EQ(err.find("Example"), std::string::npos) << err;
  EXPECT_EQ(err.find("body=notes"), std::string::npos) << err;
  // Within the dashboard, a script's navigation is followed as before.
  EXPECT_TRUE(shell().navigate("main", "http://127.0.0.1:9222/help", NavigationCause::Other));
  EXPECT_FALSE(shell().navigate("main", "https://guide.example.org/start", NavigationCause::LinkClick));
  EXPECT_EQ(shell().opened_externally(), (std::vector<std::string>{"https://guide.example.org/start"}));
}

// A click whose address the page did not show as it stands (a script made or
// changed it during the click), or that could carry the page's text out,
// reaches the desktop only after the person's yes, whichever way the page
// asked (its own window, or a new one); the question shows the address in
// full, and the window stays where it is.
TEST_F(DashboardWindows, ClicksThatCouldCarryThePageOutAskFirst) {
  app().dashboard().new_window();
  ASSERT_TRUE(shell().navigate("main", "http://127.0.0.1:9222/clients"));
  const std::string long_query = "https://guide.example.org/start?q=" + std::string(80, 'x');
  struct Case {
    std::string address;
    NavigationCause cause;
    const char* question;  // nullptr: opened without one
  } cases[] = {
      {"https://guide.example.org/start", NavigationCause::LinkClick, nullptr},
      {"https://exfil.example/collect?d=Client%20list", NavigationCause::ChangedLinkClick,
       "Open this address in your browser?"},
      {long_query, NavigationCause::LinkClick, "Open this address in your browser?"},
      {"mailto:someone@example.org?body=notes", NavigationCause::LinkClick, "Write this e-mail?"},
      {"mailto:someone@example.org", NavigationCause::ChangedLinkClick, "Write this e-mail?"},
  };
  ::testing::internal::CaptureStderr();
  for (bool go_ahead : {false, true}) {
    shell().set_confirm_answer(go_ahead);
    for (bool new_window : {false, true}) {
      for (const auto& c : cases) {
        size_t asked = shell().confirmations_asked().size();
        size_t opened = shell().opened_externally().size();
        if (new_window)
          shell().request_new_window("main", c.address, c.cause);
        else
          EXPECT_FALSE(shell().navigate("main", c.address, c.cause)) << c.address;
        // Asked from the loop, after the web view's decision is over.
        if (c.question) EXPECT_EQ(shell().confirmations_asked().size(), asked) << c.address;
        shell().pump();
        auto questions = shell().confirmations_asked();
        auto now_opened = shell().opened_externally();
        if (!c.question) {
          EXPECT_EQ(questions.size(), asked) << c.address;
          ASSERT_EQ(now_opened.size(), opened + 1) << c.address;
          continue;
        }
        ASSERT_EQ(questions.size(), asked + 1) << c.address;
        EXPECT_EQ(questions.back().text, c.question) << c.address;
        EXPECT_EQ(questions.back().detail, c.address);
        ASSERT_EQ(now_opened.size(), opened + (go_ahead ? 1 : 0)) << c.address;
        if (go_ahead) EXPECT_EQ(now_opened.back(), c.address);
      }
    }
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  // The log keeps what pages sent out of it.
  EXPECT_EQ(err.find("Client"), std::string::npos) << err;
  EXPECT_EQ(err.find("body=notes"), std::string::npos) << err;
  EXPECT_EQ(url_of("main"), "http://127.0.0.1:9222/clients");
  EXPECT_EQ(dashboards(), (std::vector<std::string>{"main"}));
}

// The setup window holds the bridge and the practice's settings: it stays on
// the application's own pages, whatever is dropped on it or a script asks.
TEST_F(DashboardWindows, TheSetupWindowStaysOnItsOwnPage) {
  ::testing::internal::CaptureStderr();
  for (const char* address : {"https://guide.example.org/start", "http://127.0.0.1:9222/workshop",
                              "http://127.0.0.1:8081/x", "file:///etc/passwd", "data:text/html,<p>x</p>"}) {
    EXPECT_FALSE(shell().navigate("setup", address, NavigationCause::Other)) << address;
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(shell().opened_externally().empty());
  EXPECT_TRUE(shell().navigate("setup", "merivane-app://app/index.html", NavigationCause::Other));
  // A link a person clicks goes to the browser; the window stays.
  EXPECT_FALSE(shell().navigate("setup", "https://guide.example.org/start", NavigationCause::LinkClick));
  EXPECT_EQ(shell().opened_externally(), (std::vector<std::string>{"https://guide.example.org/start"}));
  EXPECT_EQ(url_of("setup"), "merivane-app://app/index.html");
}

TEST_F(DashboardWindows, ReloadRunsInTheFocusedDashboardWindow) {
  app().dashboard().reload();  // no dashboard window: nothing happens
  app().dashboard().new_window();
  app().dashboard().new_tab();
  app().dashboard().new_window();
  shell().user_focus("main-1");
  shell().click_app_menu("reload");  // after the port check, off this thread
  ASSERT_TRUE(shell().run_until([&] { return shell().window("main-1")->reloads == 1; }));
  EXPECT_EQ(shell().window("main")->reloads, 0);
  EXPECT_EQ(shell().window("main-2")->reloads, 0);

  // No dashboard window has focus: the first one reloads.
  ASSERT_TRUE(shell().focus_window("setup"));
  app().dashboard().reload();
  EXPECT_EQ(shell().window("main")->reloads, 1);
}

// The menus and the desktop entry reach these actions only on a live
// dashboard (the tests that bind the dashboard port show that rule).
TEST_F(DashboardWindows, MenuActionsAndLabels) {
  app().dashboard().new_window();
  app().dashboard().new_tab();
  EXPECT_EQ(dashboards(), (std::vector<std::string>{"main", "main-1"}));
  EXPECT_EQ(url_of("main"), "http://127.0.0.1:9222");
  EXPECT_EQ(group_of("main"), "");
  EXPECT_EQ(group_of("main-1"), "main");

  // A closed window's label is not handed out again.
  shell().user_close("main-1");
  app().dashboard().open_help();
  EXPECT_EQ(url_of("main-2"), "http://127.0.0.1:9222/help");
  EXPECT_EQ(group_of("main-2"), "");  // Help is a window of its own

  app().dashboard().new_window();
  app().dashboard().new_tab();
  EXPECT_EQ(dashboards(), (std::vector<std::string>{"main", "main-2", "main-3", "main-4"}));
  EXPECT_EQ(group_of("main-3"), "");
  EXPECT_EQ(group_of("main-4"), "main-3");

  // A new tab never joins the setup window.
  ASSERT_TRUE(shell().show_window("setup"));
  ASSERT_TRUE(shell().focus_window("setup"));
  app().dashboard().new_tab();
  EXPECT_EQ(group_of("main-5"), "");
  EXPECT_EQ(shell().window("setup")->tab_group, "");
  EXPECT_EQ(saved()["routes"].size(), 5u);
}

// "Show diagnostic logs…" always shows something: the desktop's viewer,
// else the folder, else a window of Merivane's own with both logs in it.
TEST_F(DashboardWindows, TheLogsItemShowsTheLogsWhateverTheDesktopOffers) {
  write_text(fx.data_dir / "server.log", "server says hello\n");
  fs::path updater = fx.data_dir / "updater.log";
  if (!fs::exists(updater)) write_text(updater, "updater says hello\n");
  const std::string server = "file:" + (fx.data_dir / "server.log").string();
  struct Case {
    const char* desktop;
    bool files, folders;
    std::vector<std::string> opened;
  } cases[] = {
      {"a viewer for text", true, true, {server, "file:" + updater.string()}},
      {"a file manager only", false, true, {"dir:" + fx.data_dir.string()}},
      {"neither", false, false, {"text:Diagnostic Logs — Merivane"}},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    shell().set_viewers(c.files, c.folders);
    size_t before = shell().opened_externally().size();
    on_tray_menu(app(), "logs");
    auto all = shell().opened_externally();
    EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), c.opened) << c.desktop;
  }
  auto [title, text] = shell().text_window();
  EXPECT_NE(text.find("server says hello"), std::string::npos) << text;
  EXPECT_NE(text.find(updater.string()), std::string::npos) << text;
  ::testing::internal::GetCapturedStderr();
}

TEST_F(DashboardWindows, ZoomIsOneLevelForEveryDashboardWindowAndOutlivesTheRun) {
  write_text(last_route(), R"({"focused":0,"routes":["/a","/b"],"zoom":1.25})");
  restore("main");
  auto zoom_of = [&](const std::string& label) { return shell().window(label)->zoom; };
  EXPECT_EQ(zoom_of("main"), 1.25);
  EXPECT_EQ(zoom_of("main-1"), 1.25);

  // Ctrl+plus in one tab zooms them all, and the level is saved at once.
  shell().user_zoom("main-1", ZoomStep::In);
  EXPECT_EQ(zoom_of("main"), 1.5);
  EXPECT_EQ(zoom_of("main-1"), 1.5);
  EXPECT_EQ(saved(), Json::parse(R"({"focused":0,"routes":["/a","/b"],"zoom":1.5})"));
  // A window made later opens at the same level.
  app().dashboard().new_window();
  EXPECT_EQ(zoom_of("main-2"), 1.5);

  // The setup window is not a dashboard page: its zoom stays and nothing is saved.
  shell().user_zoom("setup", ZoomStep::In);
  EXPECT_EQ(shell().window("setup")->zoom, 1.0);
  EXPECT_EQ(saved()["zoom"], 1.5);

  // Actual Size leaves the file as it was before anyone zoomed.
  shell().user_zoom("main", ZoomStep::Reset);
  for (const auto& label : dashboards()) EXPECT_EQ(zoom_of(label), 1.0) << label;
  EXPECT_FALSE(saved().contains("zoom"));

  shell().user_zoom("main", ZoomStep::Out);
  fx.quit();
  EXPECT_EQ(saved()["zoom"], 0.9);
}

TEST_F(DashboardWindows, CreationFailuresAreReportedAndLeaveNoRoute) {
  app().dashboard().new_window();
  WindowOptions squatter;
  squatter.label = "main-1";
  squatter.url = "about:blank";
  squatter.visible = Visible::No;
  ASSERT_TRUE(shell().create_window(squatter));
  squatter.label = "main-2";
  ASSERT_TRUE(shell().create_window(squatter));
  squatter.label = "main-3";
  ASSERT_TRUE(shell().create_window(squatter));

  ::testing::internal::CaptureStderr();
  app().dashboard().new_window();
  app().dashboard().new_tab();
  app().dashboard().open_help();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[shell] new window failed: a window with label `main-1` already exists"), std::string::npos);
  EXPECT_NE(err.find("[shell] new tab failed: a window with label `main-2` already exists"), std::string::npos);
  EXPECT_NE(err.find("[shell] couldn't open Help: a window with label `main-3` already exists"), std::string::npos);
  EXPECT_EQ(saved(), Json::parse(R"({"focused":0,"routes":["/"]})"));
}

}  // namespace
}  // namespace merivane

namespace merivane {
namespace {

TEST_F(DashboardWindows, SizesAndStatesAreSavedWithTheRoutesAndRestored) {
  write_text(last_route(), R"({"focused":0,"routes":["//evil.example","/clients","/workshop"],"windows":[
      {"width":1280,"height":860,"maximized":true},
      {"width":1000,"height":700,"maximized":false,"fullscreen":true},
      {"width":1400,"height":900}]})");
  restore("main");
  // The dropped route takes its size with it; the first window made is the
  // one the others join as tabs.
  auto main = *shell().window("main");
  EXPECT_EQ(main.options.width, 1000);
  EXPECT_EQ(main.options.height, 700);
  EXPECT_FALSE(main.options.maximized);
  EXPECT_TRUE(main.options.fullscreen);
  EXPECT_EQ(shell().window("main-1")->options.width, 1400);

  // The window is resized and maximised; its tabs report the same.
  for (const char* label : {"main", "main-1"}) shell().user_sets_geometry(label, {1100, 750, true, false});
  EXPECT_EQ(saved(), Json::parse(R"({"focused":0,"routes":["/clients","/workshop"],"windows":[
      {"width":1100,"height":750,"maximized":true,"fullscreen":false},
      {"width":1100,"height":750,"maximized":true,"fullscreen":false}]})"));
  // A window closed takes its size with its route.
  shell().user_close("main");
  EXPECT_EQ(saved(), Json::parse(R"({"focused":0,"routes":["/workshop"],"windows":[
      {"width":1100,"height":750,"maximized":true,"fullscreen":false}]})"));
}

TEST_F(DashboardWindows, WindowsWithoutASavedSizeOpenAtTheDefault) {
  // A file from before sizes were kept.
  write_text(last_route(), R"({"focused":0,"routes":["/clients"]})");
  restore("main");
  auto main = *shell().window("main");
  EXPECT_EQ(main.options.width, 1280);
  EXPECT_EQ(main.options.height, 860);
  EXPECT_FALSE(main.options.maximized);
  EXPECT_FALSE(main.options.fullscreen);
  app().dashboard().new_window();
  EXPECT_EQ(shell().window("main-1")->options.width, 1280);
  // Nothing reported, nothing added to the file.
  EXPECT_EQ(saved(), Json::parse(R"({"focused":1,"routes":["/clients","/"]})"));
}

}  // namespace
}  // namespace merivane
