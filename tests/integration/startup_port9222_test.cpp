// Start-up, the dashboard server supervisor, activation and the tray, through
// the headless shell with a fake interpreter that crashes, hangs or serves on
// the dashboard port.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "dashboard/dashboard.h"
#include "platform/net.h"
#include "base/bundle_config.h"
#include "app/menus.h"
#include "support/app_fixture.h"

namespace merivane {
namespace {

using namespace std::chrono_literals;
using testing::AppFixture;
namespace fs = std::filesystem;

std::vector<milliseconds> long_sleeps(const AppFixture& f) {
  std::vector<milliseconds> out;
  // The retry pauses, without the probe interval and the update thread's delay.
  for (auto d : f.sleeps())
    if (d >= 1000ms && d < 10000ms) out.push_back(d);
  return out;
}

bool wait_for(AppFixture& f, const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  return f.shell.run_until(pred, limit);
}

int live_servers(const AppFixture& f) {
  int n = 0;
  for (pid_t p : f.server_pids()) n += testing::process_alive(p);
  return n;
}

// Something answering on the dashboard port, as a live server does.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kServerPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

void normal_start(AppFixture& f, int sleep_divisor = 100) {
  f.mark_setup_complete();
  f.make_app(f.recording_timings(sleep_divisor));
  f.start();
  EXPECT_FALSE(f.shell.window_is_visible("setup"));  // a normal start never shows it by itself
}

// A server started in "late" mode waits until told; the supervisor has given
// up on it by then, and it stays the shell's child in the slot.
void release_late_server(AppFixture& f) {
  ASSERT_TRUE(f.shell.run_until([&] { return !f.shell.events_named("server-error").empty(); },
                                std::chrono::seconds(20)));
  f.set_mode("serve_now", "1");
  ASSERT_TRUE(f.shell.run_until([] { return server_answers(); }, std::chrono::seconds(20)));
}

TEST(Supervisor, ACrashingServerIsTriedThreeTimesThenReported) {
  AppFixture f;
  f.set_mode("server_mode", "crash");
  ::testing::internal::CaptureStderr();
  normal_start(f);
  ASSERT_TRUE(wait_for(f, [&] { return !f.shell.events_named("server-error").empty(); }));
  ASSERT_TRUE(wait_for(f, [&] { return f.shell.window_is_focused("setup"); }));
  std::string err = ::testing::internal::GetCapturedStderr();

  const std::string why = "the server process exited during startup (exit status: 3)";
  EXPECT_EQ(f.events_text("server-error"), std::vector<std::string>{why});
  EXPECT_EQ(f.server_pids().size(), 3u);
  EXPECT_EQ(long_sleeps(f), (std::vector<milliseconds>{2000ms, 4000ms}));
  for (int n : {2, 3})
    EXPECT_NE(err.find("[shell] Server start failed (" + why + ") — retrying (attempt " + std::to_string(n) + "/3).\n"),
              std::string::npos)
        << err;
  EXPECT_NE(err.find("[shell] Server failed to start: " + why + "\n"), std::string::npos);
  EXPECT_TRUE(f.shell.window_is_visible("setup"));
}

TEST(Supervisor, AMissingInterpreterIsReportedWithTheSystemText) {
  AppFixture f;
  std::filesystem::remove_all(f.data_dir / "venv");
  ::testing::internal::CaptureStderr();
  normal_start(f);
  ASSERT_TRUE(wait_for(f, [&] { return !f.shell.events_named("server-error").empty(); }));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.events_text("server-error"),
            std::vector<std::string>{"Failed to start combined_dashboard.py: No such file or directory (os error 2)"});
  EXPECT_EQ(long_sleeps(f), (std::vector<milliseconds>{2000ms, 4000ms}));
}

TEST(Supervisor, AServerThatNeverListensIsReportedOnceAndNotRetried) {
  AppFixture f;
  f.set_mode("server_mode", "hang");
  ::testing::internal::CaptureStderr();
  f.mark_setup_complete();
  Timings t = f.recording_timings(100);
  t.server_deadline = 400ms;  // it never listens: a longer deadline only delays the report
  f.make_app(t);
  f.start();
  ASSERT_TRUE(wait_for(f, [&] { return !f.shell.events_named("server-error").empty(); }));
  std::this_thread::sleep_for(300ms);  // nothing more may follow
  f.shell.pump();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.events_text("server-error"),
            std::vector<std::string>{"the server didn't respond on port 9222 within 1 second"});
  ASSERT_EQ(f.server_pids().size(), 1u);
  pid_t child = f.server_pids()[0];
  EXPECT_TRUE(testing::process_alive(child));  // it stays in the slot
  f.quit();
  EXPECT_FALSE(testing::process_alive(child));  // until the exit stops it
}

