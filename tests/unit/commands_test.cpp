// Argument decoding of the command bridge and the opener's address rule.
#include "base/bundle_config.h"
#include "base/commands.h"

#include <gtest/gtest.h>

#include "support/headless_shell.h"
#include "base/services.h"
#include "app/app.h"
#include "support/app_fixture.h"

namespace merivane {
namespace {

// Commands that answer before dispatch returns, as these do.
Result<Json> dispatch_now(const Commands& commands, OwnedThreads& threads, const std::string& name,
                          const Json& args) {
  // Stays empty until the callback runs. The callback holds a reference to this local, so a
  // command that answered after dispatch returned would write to a dead stack frame; use this
  // helper only for commands that answer at once.
  std::optional<Result<Json>> answer;
  commands.dispatch(threads, name, args, [&](Result<Json> r) { answer = std::move(r); });
  // EXPECT rather than ASSERT, since ASSERT returns without a value and this function must return
  // one; the fallback below gives the caller an ordinary error.
  EXPECT_TRUE(answer.has_value()) << name;
  return answer ? *answer : fail("not answered");
}

// Shows whether the handler ran, and with which decoded arguments.
struct Recorder {
  int runs = 0;
  CommandArgs last;
};

TEST(Commands, DecodesArgumentsStrictlyBeforeAnythingRuns) {
  OwnedThreads threads;
  Commands commands;
  Recorder rec;
  // A Text argument must be present and a string, though an empty one will do; an OptFlag may be
  // missing or null, but any other value must be a boolean.
  commands.add("save", {{"name", ArgType::Text}, {"apiKey", ArgType::Text}, {"flag", ArgType::OptFlag}},
               [&](const CommandArgs& a) -> Result<Json> {
                 ++rec.runs;
                 rec.last = a;
                 return Json("ok");
               });
  struct Case {
    Json args;
    std::string error;  // empty: accepted
  } cases[] = {
      {{{"name", "n"}, {"apiKey", ""}}, ""},
      {{{"name", "n"}, {"apiKey", ""}, {"flag", nullptr}}, ""},
      {{{"name", "n"}, {"apiKey", ""}, {"flag", true}}, ""},
      {{{"apiKey", ""}}, "invalid args `name` for command `save`: command save missing required key name"},
      {{{"name", nullptr}, {"apiKey", ""}}, "invalid args `name` for command `save`: expected a string, found null"},
      {{{"name", 3}, {"apiKey", ""}}, "invalid args `name` for command `save`: expected a string, found a number"},
      // Keys are case-sensitive.
      {{{"name", "n"}, {"apikey", ""}}, "invalid args `apiKey` for command `save`: command save missing required key apiKey"},
      {{{"name", "n"}, {"apiKey", ""}, {"flag", "yes"}},
       "invalid args `flag` for command `save`: expected a boolean, found a string"},
      {Json::array(), "invalid args `name` for command `save`: command save missing required key name"},
  };
  int accepted = 0;
  for (const auto& c : cases) {
    auto r = dispatch_now(commands, threads, "save", c.args);
    if (c.error.empty()) {
      // ASSERT ends the test here, because the lines after each check rely on which side of the
      // result is filled.
      ASSERT_TRUE(r) << c.args.dump() << ": " << r.error().text;
      ++accepted;
    } else {
      ASSERT_FALSE(r) << c.args.dump();
      EXPECT_EQ(r.error().text, c.error);
    }
  }
  // Three of the nine cases are accepted, so the handler must have run three times.
  EXPECT_EQ(rec.runs, accepted);  // a rejected call never reached the command
  // Depends on the order of the table: the third case is the last accepted one and passes true,
  // and the rejected cases after it must not overwrite what was recorded.
  EXPECT_EQ(rec.last.flag("flag"), true);

  // Command names are case-sensitive too: "save" is registered, "Save" is not.
  auto unknown = dispatch_now(commands, threads, "Save", Json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "command Save not found");
}

TEST(Commands, AHandlerThatThrowsStillAnswers) {
  OwnedThreads threads;
  Commands commands;
  // The exception must not escape dispatch; it comes back as an error made of the command's name
  // and the exception's text.
  commands.add("boom", {}, [](const CommandArgs&) -> Result<Json> { throw std::runtime_error("bad"); });
  auto r = dispatch_now(commands, threads, "boom", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "command boom failed: bad");
}

TEST(OpenUrl, PassesOnlySafeAddressesAndAlwaysSucceeds) {
  testing::AppFixture f;
  f.make_app(f.recording_timings());
  f.run_first_launch();
  auto& shell = f.shell;
  for (const char* url : {"https://merivane.example/start", "file:///etc/passwd", "-x", "mailto:a@b.c"}) {
    // A refused address gives the same null success as an opened one, so the page cannot tell them
    // apart; only the shell's record below shows that two of the four went through, in call order.
    auto r = shell.call("setup", "open_url", {{"url", url}});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
  }
  EXPECT_EQ(shell.opened_externally(), (std::vector<std::string>{"https://merivane.example/start", "mailto:a@b.c"}));
  // A number fails while the arguments are decoded, before the address rule applies, so this call
  // does report an error.
  EXPECT_FALSE(shell.call("setup", "open_url", {{"url", 5}}));
}

// A call needs both a window label with the grant and the application's own origin; the cases
// break one of the two at a time.
TEST(PageOrigin, PagesOfOtherOriginsAndWindowsWithoutTheGrantAreRefused) {
  testing::AppFixture f;
  f.make_app(f.recording_timings());
  f.run_first_launch();
  auto& shell = f.shell;
  // The dashboard's own pages live in windows with the grant but another origin.
  auto from_dashboard = shell.call("main", "open_url", {{"url", "https://x.example/y"}}, PageOrigin::Other);
  ASSERT_FALSE(from_dashboard);
  EXPECT_NE(from_dashboard.error().text.find("not allowed"), std::string::npos);
  // Only the setup window, "main" and "main-*" have the bridge.
  for (const char* label : {"other", "mainly", "setup-2"})
    EXPECT_FALSE(shell.call(label, "open_url", {{"url", "https://x.example/y"}}, PageOrigin::App)) << label;
  // The label matches "main-*", so the origin alone causes this refusal, and it holds for a
  // facility as it does for a command.
  EXPECT_FALSE(shell.call("main-3", "facility:open", {{"url", "https://x.example/y"}}, PageOrigin::Other));
  // Has to come before the permitted call below, which would add an entry; up to here all five
  // calls were refused and none may have opened anything.
  EXPECT_TRUE(shell.opened_externally().empty());
  // The facilities themselves: the opener's rule, and no resizing at all.
  EXPECT_TRUE(shell.call("setup", "facility:open", {{"url", "https://x.example/y"}}));
  // Unlike the open_url command, the facility reports a refused address as an error.
  EXPECT_FALSE(shell.call("setup", "facility:open", {{"url", "file:///etc/passwd"}}));
  // Same window as the permitted call above, so it is the facility that is refused, not the
  // caller.
  EXPECT_FALSE(shell.call("setup", "facility:set_size", {{"width", 560}, {"height", 640}}));
}

}  // namespace
}  // namespace merivane
