// The practice form's and the access token's commands through the headless
// shell, with a fake interpreter whose dashboard server never listens (so no
// test here binds the dashboard port) and a fake notify-send that records.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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

const char* const kPracticeConfig =
    "# Practice settings\n"
    "practitioner:\n"
    "  name: \"\"\n"
    "  name_suffix: \"\"\n"
    "  business_name: \"\"\n"
    "  email: \"\"\n"
    "\n"
    "ai:\n"
    "  provider: \"openai\"  # which service answers\n"
    "  model: \"gpt-4o\"\n";

const char* const kSavedNotification = "Merivane|Your access code is saved. AI features are on.|";

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Root ignores permission bits, so a file write is made to fail through the
// file-size limit, which binds root too: while it holds, nothing larger than
// `bytes` can be written.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

// Runs `fn` where the data directory cannot be written. As root that needs
// an unprivileged effective user ("nobody") for the call, since root passes
// every permission check; the saved user id lets the test return to root.
template <class Fn>
auto in_read_only_directory(AppFixture& f, Fn fn) {
  ::chmod(f.tmp.path().c_str(), 0755);
  ::chmod(f.data_dir.c_str(), 0555);
  bool root = ::geteuid() == 0;
  if (root) {
    EXPECT_EQ(::setegid(65534), 0);
    EXPECT_EQ(::seteuid(65534), 0);
  }
  auto result = fn();
  if (root) {
    EXPECT_EQ(::seteuid(0), 0);
    EXPECT_EQ(::setegid(0), 0);
  }
  ::chmod(f.data_dir.c_str(), 0755);
  return result;
}

class ConfigCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    f.set_mode("server_mode", "hang");  // never binds the dashboard port
    notifications = f.capture_notifications();
  }

  void TearDown() override {
    // Every supervisor ends with "server-error" (the fake server never
    // answers); they use the App, which must outlive them.
    if (f.app) f.shell.run_until([&] { return f.shell.events_named("server-error").size() >= launches; }, 5s);
  }

  Timings timings() {
    Timings t = testing::fast_timings();
    t.update_delay = 10h;  // no update check during these tests
    return t;
  }

  // First run up to the practice form, then the practice's own config.yaml.
  void first_launch() {
    f.make_app(timings());
    ::testing::internal::CaptureStderr();
    f.run_first_launch();
    ::testing::internal::GetCapturedStderr();
    write_text(f.data_dir / "config.yaml", kPracticeConfig);
  }

  // A later launch: the server starts at once.
  void normal_launch() {
    f.mark_setup_complete();
    write_text(f.data_dir / "config.yaml", kPracticeConfig);
    f.make_app(timings());
    f.start();
    ++launches;
    wait_for_servers(1);
  }

  void wait_for_servers(size_t n) {
    ASSERT_TRUE(f.shell.run_until([&] { return f.server_pids().size() >= n; })) << "server starts: " << n;
  }

  Result<Json> call(const std::string& name, Json args = Json::object()) {
    return f.shell.call("setup", name, std::move(args));
  }

  Json form(const std::string& api_key) {
    return {{"name", "Dr \"Q\" \\ X"}, {"business", "Praxis\nam See"}, {"email", "q@example.org"}, {"apiKey", api_key}};
  }

  AppFixture f;
  fs::path notifications;
  size_t launches = 0;
};