TEST(Supervisor, AServingServerOpensTheDashboardAndHidesSetup) {
  AppFixture f;
  ::testing::internal::CaptureStderr();
  normal_start(f);
  ASSERT_TRUE(wait_for(f, [&] { return f.shell.has_window("main"); }));
  EXPECT_FALSE(f.shell.window_is_visible("setup"));
  EXPECT_TRUE(f.events_text("server-error").empty());
  // The child's arguments, environment (in order) and working directory.
  auto d = f.data_dir.string();
  EXPECT_EQ(testing::read_text(f.control / "server.args"),
            "--no-open|" + d + "/config.yaml|" + d + "/.env|" + d + "|" + d + "/pycache|" + f.resource_dir.string() +
                "\n");
  ASSERT_EQ(f.server_pids().size(), 1u);

  // "Try again" and the wizard's last step while the server answers: the
  // windows come forward, no second server starts.
  f.shell.show_window("setup");
  ASSERT_TRUE(f.shell.call("setup", "retry_server_launch", Json::object()));
  ASSERT_TRUE(f.shell.call("setup", "launch_dashboards", Json::object()));
  // The port is checked off the main thread; the windows' work follows.
  EXPECT_TRUE(wait_for(f, [&] { return !f.shell.window_is_visible("setup"); }));
  // Activation while it answers brings a window forward and creates nothing.
  auto windows = f.shell.window_labels().size();
  f.shell.reopen();
  std::this_thread::sleep_for(500ms);  // the check's thread posts its work
  f.shell.pump();
  EXPECT_TRUE(f.shell.window_is_focused("main"));
  EXPECT_EQ(f.shell.window_labels().size(), windows);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.server_pids().size(), 1u);

  pid_t child = f.server_pids()[0];
  f.quit();
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(f.app->exit_requested());
  EXPECT_FALSE(testing::process_alive(child));
  EXPECT_FALSE(probe_loopback(kServerPort));
}

// A start whose server the entry point started ahead asks for the dashboard's
// web process before the hidden setup window is built, and only once.
TEST(Supervisor, AServerStartedAheadHasTheDashboardsProcessAskedForBeforeTheSetupWindowIsBuilt) {
  AppFixture f;
  f.mark_setup_complete();
  auto slot = std::make_shared<ServerSlot>();
  slot->started_ahead = true;  // without a child: the worker starts one
  ::testing::internal::CaptureStderr();
  f.make_app(f.recording_timings(100), {}, slot);
  f.start();
  ASSERT_TRUE(wait_for(f, [&] { return f.shell.has_window("main"); }));
  auto order = f.shell.made_in_order();
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
            (std::vector<std::string>{"warm-up " + std::string(kDashboardProcessGroup), "window setup", "window main"}));
  EXPECT_EQ(f.shell.warmed_up(), std::vector<std::string>{kDashboardProcessGroup});
  ::testing::internal::GetCapturedStderr();
}

