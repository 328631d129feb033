// Deep links through the headless shell: before setup the practice form takes
// the token; afterwards the access-code screen shows it and nothing is stored
// until the user saves it there.
#include <gtest/gtest.h>

#include "support/app_fixture.h"

namespace merivane {
namespace {

using namespace std::chrono_literals;
using testing::AppFixture;
using testing::process_alive;
using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

const char* const kConfig = "practitioner:\n  name: \"Jane\"\nai:\n  provider: \"openai\"\n  model: \"gpt-4o\"\n";
const char* const kEnv = "MERIVANE_TOKEN=\nOPENAI_API_KEY=sk-current\n";

class DeepLinkIntake : public ::testing::Test {
 protected:
  void SetUp() override {
    f.set_mode("server_mode", "hang");  // never binds the dashboard port
    notifications = f.capture_notifications();
  }

  void TearDown() override {
    // The supervisors use the App, which must outlive them; each ends with
    // "server-error" because the fake server never answers.
    if (f.app) f.shell.run_until([&] { return f.shell.events_named("server-error").size() >= launches; }, 5s);
  }

  Timings timings() {
    Timings t = testing::fast_timings();
    t.update_delay = 10h;
    return t;
  }

  void first_launch() {
    f.make_app(timings());
    ::testing::internal::CaptureStderr();
    f.run_first_launch();
    ::testing::internal::GetCapturedStderr();
    write_text(f.data_dir / "config.yaml", kConfig);
    write_text(f.data_dir / ".env", kEnv);
    (void)f.shell.hide_window("setup");
  }

  void normal_launch() {
    f.mark_setup_complete();
    write_text(f.data_dir / "config.yaml", kConfig);
    write_text(f.data_dir / ".env", kEnv);
    f.make_app(timings());
    f.start();
    ++launches;
    ASSERT_TRUE(f.shell.run_until([&] { return f.server_pids().size() == 1; }));
    // Let the launch's supervisor give up on the silent server (it brings the
    // setup window back with "server-error"), then put the window away.
    f.shell.run_until([&] { return !f.shell.events_named("server-error").empty(); }, 5s);
    f.shell.pump();
    (void)f.shell.hide_window("setup");
  }

  // Delivers URLs as the system's open-URL event does; returns what went to
  // standard error meanwhile.
  std::string deliver(const std::vector<std::string>& urls) {
    ::testing::internal::CaptureStderr();
    f.shell.deliver_urls(urls);
    f.shell.pump();
    return ::testing::internal::GetCapturedStderr();
  }

  std::vector<Json> api_key_forms() const {
    std::vector<Json> out;
    for (const auto& e : f.shell.events_named("show-api-key-form")) out.push_back(e.payload);
    return out;
  }

