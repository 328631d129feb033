// Deep-link intake on its own: the directories, a stand-in setup
// window and the app's flags are all it is given. Before setup the practice
// form gets the token; afterwards the access-code screen asks the user, and
// the setup window is kept up for them.
#include <gtest/gtest.h>

#include "notices/deep_link.h"
#include "support/fake_services.h"
#include "support/test_support.h"

namespace merivane::testing {
namespace {

// What intake is given, over a data directory of its own.
struct Intake {
  void finish_setup() { write_text(tmp / "setup_complete", "1"); }
  DeepLinkIntake services() { return {paths, window, flags}; }

  TempDir tmp;
  AppPaths paths{tmp.path(), tmp / "resources", {}};
  FakeSetupWindow window;
  AppFlags flags;
};

TEST(DeepLinkHandling, BeforeSetupThePracticeFormTakesTheToken) {
  Intake in;
  handle_deep_link_token(in.services(), "code-1");
  ASSERT_EQ(in.window.events.size(), 1u);
  EXPECT_EQ(in.window.events[0].name, "deep-link-token");
  EXPECT_EQ(in.window.events[0].payload, Json("code-1"));
  EXPECT_EQ(in.window.brought_forward, 1);
  // The form is what the window is for anyway: nothing keeps it up.
  EXPECT_FALSE(in.flags.setup_window_wanted);
  EXPECT_FALSE(fs::exists(in.tmp / ".env"));
}

TEST(DeepLinkHandling, AfterSetupTheUserIsAskedAndNothingIsStored) {
  Intake in;
  in.finish_setup();
  handle_deep_link_token(in.services(), "sk-ant-api03-Secret_7");
  ASSERT_EQ(in.window.events.size(), 1u);
  EXPECT_EQ(in.window.events[0].name, "show-api-key-form");
  EXPECT_EQ(in.window.events[0].payload, (Json{{"setup_complete", true}, {"token", "sk-ant-api03-Secret_7"}}));
  EXPECT_EQ(in.window.brought_forward, 1);
  // A server start that opens the dashboards must not hide the question.
  EXPECT_TRUE(in.flags.setup_window_wanted);
  EXPECT_FALSE(fs::exists(in.tmp / ".env"));
}

TEST(DeepLinkHandling, WhatIsRefusedReachesNoWindow) {
  struct Case {
    const char* what;
    bool setup_done;
    bool window;  // the setup window was declared
    std::string token;
  };
  const std::vector<Case> cases = {
      {"a token a typed one would be refused as", true, true, "code\n1"},
      {"a blank token", true, true, " \t "},
      {"no setup window after setup", true, false, "code-1"},
      {"no setup window before setup", false, false, "code-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Intake in;
    if (c.setup_done) in.finish_setup();
    in.window.declared = c.window;
    ::testing::internal::CaptureStderr();
    handle_deep_link_token(in.services(), c.token);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(in.window.events.empty());
    EXPECT_EQ(in.window.brought_forward, 0);
    EXPECT_FALSE(in.flags.setup_window_wanted);
    // The token itself is never printed.
    EXPECT_EQ(err.find("code\n1"), std::string::npos) << err;
    EXPECT_EQ(err.find("code-1"), std::string::npos) << err;
  }
}

TEST(DeepLinkHandling, UrlsOfOurSchemeOnlyInOrder) {
  Intake in;
  handle_deep_link_urls(in.services(), {"merivane://token/first", "https://example.org/token/not-ours",
                                        "merivane://token", "MERIVANE://token/second&x=1", "merivane://",
                                        "mailto:a@example.org"});
  std::vector<Json> tokens;
  for (const auto& e : in.window.events) {
    EXPECT_EQ(e.name, "deep-link-token");
    tokens.push_back(e.payload);
  }
  EXPECT_EQ(tokens, (std::vector<Json>{Json("first"), Json("second&x=1")}));
}

}  // namespace
}  // namespace merivane::testing