// Whatever a start shows first has its web process asked for before the setup
// window is built: the setup window's own, for a first run and a package
// refresh (it launches while the page filter compiles, which the page waits
// for), else the dashboard's alone, never both.
TEST(Supervisor, AStartAsksForTheProcessOfWhatItShowsFirstBeforeTheSetupWindowIsBuilt) {
  struct Case {
    const char* name;
    bool setup_done;
    bool packages_changed;
    std::string warmed_first;
    std::vector<std::string> warmed;
  };
  const std::string setup = kSetupProcessGroup, practice = kDashboardProcessGroup;
  for (const Case& c : {Case{"first run", false, false, setup, {setup}},
                        Case{"package refresh", true, true, setup, {setup, practice}},
                        Case{"normal start, server not started ahead", true, false, "", {practice}}}) {
    SCOPED_TRACE(c.name);
    AppFixture f;
    if (c.setup_done) f.mark_setup_complete();
    if (c.packages_changed) testing::write_text(f.resource_dir / "requirements.txt", "# new\nwheel\n");
    ::testing::internal::CaptureStderr();
    f.make_app(f.recording_timings(100));
    f.start();
    auto order = f.shell.made_in_order();
    ASSERT_FALSE(order.empty());
    if (c.warmed_first.empty()) {
      EXPECT_EQ(order.front(), "window setup");
    } else {
      ASSERT_GE(order.size(), 2u);
      EXPECT_EQ(order[0], "warm-up " + c.warmed_first);
      EXPECT_EQ(order[1], "window setup");
    }
    EXPECT_EQ(f.shell.warmed_up(), c.warmed);
    f.quit();
    ::testing::internal::GetCapturedStderr();
  }
}

// A normal start warms the dashboard's web process and never pays for the
// hidden setup page, until a link or the access-code item (tray or menu) needs
// it.
TEST(Supervisor, ANormalStartLoadsTheSetupPageOnlyWhenALinkOrTheAccessCodeItemNeedsIt) {
  for (const std::string trigger : {"tray", "menu", "link"}) {
    SCOPED_TRACE(trigger);
    AppFixture f;
    ::testing::internal::CaptureStderr();
    normal_start(f);
    ASSERT_TRUE(wait_for(f, [&] { return f.shell.has_window("main"); }));
    EXPECT_EQ(f.shell.warmed_up(), std::vector<std::string>{kDashboardProcessGroup});
    EXPECT_FALSE(f.shell.window("setup")->load_started);

    if (trigger == "tray")
      f.shell.click_tray_menu("apikey");
    else if (trigger == "menu")
      f.shell.click_app_menu("menu_apikey");
    else
      f.shell.deliver_urls({"merivane://token?value=code-1"});
    f.shell.pump();
    EXPECT_TRUE(f.shell.window("setup")->load_started);
    EXPECT_TRUE(f.shell.window_is_visible("setup"));
    EXPECT_EQ(f.shell.events_named("show-api-key-form").size(), 1u);
    f.quit();
    ::testing::internal::GetCapturedStderr();
  }
}

