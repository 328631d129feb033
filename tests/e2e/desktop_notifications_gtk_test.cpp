// Notifications through a private session bus (dbus-daemon) to a stand-in
// notification server (notification_server.py): what reaches the server
// (name, icon, desktop-entry hint, buttons, text), a chosen button coming
// back to its handler on the main context, and a bus without a server,
// which is told once and fails nothing.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "platform/gtk/desktop_notifications.h"
#include "platform/process.h"

namespace merivane {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The first line a child prints, waited for a few seconds at most.
std::string first_line(const Child& child) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{child.stdout_fd(), POLLIN, 0};
    // The short wait brings the loop back to its deadline check even when the child stays silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    // One byte at a time leaves whatever follows the newline in the pipe. End of file means the
    // child closed its output, so the loop stops early and returns what it has, perhaps nothing.
    if (::read(child.stdout_fd(), &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// Runs the default main context on this thread, so replies and button handlers are delivered
// between two checks of the condition. A condition that already holds returns at once; after ten
// seconds the answer is false.
bool pump_until(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // FALSE means do not block: with no event pending, a blocking call could sit past the
    // deadline.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// For things that must not happen: there is no condition to wait for, so the whole span is spent
// giving a stray signal time to arrive.
void pump_for(std::chrono::milliseconds span) {
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A session bus that starts no service on demand: no real notification
// daemon is started behind the stand-in's back.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// One JSON value per line, in the order written. A file that does not exist yet gives an empty
// list, so a test may poll before the first notification lands.
std::vector<Json> recorded(const fs::path& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

// The bus lasts for the whole suite, while each test has its own folder, record file and, if it
// calls start_server, its own server. A test that starts none sees a bus on which nobody answers
// for notifications.
class DesktopNotificationsTest : public ::testing::Test {
 protected:
  // One private bus for the whole program: GIO keeps the session bus it
  // first connected to.
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
    // literal.
    char tmpl[] = "/tmp/merivane-bus-XXXXXX";
    bus_dir_ = new fs::path(::mkdtemp(tmpl));
    std::ofstream(*bus_dir_ / "bus.conf") << kBusConfig;
    SpawnOptions o;
    o.program = "dbus-daemon";
    // Without forking, the daemon stays the direct child that kill_and_reap can end. Address
    // output goes to descriptor 1, which is the pipe that first_line reads.
    o.args = {"--config-file=" + (*bus_dir_ / "bus.conf").string(), "--nofork", "--nopidfile", "--print-address=1"};
    o.out = Stdio::Pipe;
    o.die_with_parent = DieWithParent::Yes;
    auto child = spawn(o);
    ASSERT_TRUE(child) << child.error().text;
    bus_ = new Child(std::move(*child));
    std::string address = first_line(*bus_);
    ASSERT_FALSE(address.empty()) << "dbus-daemon printed no address";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  static void TearDownTestSuite() {
    // bus_ is still null if the daemon could not be spawned.
    if (bus_) bus_->kill_and_reap();
    delete bus_;
    bus_ = nullptr;
    if (bus_dir_) fs::remove_all(*bus_dir_);
    delete bus_dir_;
    bus_dir_ = nullptr;
  }

  void SetUp() override {
    char tmpl[] = "/tmp/merivane-notify-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    record_ = dir_ / "notifications.jsonl";
  }
  void TearDown() override {
    // Ending the server drops its bus connection, and with it any name it owned, so the next test
    // begins with that name free.
    if (server_) server_->kill_and_reap();
    fs::remove_all(dir_);
  }

  void start_server(std::vector<std::string> options) {
    SpawnOptions o;
    o.program = "/usr/bin/python3";
    o.args = {fs::path(MERIVANE_E2E_SOURCE_DIR) / "notification_server.py", record_.string()};
    o.args.insert(o.args.end(), options.begin(), options.end());
    o.out = Stdio::Pipe;
    o.die_with_parent = DieWithParent::Yes;
    auto child = spawn(o);
    ASSERT_TRUE(child) << child.error().text;
    server_.emplace(std::move(*child));
    // Waiting for this word keeps a test from sending before the script has reported that it is
    // up.
    ASSERT_EQ(first_line(*server_), "ready");
  }

  static inline Child* bus_ = nullptr;
  static inline fs::path* bus_dir_ = nullptr;
  fs::path dir_, record_;
  std::optional<Child> server_;
};

const NotificationSender kSender{"Merivane", "file:///opt/merivane/share/icons/merivane-128.png", "merivane"};

TEST_F(DesktopNotificationsTest, ReachesTheServerWithIconDesktopEntryAndButtonAndTheChoiceComesBack) {
  start_server({"--choose", "restart"});
  // Declared outside the block because the handler holds a reference to it and must not outlive
  // it.
  std::vector<std::string> chosen;
  {
    DesktopNotifications notifications(kSender);
    notifications.send({"Merivane", "Your access code is saved. AI features are on.", {}, nullptr});
    notifications.send({"Merivane Update Ready",
                        "Restart Merivane when convenient — use the tray icon.",
                        {{"restart", "Restart now"}},
                        [&](const std::string& action) { chosen.push_back(action); }});
    ASSERT_TRUE(pump_until([&] { return !chosen.empty(); })) << "the chosen button never reached its handler";
    // The other program's ActionInvoked and the close are not ours to act on.
    pump_for(std::chrono::milliseconds(300));
  }
  // Comparing the whole list also catches a handler that ran twice or took another program's
  // choice for its own.
  EXPECT_EQ(chosen, (std::vector<std::string>{"restart"}));
  auto calls = recorded(record_);
  // ASSERT, not EXPECT, because the checks below index both entries.
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c["app_name"], "Merivane");
    EXPECT_EQ(c["app_icon"], kSender.icon);
    EXPECT_EQ(c["hints"]["desktop-entry"], "merivane");
    // In the notification protocol, -1 leaves the display time to the server.
    EXPECT_EQ(c["expire_timeout"], -1);
  }
  EXPECT_EQ(calls[0]["summary"], "Merivane");
  EXPECT_EQ(calls[0]["body"], "Your access code is saved. AI features are on.");
  EXPECT_EQ(calls[0]["actions"], Json::array());
  EXPECT_EQ(calls[1]["summary"], "Merivane Update Ready");
  // Actions travel as one flat list of key and label in turn, so a single button makes two
  // entries.
  EXPECT_EQ(calls[1]["actions"], (Json::array({"restart", "Restart now"})));
}

TEST_F(DesktopNotificationsTest, AServerThatReadsMarkupGetsTheTextEscaped) {
  start_server({"--markup"});
  DesktopNotifications notifications(kSender);
  notifications.send({"Merivane", "Fish & <b>chips</b> \"quoted\"", {}, nullptr});
  // With no button there is no handler to wait for, so the record file itself is polled while the
  // main context runs.
  ASSERT_TRUE(pump_until([&] { return recorded(record_).size() == 1; }));
  // The ampersand of the original text is escaped once, and those made by escaping are not escaped
  // again: & becomes &amp; and < becomes &lt;, not &amp;lt;.
  EXPECT_EQ(recorded(record_)[0]["body"], "Fish &amp; &lt;b&gt;chips&lt;/b&gt; &quot;quoted&quot;");
  EXPECT_EQ(recorded(record_)[0]["summary"], "Merivane");
}

TEST_F(DesktopNotificationsTest, NoServerIsToldOnceAndFailsNothing) {
  ::testing::internal::CaptureStderr();
  {
    DesktopNotifications notifications(kSender);
    // Three sends with no server must leave a single line on stderr, which the two searches below
    // establish: one hit, then none after it.
    for (int i = 0; i < 3; ++i) notifications.send({"Merivane", "one", {}, nullptr});
    // Each call asks the bus, which answers at once that nobody owns the name.
    pump_for(std::chrono::milliseconds(500));
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  size_t first = err.find("notifications are not shown");
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("notifications are not shown", first + 1), std::string::npos) << err;
  // The blocking form reports the missing server through its return value.
  EXPECT_FALSE(send_notification_now(kSender, "Merivane could not start.", "why"));
}

TEST_F(DesktopNotificationsTest, TheBlockingSendForAFailedStartReachesTheServer) {
  start_server({});
  EXPECT_TRUE(send_notification_now(kSender, "Merivane could not start.", "No home folder."));
  // The record is read without pumping the main context, so the server must have written it by the
  // time the blocking call returns.
  auto calls = recorded(record_);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["summary"], "Merivane could not start.");
  EXPECT_EQ(calls[0]["body"], "No home folder.");
  EXPECT_EQ(calls[0]["hints"]["desktop-entry"], "merivane");
}

// Size decides, so 128 wins over 32, and the path becomes a file URI with its space written as
// %20. With no files, the theme name is passed through.
TEST(NotificationIcon, TheLargestFileAsAnAddressElseTheThemeName) {
  EXPECT_EQ(notification_icon({}, "merivane"), "merivane");
  EXPECT_EQ(notification_icon({{32, "/opt/m/icon 32.png"}, {128, "/opt/m/icon 128.png"}}, "merivane"),
            "file:///opt/m/icon%20128.png");
}

}  // namespace
}  // namespace merivane
