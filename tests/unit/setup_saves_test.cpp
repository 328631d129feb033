// The setup part on its own: what the practice form and the access-code
// screen store, which server start or restart they ask for, what the user
// is told, and what a run does when the application quits under it. The
// server's control and the notifications are stand-ins; the files are real.
#include <gtest/gtest.h>

#include "base/credentials.h"
#include "setup/config_writer.h"
#include "setup/pipeline.h"
#include "support/fake_services.h"
#include "support/test_support.h"

namespace merivane::testing {
namespace {

const char* const kConfig =
    "practitioner:\n  name: old\n  business_name: old\n  email: old\nai:\n  provider: \"openai\"\n";

struct SetupPart {
  SetupPart() {
    fs::create_directories(tmp / "data");
    write_text(tmp / "data" / "config.yaml", kConfig);
    register_config_commands(commands, paths, server, notifier, flags);
  }
  fs::path data() const { return tmp / "data"; }
  Result<Json> call(const std::string& name, const Json& args) {
    std::optional<Result<Json>> answer;
    commands.dispatch(threads, name, args, [&](Result<Json> r) { answer = std::move(r); });
    EXPECT_TRUE(answer) << name << " answered later than the call";
    return answer ? *answer : Result<Json>(fail("no answer"));
  }

  TempDir tmp;
  AppPaths paths{tmp / "data", tmp / "resources", {}};
  FakeServerControl server;
  FakeNotifier notifier;
  AppFlags flags;
  OwnedThreads threads;
  Commands commands;
};

PracticeForm form(std::string api_key = {}) {
  PracticeForm f;
  f.practitioner = {"Dr Ada Example", "Example Practice", "ada@example.org"};
  f.api_key = std::move(api_key);
  f.enable_profile_learning = false;
  return f;
}

TEST(SetupSaves, ThePracticeFormIsWrittenThenTheServerStarts) {
  SetupPart p;
  ASSERT_TRUE(save_config(p.paths, p.server, form("sk-ant-api03-Key_1")));
  std::string config = read_text(p.data() / "config.yaml");
  EXPECT_NE(config.find("  name: \"Dr Ada Example\"\n"), std::string::npos) << config;
  EXPECT_NE(config.find("  business_name: \"Example Practice\"\n"), std::string::npos) << config;
  // The typed key's provider replaces the old one.
  EXPECT_NE(config.find("\n  provider: \"anthropic\""), std::string::npos) << config;
  EXPECT_NE(read_text(p.data() / ".env").find("ANTHROPIC_API_KEY=sk-ant-api03-Key_1"), std::string::npos);
  EXPECT_EQ(fs::status(p.data() / ".env").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_text(p.data() / "setup_complete"), "1");
  EXPECT_EQ(read_text(p.data() / "profile_learning_requested"), "off");
  ASSERT_EQ(p.server.launches.size(), 1u);
  EXPECT_EQ(p.server.launches[0].data_dir, p.data());
  EXPECT_EQ(p.server.launches[0].resource_dir, p.tmp / "resources");
}

TEST(SetupSaves, WhatIsRefusedChangesNothingAndStartsNothing) {
  struct Case {
    const char* what;
    std::string api_key;
    bool config_present;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a pasted key of two lines", "sk-ant-one\nsk-ant-two", true, kTokenNotSingleLineText},
      {"no config.yaml to fill in", "", false, "Could not read config.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetupPart p;
    if (!c.config_present) fs::remove(p.data() / "config.yaml");
    auto saved = save_config(p.paths, p.server, form(c.api_key));
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().text.starts_with(c.error)) << saved.error().text;
    if (c.config_present) {
      EXPECT_EQ(read_text(p.data() / "config.yaml"), kConfig);
    }
    EXPECT_FALSE(fs::exists(p.data() / ".env"));
    EXPECT_FALSE(fs::exists(p.data() / "setup_complete"));
    EXPECT_TRUE(p.server.launches.empty());
  }
}

TEST(SetupSaves, TheAccessCodeIsStoredTheServerRestartedAndTheUserTold) {
  SetupPart p;
  p.flags.setup_window_wanted = true;
  auto answer = p.call("save_api_key", {{"apiKey", "  sk-ant-api03-New_2  "}});
  ASSERT_TRUE(answer) << answer.error().text;
  // Stored as typed, without the spaces around it.
  std::string env = read_text(p.data() / ".env");
  EXPECT_NE(env.find("ANTHROPIC_API_KEY=sk-ant-api03-New_2"), std::string::npos) << env;
  EXPECT_EQ(env.find(" "), std::string::npos) << env;
  EXPECT_EQ(p.server.restarts, 1);
  EXPECT_TRUE(p.server.launches.empty());
  auto sent = p.notifier.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].title, "Merivane");
  EXPECT_EQ(sent[0].text, "Your access token is saved. AI features are on.");
  // The request that kept the setup window up is done.
  EXPECT_FALSE(p.flags.setup_window_wanted);
}

TEST(SetupSaves, ABlankAccessCodeIsRefusedWithTheWindowKept) {
  SetupPart p;
  p.flags.setup_window_wanted = true;
  auto answer = p.call("save_api_key", {{"apiKey", " \t "}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, kTokenEmptyText);
  EXPECT_FALSE(fs::exists(p.data() / ".env"));
  EXPECT_EQ(p.server.restarts, 0);
  EXPECT_TRUE(p.notifier.sent().empty());
  EXPECT_TRUE(p.flags.setup_window_wanted);
}

TEST(SetupSaves, SavingTheFormLetsTheDashboardsTakeOver) {
  SetupPart p;
  p.flags.setup_window_wanted = true;
  auto answer = p.call("save_config", {{"name", "N"}, {"business", "B"}, {"email", "E"}, {"apiKey", ""}});
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_FALSE(p.flags.setup_window_wanted);
  EXPECT_EQ(p.server.launches.size(), 1u);
}

// A run the application quits under ends with the quitting text and shows
// the page no progress: nobody reads it.
TEST(SetupRun, AQuitBeforeTheFirstStepRunsNothing) {
  TempDir tmp;
  OwnedThreads threads;
  Timings timings;
  std::vector<Json> progress;
  SetupRunner run{threads, timings, [&](const Json& p) { progress.push_back(p); }};
  threads.request_stop();
  auto gate = std::make_shared<StartupGate>();
  AppPaths paths{tmp / "data", tmp / "resources", tmp / "no-uv"};
  auto st = run_setup_pipeline(run, paths, gate);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "setup stopped: the application is quitting");
  EXPECT_TRUE(progress.empty());
  // The gate no longer listens: a late ui_ready is dropped, not kept.
  gate->send();
  EXPECT_FALSE(gate->wait(milliseconds(0)));
}

// A package refresh that cannot build its new environment leaves the one in
// use as it was, and its progress speaks of an update.
TEST(SetupRun, AFailedRefreshLeavesTheEnvironmentInUse) {
  TempDir tmp;
  OwnedThreads threads;
  Timings timings;
  std::vector<Json> progress;
  SetupRunner run{threads, timings, [&](const Json& p) { progress.push_back(p); }};
  write_text(tmp / "data" / "venv" / "bin" / "python", "the environment in use");
  AppPaths paths{tmp / "data", tmp / "resources", tmp / "no-uv"};
  auto st = refresh_packages(run, paths);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("Failed to run uv")) << st.error().text;
  EXPECT_EQ(read_text(tmp / "data" / "venv" / "bin" / "python"), "the environment in use");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0], (Json{{"step", "Updating the practice software…"}, {"percent", 20}, {"updating", true}}));
}

}  // namespace
}  // namespace merivane::testing