TEST(Supervisor, OverlappingLaunchesLeaveOneServer) {
  AppFixture f;
  f.set_mode("server_delay", "0.8");
  f.mark_setup_complete();
  f.make_app(f.recording_timings(100));
  ::testing::internal::CaptureStderr();
  f.start();  // the normal start launches one supervisor
  for (int i = 0; i < 2; ++i) {
    f.app->dashboard().launch_server(f.data_dir, f.resource_dir);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(wait_for(f, [&] { return f.shell.has_window("main"); }));
  std::this_thread::sleep_for(1500ms);  // every supervisor has finished its attempt
  f.shell.pump();
  // Each later start stops the earlier child first (a child killed before
  // it ran its first line leaves no pid behind), so one server is left.
  EXPECT_GE(f.server_pids().size(), 2u);
  EXPECT_EQ(live_servers(f), 1);
  f.quit();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(live_servers(f), 0);
}

TEST(Activation, EachBranch) {
  // Before the shell has made its windows: there is nothing to show yet.
  {
    AppFixture f;
    f.make_app(f.recording_timings());
    f.app->activate_app();
    EXPECT_FALSE(f.shell.window_is_visible("setup"));
    f.app.reset();
  }
  // Setup incomplete: a second launch, the dock and the tray show the setup window.
  {
    AppFixture f;
    f.make_app(f.recording_timings());
    ::testing::internal::CaptureStderr();
    f.run_first_launch();
    ::testing::internal::GetCapturedStderr();
    f.shell.user_close("setup");
    EXPECT_TRUE(f.shell.has_window("setup"));  // closing only hides it
    EXPECT_FALSE(f.shell.window_is_visible("setup"));
    f.shell.deliver_second_instance({});
    EXPECT_TRUE(f.shell.window_is_focused("setup"));
    f.shell.hide_window("setup");
    f.shell.click_tray_icon({MouseButton::Left, ButtonState::Released, false});
    EXPECT_TRUE(f.shell.window_is_visible("setup"));
    EXPECT_TRUE(f.server_pids().empty());
  }
  // Setup complete, a server still starting: nothing new starts, and a
  // window says the practice is opening.
  {
    AppFixture f;
    f.set_mode("server_mode", "hang");
    normal_start(f);
    ASSERT_TRUE(wait_for(f, [&] { return f.server_pids().size() == 1; }));
    f.app->activate_app();
    f.shell.click_tray_menu("open");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(f.server_pids().size(), 1u);
    ASSERT_TRUE(wait_for(f, [&] { return f.shell.has_window("main"); }));
    EXPECT_NE(f.shell.window("main")->in_place_html.find("Opening your practice"), std::string::npos);
    EXPECT_FALSE(f.shell.has_window("main-1"));
    // The start gives up (the child stays in the slot), later the child
    // dies: the next activation starts a new one.
    ASSERT_TRUE(wait_for(f, [&] { return !f.shell.events_named("server-error").empty(); }));
    ::kill(f.server_pids()[0], SIGKILL);
    std::this_thread::sleep_for(100ms);
    f.set_mode("server_mode", "serve");
    f.app->activate_app();
    ASSERT_TRUE(wait_for(f, [&] { return f.shell.window("main")->address_loads >= 1; }));
    EXPECT_EQ(f.shell.window("main")->current_url, "http://127.0.0.1:9222/workshop");
    EXPECT_EQ(f.server_pids().size(), 2u);
    EXPECT_EQ(live_servers(f), 1);
  }
}

// A listener on the dashboard port whose accept queue is full: the system
// drops further handshakes, so a connection attempt without a limit waits
// for minutes.
class StuckListener {
 public:
  StuckListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;  // an earlier test's connections may still linger on the port
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback();
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 0) == 0;
    for (int i = 0; bound_ && i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
  }
  ~StuckListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  bool bound() const { return bound_; }

 private:
  static sockaddr_in loopback() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kServerPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  int fd_ = -1;
  bool bound_ = false;
  std::vector<int> fillers_;
};

TEST(Activation, AListenerThatNeverAcceptsHoldsNoGestureOnTheMainThread) {
  StuckListener stuck;
  ASSERT_TRUE(stuck.bound());
  std::this_thread::sleep_for(100ms);  // the first handshake fills the queue
  ASSERT_FALSE(probe_loopback(kServerPort, 300ms));
  AppFixture f;
  ::testing::internal::CaptureStderr();
  normal_start(f);
  const std::pair<const char*, std::function<void()>> gestures[] = {
      {"reopen", [&] { f.shell.reopen(); }},
      {"tray open", [&] { f.shell.click_tray_menu("open"); }},
      {"tray icon", [&] { f.shell.click_tray_icon({MouseButton::Left, ButtonState::Released, false}); }},
      {"new window", [&] { f.shell.click_app_menu("new_window"); }},
      {"reload", [&] { f.shell.click_app_menu("reload"); }},
      {"second launch with --new-tab", [&] { f.shell.deliver_second_instance({"--new-tab"}); }},
      {"Try again", [&] { (void)f.shell.call("setup", "retry_server_launch", Json::object()); }},
  };
  for (const auto& [name, gesture] : gestures) {
    // Work posted right after the gesture runs at once: the probe and the
    // port check happen elsewhere. Blocked, it would wait for the system's
    // handshake retries (minutes).
    bool ran = false;
    auto start = std::chrono::steady_clock::now();
    gesture();
    f.shell.post([&] { ran = true; });
    EXPECT_TRUE(f.shell.run_until([&] { return ran; }, 5s)) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << name;
  }
  // Someone else's listener is never shown as the dashboard.
  EXPECT_FALSE(f.shell.has_window("main"));
  f.quit();
  ::testing::internal::GetCapturedStderr();
}