  AppFixture f;
  fs::path notifications;
  size_t launches = 0;
};

TEST_F(DeepLinkIntake, BeforeSetupTheFormTakesTheTokenAndNothingIsWritten) {
  first_launch();
  ASSERT_FALSE(f.shell.window_is_visible("setup"));
  deliver({"merivane://token?value=code-1"});

  EXPECT_TRUE(f.shell.window_is_visible("setup"));
  EXPECT_TRUE(f.shell.window_is_focused("setup"));
  EXPECT_EQ(f.events_text("deep-link-token"), std::vector<std::string>{"code-1"});
  EXPECT_TRUE(api_key_forms().empty());
  EXPECT_EQ(read_text(f.data_dir / ".env"), kEnv);
  EXPECT_EQ(read_text(f.data_dir / "config.yaml"), kConfig);

  // The page then saves the practice form with the code.
  ASSERT_TRUE(f.shell.call("setup", "save_config",
                           {{"name", "Jane"}, {"business", "B"}, {"email", "e@x"}, {"apiKey", "code-1"}}));
  ++launches;
  EXPECT_EQ(read_text(f.data_dir / ".env"), "MERIVANE_TOKEN=code-1\nOPENAI_API_KEY=");
}

TEST_F(DeepLinkIntake, BeforeSetupEveryUrlOfADeliveryIsHandledInOrder) {
  first_launch();
  deliver({"merivane://token/first", "https://example.org/token/not-ours", "merivane://token",
           "MERIVANE://token/second&x=1", "merivane://"});
  EXPECT_EQ(f.events_text("deep-link-token"), (std::vector<std::string>{"first", "second&x=1"}));
  EXPECT_EQ(read_text(f.data_dir / ".env"), kEnv);
}

TEST_F(DeepLinkIntake, AfterSetupTheTokenWaitsForTheUsersSave) {
  normal_launch();
  pid_t server = f.server_pids().at(0);
  std::string err = deliver({"merivane://token/sk-ant-api03-Secret_7"});

  // Nothing is stored, nothing restarts, nobody is told yet.
  EXPECT_EQ(read_text(f.data_dir / ".env"), kEnv);
  EXPECT_EQ(read_text(f.data_dir / "config.yaml"), kConfig);
  EXPECT_TRUE(process_alive(server));
  EXPECT_TRUE(f.events_text("deep-link-token").empty());
  // The access-code screen comes to the front, filled with the token.
  EXPECT_TRUE(f.shell.window_is_visible("setup"));
  EXPECT_TRUE(f.shell.window_is_focused("setup"));
  EXPECT_EQ(api_key_forms(), (std::vector<Json>{{{"setup_complete", true}, {"token", "sk-ant-api03-Secret_7"}}}));
  EXPECT_EQ(err.find("Secret_7"), std::string::npos) << err;

  // The user saves it: stored under its key, the others blanked, provider
  // switched, server restarted, user told.
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(f.shell.call("setup", "save_api_key", {{"apiKey", "sk-ant-api03-Secret_7"}}), Json(nullptr));
  ++launches;
  ASSERT_TRUE(f.shell.run_until([&] { return f.server_pids().size() == 2 && !read_text(notifications).empty(); }));
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_text(f.data_dir / ".env"), "MERIVANE_TOKEN=\nOPENAI_API_KEY=\nANTHROPIC_API_KEY=sk-ant-api03-Secret_7");
  EXPECT_NE(read_text(f.data_dir / "config.yaml").find("provider: \"anthropic\""), std::string::npos);
  EXPECT_FALSE(process_alive(server));
  EXPECT_EQ(read_text(notifications),
            "Merivane|Your access code is saved. AI features are on.|\n");
  EXPECT_EQ(err.find("Secret_7"), std::string::npos) << err;
}

TEST_F(DeepLinkIntake, AfterSetupTwoUrlsInOneDeliveryLeaveTheLastOnTheScreen) {
  normal_launch();
  deliver({"merivane://token?value=code-1", "merivane://token?value=code-2&src=mail"});
  auto forms = api_key_forms();
  ASSERT_EQ(forms.size(), 2u);
  EXPECT_EQ(forms[0]["token"], "code-1");
  EXPECT_EQ(forms[1]["token"], "code-2&src=mail");
  EXPECT_EQ(read_text(f.data_dir / ".env"), kEnv);
}

TEST_F(DeepLinkIntake, ASecondLaunchForwardsItsLink) {
  normal_launch();
  ::testing::internal::CaptureStderr();
  f.shell.deliver_second_instance({"merivane://token/code-9"});
  f.shell.pump();
  ::testing::internal::GetCapturedStderr();
  auto forms = api_key_forms();
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(forms[0]["token"], "code-9");
}

TEST_F(DeepLinkIntake, TokensThatAreNotOneLineAreIgnored) {
  normal_launch();
  std::string err = deliver({"merivane://token/abc\tSecretTail", "merivane://token?value=''"});
  EXPECT_TRUE(api_key_forms().empty());
  EXPECT_FALSE(f.shell.window_is_visible("setup"));
  EXPECT_NE(err.find("[merivane] deep-link token ignored: Access token must be a single line"), std::string::npos)
      << err;
  EXPECT_NE(err.find("[merivane] deep-link token ignored: Access token cannot be empty"), std::string::npos) << err;
  EXPECT_EQ(err.find("SecretTail"), std::string::npos) << err;
}

}  // namespace
}  // namespace merivane