TEST_F(ConfigCommands, SaveConfigWritesTheAnswersTheCredentialAndStartsTheServer) {
  first_launch();
  write_text(f.data_dir / ".env", "DEBUG=1\nMERIVANE_TOKEN=\nOPENAI_API_KEY=sk-old\n");
  Json args = form("  ANTHROPIC_API_KEY='sk-ant-k1' ");
  args["enableProfileLearning"] = false;
  args["installTranscription"] = true;
  ASSERT_EQ(call("save_config", args), Json(nullptr));
  ++launches;

  EXPECT_EQ(read_text(f.data_dir / "config.yaml"),
            "# Practice settings\n"
            "practitioner:\n"
            "  name: \"Dr \\\"Q\\\" \\\\ X\"\n"
            "  name_suffix: \"\"\n"
            "  business_name: \"Praxis\\nam See\"\n"
            "  email: \"q@example.org\"\n"
            "\n"
            "ai:\n"
            "  provider: \"anthropic\"          # anthropic | openai | ollama\n"
            "  model: \"claude-sonnet-4-6\"");
  EXPECT_EQ(read_text(f.data_dir / ".env"), "DEBUG=1\nMERIVANE_TOKEN=\nOPENAI_API_KEY=\nANTHROPIC_API_KEY=sk-ant-k1");
  EXPECT_EQ(mode_of(f.data_dir / ".env"), 0600u);
  EXPECT_EQ(read_text(f.data_dir / "setup_complete"), "1");
  EXPECT_EQ(read_text(f.data_dir / "profile_learning_requested"), "off");
  wait_for_servers(1);
  ASSERT_TRUE(f.shell.run_until([&] { return !read_text(f.control / "server.args").empty(); }));
  EXPECT_EQ(read_text(f.control / "server.args"),
            "--no-open|" + (f.data_dir / "config.yaml").string() + "|" + (f.data_dir / ".env").string() + "|" +
                f.data_dir.string() + "|" + (f.data_dir / "pycache").string() + "|" + f.resource_dir.string() + "\n");

  // Saving again rewrites the same lines and starts the server again.
  args["enableProfileLearning"] = true;
  ASSERT_EQ(call("save_config", args), Json(nullptr));
  ++launches;
  EXPECT_EQ(read_text(f.data_dir / "profile_learning_requested"), "on");
  wait_for_servers(2);
}

TEST_F(ConfigCommands, SaveConfigWithoutACodeLeavesEnvAndTheAiBlockAlone) {
  first_launch();
  write_text(f.data_dir / ".env", "OPENAI_API_KEY=sk-kept\r\n");
  write_text(f.data_dir / "profile_learning_requested", "on");
  Json args = form(" \t ");
  args["installTranscription"] = nullptr;
  ASSERT_EQ(call("save_config", args), Json(nullptr));
  ++launches;
  EXPECT_EQ(read_text(f.data_dir / ".env"), "OPENAI_API_KEY=sk-kept\r\n");
  EXPECT_NE(read_text(f.data_dir / "config.yaml").find("  provider: \"openai\"  # which service answers\n"),
            std::string::npos);
  EXPECT_EQ(read_text(f.data_dir / "profile_learning_requested"), "on");  // absent flag: untouched
  EXPECT_EQ(read_text(f.data_dir / "setup_complete"), "1");
}

TEST_F(ConfigCommands, SaveConfigRefusesAPasteThatIsNotAToken) {
  first_launch();
  const std::string env = read_text(f.data_dir / ".env");
  struct Case {
    std::string api_key, error;
  };
  for (const Case& c : {Case{"\"''\"", "Access token cannot be empty"}, Case{"OPENAI_API_KEY=", "Access token cannot be empty"},
                        Case{"code\nEVIL=1", "Access token must be a single line"}}) {
    auto r = call("save_config", form(c.api_key));
    ASSERT_FALSE(r) << c.api_key;
    EXPECT_EQ(r.error().text, c.error);
  }
  EXPECT_EQ(read_text(f.data_dir / ".env"), env);
  EXPECT_EQ(read_text(f.data_dir / "config.yaml"), kPracticeConfig);
  EXPECT_FALSE(fs::exists(f.data_dir / "setup_complete"));
}