TEST(ColdStartLink, AfterSetupTheAccessCodeScreenOutlastsTheServerStart) {
  AppFixture f;
  f.mark_setup_complete();
  f.set_mode("server_mode", "serve");
  f.make_app(f.recording_timings(), {"merivane://token/code-at-launch"});
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(f.shell.start());
  // The page is still loading: the request waits for it.
  EXPECT_TRUE(f.shell.events_named("show-api-key-form").empty());
  ASSERT_TRUE(f.shell.page_signals_ready("setup"));
  auto forms = f.shell.events_named("show-api-key-form");
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(forms[0].payload, (Json{{"setup_complete", true}, {"token", "code-at-launch"}}));

  // The dashboards open behind it; the screen the user was sent to stays.
  ASSERT_TRUE(wait_for(f, [&] { return f.shell.has_window("main"); }));
  f.shell.pump();
  EXPECT_TRUE(f.shell.window_is_visible("setup"));
  EXPECT_EQ(testing::read_text(f.data_dir / ".env").find("code-at-launch"), std::string::npos);
  ::testing::internal::GetCapturedStderr();
  f.quit();
}

TEST(ColdStartLink, CancelOnTheAccessCodeScreenStoresNothingAndLeavesTheDashboardsInReach) {
  AppFixture f;
  f.mark_setup_complete();
  f.set_mode("server_mode", "serve");
  f.make_app(f.recording_timings(), {"merivane://token/code-not-wanted"});
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(f.shell.start());
  ASSERT_TRUE(f.shell.page_signals_ready("setup"));
  ASSERT_TRUE(wait_for(f, [&] { return f.shell.window_is_visible("main"); }));
  std::string env = testing::read_text(f.data_dir / ".env");

  ASSERT_EQ(f.shell.call("setup", "close_setup_window", Json::object()), Json(nullptr));
  f.shell.pump();
  EXPECT_FALSE(f.shell.window_is_visible("setup"));
  EXPECT_TRUE(f.shell.window_is_visible("main"));
  EXPECT_EQ(testing::read_text(f.data_dir / ".env"), env);
  // Only the setup page may put its window away.
  EXPECT_FALSE(f.shell.call("main", "close_setup_window", Json::object()));

  // The same from a link while no window is on screen and no tray icon
  // would bring the application back: the dashboards come forward instead
  // of an application nobody sees, and nothing quits.
  f.shell.user_close("main");
  ASSERT_TRUE(wait_for(f, [&] { return !f.shell.has_window("main") || !f.shell.window_is_visible("main"); }));
  f.shell.set_tray_host(TrayHost::Absent);
  f.shell.deliver_urls({"merivane://token/code-not-wanted-either"});
  f.shell.pump();
  ASSERT_TRUE(f.shell.window_is_visible("setup"));
  ASSERT_EQ(f.shell.call("setup", "close_setup_window", Json::object()), Json(nullptr));
  EXPECT_TRUE(wait_for(f, [&] {
    for (const auto& label : f.shell.window_labels())
      if (is_dashboard_label(label) && f.shell.window_is_visible(label)) return true;
    return false;
  }));
  EXPECT_FALSE(f.shell.window_is_visible("setup"));
  EXPECT_FALSE(f.shell.exit_code().has_value());
  EXPECT_EQ(testing::read_text(f.data_dir / ".env"), env);
  ::testing::internal::GetCapturedStderr();
  f.quit();
}

TEST(Tray, MenusAndHandlers) {
  AppFixture f;
  f.mark_setup_complete();
  f.set_mode("server_mode", "late");
  f.make_app(f.recording_timings());
  f.start();

  auto ids = [](const std::vector<MenuItem>& menu) {
    std::vector<std::string> out;
    for (const auto& m : menu) out.push_back(m.kind == MenuItem::Kind::Separator ? "-" : m.id + ":" + m.label);
    return out;
  };
  std::vector<std::string> start_menu = {"open:Open Merivane", "lock:Lock Merivane", "apikey:Add access token…",
                                         "claude:Set up Claude Code (optional)…",
                                         "logs:Show diagnostic logs…", "-",
                                         "backup:Back up practice data…", "restore:Restore from backup…",
                                         "go_back:Go back to the previous version…", "-",
                                         "preferences:Preferences…", "quit:Quit"};
  EXPECT_EQ(ids(f.shell.tray("main")->menu), start_menu);
  EXPECT_FALSE(f.shell.tray("main")->tooltip);
  // Nothing is kept to go back to: the item is there, greyed out.
  // The tray's copy lives as long as the loop over its items.
  const auto tray = f.shell.tray("main");
  for (const auto& m : tray->menu) {
    if (m.id == "go_back") {
      EXPECT_FALSE(m.enabled);
    }
  }

  // The status item replaces, never stacks; callable from another thread.
  for (auto [id, label, tip] : {std::tuple{"restart", "↻ Restart to apply update", "Merivane — update ready, restart to apply"},
                                std::tuple{"update_failed", "⚠ Last update didn't complete — open Help",
                                           "Merivane — last update didn't complete"}}) {
    std::thread t([&] { f.app->menu_changes().set_tray_status({MenuItem::custom(id, label)}, tip); });
    ASSERT_TRUE(f.shell.run_until([&] { return f.shell.tray("main")->tooltip == std::string(tip); }));
    t.join();
    auto menu = ids(f.shell.tray("main")->menu);
    std::vector<std::string> want = {std::string(id) + ":" + label, "-"};
    want.insert(want.end(), start_menu.begin(), start_menu.end());
    EXPECT_EQ(menu, want);
  }

  f.shell.click_tray_menu("apikey");
  EXPECT_TRUE(f.shell.window_is_focused("setup"));
  auto apikey = f.shell.events_named("show-api-key-form");
  ASSERT_EQ(apikey.size(), 1u);
  EXPECT_EQ(apikey[0].payload, (Json{{"setup_complete", true}, {"token", nullptr}}));

  f.shell.hide_window("setup");
  f.shell.click_tray_menu("claude");
  EXPECT_TRUE(f.shell.window_is_visible("setup"));
  auto events = f.shell.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].event, "wizard_env");
  EXPECT_EQ(events[events.size() - 2].payload,
            (Json{{"data_dir", f.data_dir.string()},
                  {"resources_dir", f.resource_dir.string()},
                  {"python_path", (f.data_dir / "venv" / "bin" / "python").string()},
                  {"setup_complete", true}}));
  EXPECT_EQ(events.back().event, "wizard_needed");
  EXPECT_EQ(events.back().payload, Json(true));

  f.shell.click_tray_menu("no_such_item");

  // The application menu's items reach the dashboard actions on the main
  // thread, once a dashboard answers. The start gave up on a server that did
  // not answer in time; that same server, still the shell's own child (a
  // listener of any other program counts as foreign), answers now.
  release_late_server(f);
  f.shell.click_app_menu("new_window");
  f.shell.click_app_menu("new_tab");
  ASSERT_TRUE(wait_for(f, [&] { return f.shell.window_labels().size() == 3; }));
  EXPECT_EQ(f.shell.window_labels(), (std::vector<std::string>{"setup", "main", "main-1"}));
  f.shell.user_focus("main");
  f.shell.click_app_menu("reload");
  EXPECT_TRUE(wait_for(f, [&] { return f.shell.window("main")->reloads == 1; }));
  EXPECT_EQ(f.shell.window("main-1")->reloads, 0);

  f.shell.click_tray_menu("quit");
  ASSERT_TRUE(f.shell.run_until([&] { return f.shell.exit_code().has_value(); }));
  EXPECT_EQ(*f.shell.exit_code(), 0);
  // The server worker ends the server as it ends; the App's end waits for it.
  EXPECT_TRUE(f.app->join_threads(10s).empty());
  EXPECT_EQ(live_servers(f), 0);
}