TEST_F(ConfigCommands, SaveConfigWithUnreadableConfigWritesNothing) {
  first_launch();
  const std::string env = read_text(f.data_dir / ".env");
  fs::remove(f.data_dir / "config.yaml");
  auto r = call("save_config", form("code-1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Could not read config.yaml: No such file or directory (os error 2)");

  fs::create_directory(f.data_dir / "config.yaml");
  r = call("save_config", form("code-1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Could not read config.yaml: Is a directory (os error 21)");

  EXPECT_EQ(read_text(f.data_dir / ".env"), env);
  EXPECT_FALSE(fs::exists(f.data_dir / "setup_complete"));
  EXPECT_TRUE(f.server_pids().empty());
}

TEST_F(ConfigCommands, SaveConfigWithUnwritableEnvWritesNothing) {
  first_launch();
  // A directory where .env should be: it cannot be read, so it is not replaced.
  fs::remove(f.data_dir / ".env");
  fs::create_directory(f.data_dir / ".env");
  auto r = call("save_config", form("code-1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Could not read .env: Is a directory (os error 21)");
  EXPECT_EQ(read_text(f.data_dir / "config.yaml"), kPracticeConfig);
  EXPECT_FALSE(fs::exists(f.data_dir / "setup_complete"));
  EXPECT_TRUE(f.server_pids().empty());
}

TEST_F(ConfigCommands, SaveConfigWithUnwritableConfigKeepsTheNewCredential) {
  first_launch();
  // A config.yaml too large to be written back under the limit; .env is small.
  const std::string big = std::string(kPracticeConfig) + "# " + std::string(8000, 'x') + "\n";
  write_text(f.data_dir / "config.yaml", big);
  Result<Json> r;
  {
    FileSizeLimit limit(4096);
    r = call("save_config", form("code-1"));
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Could not write config.yaml: File too large (os error 27)");
  EXPECT_EQ(read_text(f.data_dir / "config.yaml"), big);
  EXPECT_NE(read_text(f.data_dir / ".env").find("MERIVANE_TOKEN=code-1"), std::string::npos);
  EXPECT_FALSE(fs::exists(f.data_dir / "setup_complete"));
  EXPECT_TRUE(f.server_pids().empty());
}

TEST_F(ConfigCommands, SaveConfigWithUnwritableMarkerKeepsConfigWritten) {
  first_launch();
  fs::create_directory(f.data_dir / "setup_complete");
  auto r = call("save_config", form(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Is a directory (os error 21)");  // the system's text alone
  EXPECT_NE(read_text(f.data_dir / "config.yaml").find("  email: \"q@example.org\""), std::string::npos);
  EXPECT_TRUE(f.server_pids().empty());
}

TEST_F(ConfigCommands, SaveConfigIgnoresAnUnwritableProfileChoice) {
  first_launch();
  fs::create_directories(f.data_dir / "profile_learning_requested" / "x");
  Json args = form("");
  args["enableProfileLearning"] = true;
  ASSERT_EQ(call("save_config", args), Json(nullptr));
  ++launches;
  EXPECT_EQ(read_text(f.data_dir / "setup_complete"), "1");
  wait_for_servers(1);
}

TEST_F(ConfigCommands, SaveConfigInAReadOnlyDataDirectoryWritesNothing) {
  first_launch();
  const std::string env = read_text(f.data_dir / ".env");
  auto with_code = in_read_only_directory(f, [&] { return call("save_config", form("code-1")); });
  ASSERT_FALSE(with_code);
  // .env (private) cannot even be read there, and is never rewritten blind.
  EXPECT_EQ(with_code.error().text, "Could not read .env: Permission denied (os error 13)");
  auto without_code = in_read_only_directory(f, [&] { return call("save_config", form("")); });
  ASSERT_FALSE(without_code);
  EXPECT_EQ(without_code.error().text, "Could not write config.yaml: Permission denied (os error 13)");

  EXPECT_EQ(read_text(f.data_dir / ".env"), env);
  EXPECT_EQ(read_text(f.data_dir / "config.yaml"), kPracticeConfig);
  EXPECT_FALSE(fs::exists(f.data_dir / "setup_complete"));
  std::vector<std::string> leftovers;
  for (const auto& e : fs::directory_iterator(f.data_dir))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) leftovers.push_back(e.path().string());
  EXPECT_TRUE(leftovers.empty());
}

TEST_F(ConfigCommands, BadArgumentsAreRejectedBeforeAnythingIsWritten) {
  first_launch();
  const std::string env = read_text(f.data_dir / ".env");
  Json args = form("code-1");
  args["installTranscription"] = "yes";
  EXPECT_FALSE(call("save_config", args));
  EXPECT_FALSE(call("save_config", {{"name", "N"}, {"business", "B"}, {"email", "E"}}));
  EXPECT_FALSE(call("save_api_key", {{"apikey", "code-1"}}));
  EXPECT_EQ(read_text(f.data_dir / "config.yaml"), kPracticeConfig);
  EXPECT_FALSE(fs::exists(f.data_dir / "setup_complete"));
  EXPECT_EQ(read_text(f.data_dir / ".env"), env);
}

TEST_F(ConfigCommands, AiAlreadyConfiguredAndTranscriptionAvailable) {
  first_launch();
  EXPECT_EQ(call("ai_already_configured"), Json(false));  // the template's empty MERIVANE_TOKEN=
  write_text(f.data_dir / ".env", "OPENAI_API_KEY=   \n");
  EXPECT_EQ(call("ai_already_configured"), Json(false));
  write_text(f.data_dir / ".env", "MERIVANE_TOKEN=\nOPENAI_API_KEY=sk-1\n");
  EXPECT_EQ(call("ai_already_configured"), Json(true));

  EXPECT_EQ(call("transcription_available"), (Json{{"supported", false}, {"ready", false}}));
  write_text(f.data_dir / "transcription_ready", "");
  EXPECT_EQ(call("transcription_available"), (Json{{"supported", false}, {"ready", true}}));
}

TEST_F(ConfigCommands, SaveApiKeyStoresRestartsTheServerAndTellsTheUser) {
  normal_launch();
  write_text(f.data_dir / ".env", "MERIVANE_TOKEN=old-code\n");
  pid_t first = f.server_pids().at(0);
  ASSERT_TRUE(process_alive(first));

  ::testing::internal::CaptureStderr();
  auto r = call("save_api_key", {{"apiKey", "  OPENAI_API_KEY=\"sk-proj-Secret9\"  "}});
  ++launches;
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, Json(nullptr));
  wait_for_servers(2);
  ASSERT_TRUE(f.shell.run_until([&] { return !read_text(notifications).empty(); }));
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(read_text(f.data_dir / ".env"), "MERIVANE_TOKEN=\nOPENAI_API_KEY=sk-proj-Secret9");
  EXPECT_EQ(mode_of(f.data_dir / ".env"), 0600u);
  // The provider already was OpenAI's: the user's own model stays.
  EXPECT_EQ(read_text(f.data_dir / "config.yaml"), kPracticeConfig);
  // The old server was stopped before the new one started.
  EXPECT_FALSE(process_alive(first));
  EXPECT_NE(f.server_pids().at(1), first);
  EXPECT_EQ(read_text(notifications), std::string(kSavedNotification) + "\n");
  EXPECT_EQ(err.find("Secret9"), std::string::npos) << err;

  EXPECT_EQ(call("ai_already_configured"), Json(true));
}

TEST_F(ConfigCommands, SaveApiKeyRefusalsAndFailuresDoNotRestart) {
  normal_launch();
  const std::string env = "MERIVANE_TOKEN=old-code\n";
  write_text(f.data_dir / ".env", env);
  pid_t first = f.server_pids().at(0);

  struct Case {
    std::string api_key, error;
  };
  for (const Case& c : {Case{"", "Access token cannot be empty"}, Case{" \xE3\x80\x80 ", "Access token cannot be empty"},
                        Case{"''", "Access token cannot be empty"},
                        Case{"code\r\nOPENAI_API_KEY=x", "Access token must be a single line"}}) {
    auto r = call("save_api_key", {{"apiKey", c.api_key}});
    ASSERT_FALSE(r) << c.api_key;
    EXPECT_EQ(r.error().text, c.error);
  }
  EXPECT_EQ(read_text(f.data_dir / ".env"), env);

  // .env cannot be read, so it is not replaced: nothing else happens.
  fs::remove(f.data_dir / ".env");
  fs::create_directory(f.data_dir / ".env");
  auto r = call("save_api_key", {{"apiKey", "sk-ant-k"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Could not read .env: Is a directory (os error 21)");
  EXPECT_EQ(read_text(f.data_dir / "config.yaml"), kPracticeConfig);
  fs::remove(f.data_dir / ".env");

  // config.yaml cannot be written back: the credential stays stored.
  const std::string big = std::string(kPracticeConfig) + "# " + std::string(8000, 'x') + "\n";
  write_text(f.data_dir / "config.yaml", big);
  {
    FileSizeLimit limit(4096);
    r = call("save_api_key", {{"apiKey", "sk-ant-k"}});
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Could not write config.yaml: File too large (os error 27)");
  EXPECT_EQ(read_text(f.data_dir / ".env"), "ANTHROPIC_API_KEY=sk-ant-k");
  EXPECT_EQ(read_text(f.data_dir / "config.yaml"), big);

  EXPECT_TRUE(process_alive(first));
  EXPECT_EQ(f.server_pids().size(), 1u);
  EXPECT_EQ(read_text(notifications), "");
}

TEST_F(ConfigCommands, SaveApiKeyWithoutConfigStillRestarts) {
  normal_launch();
  fs::remove(f.data_dir / "config.yaml");
  ASSERT_EQ(call("save_api_key", {{"apiKey", "code-2"}}), Json(nullptr));
  ++launches;
  EXPECT_EQ(read_text(f.data_dir / ".env"), "MERIVANE_TOKEN=code-2");
  EXPECT_FALSE(fs::exists(f.data_dir / "config.yaml"));
  wait_for_servers(2);
}

}  // namespace
}  // namespace merivane