TEST(SecondInstance, DesktopActionsOpenWindowsOnlyOnALiveDashboard) {
  AppFixture f;
  f.mark_setup_complete();
  f.set_mode("server_mode", "late");
  auto timings = f.recording_timings();
  // The start must still be waiting on the server while the actions arrive:
  // under the sanitizers the short deadline passed first.
  timings.server_deadline = std::chrono::seconds(60);
  f.make_app(timings);
  f.start();
  ASSERT_TRUE(wait_for(f, [&] { return f.server_pids().size() == 1; }));

  // The server is still starting: each action brings the application back,
  // which is one window standing in for the dashboard until it answers. No
  // window opens on the dead address, so nothing is saved to reopen.
  for (const char* action : {"--new-window", "--new-tab"}) f.shell.deliver_second_instance({action});
  ASSERT_TRUE(wait_for(f, [&] { return f.shell.has_window("main"); }));
  f.shell.run_until([] { return false; }, 500ms);  // the second action's turn
  EXPECT_FALSE(f.shell.has_window("main-1"));
  EXPECT_FALSE(f.shell.window("main")->options.in_place_html.empty());
  EXPECT_EQ(f.shell.window("main")->address_loads, 0);
  EXPECT_FALSE(fs::exists(f.data_dir / "last_route"));
  EXPECT_EQ(f.server_pids().size(), 1u);

  // Once it answers, that window becomes the dashboard, and the actions open
  // windows of their own.
  f.set_mode("serve_now", "1");
  ASSERT_TRUE(wait_for(f, [&] { return f.shell.window("main")->address_loads >= 1; }));
  EXPECT_TRUE(f.shell.events_named("server-error").empty());
  f.shell.deliver_second_instance({"--new-window"});
  EXPECT_TRUE(wait_for(f, [&] { return f.shell.has_window("main-1"); }));
  EXPECT_EQ(f.server_pids().size(), 1u);
}

TEST(SecondInstance, DesktopActionsDuringFirstRunSetupShowTheSetupWindow) {
  AppFixture f;
  f.make_app(f.recording_timings());
  f.run_first_launch();
  (void)f.shell.hide_window("setup");
  PortHolder dashboard;  // even a port that answers is no dashboard before setup
  ASSERT_TRUE(dashboard.bound());
  for (const char* action : {"--new-window", "--new-tab"}) {
    f.shell.deliver_second_instance({action});
    f.shell.pump();
    EXPECT_TRUE(f.shell.window_is_focused("setup")) << action;
    (void)f.shell.hide_window("setup");
  }
  EXPECT_EQ(f.shell.window_labels(), std::vector<std::string>{"setup"});
  EXPECT_FALSE(fs::exists(f.data_dir / "last_route"));
  // The wizard's last step before setup is saved starts no server either.
  ASSERT_TRUE(f.shell.call("setup", "launch_dashboards", Json::object()));
  f.shell.pump();
  EXPECT_TRUE(f.shell.window_is_focused("setup"));
  EXPECT_TRUE(f.server_pids().empty());
}

}  // namespace
}  // namespace merivane
