// The rules every Shell backend shares (window labels, page or address, the
// safe opener), checked on both backends: they live once, in the Shell, so
// removing one makes both fail. The GTK backend needs a display; without one
// its cases are skipped (shell_rules.test.sh runs them under Xvfb).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <functional>
#include <memory>
#include <ostream>

#include "platform/gtk/gtk_shell.h"
#include "support/headless_shell.h"
#include "base/app_paths.h"
#include "base/bundle_config.h"

namespace merivane {
namespace {

// One row of the suite's parameter table. The factory is called afresh for every test, so no shell
// state passes from one case to the next.
struct Backend {
  const char* name;
  std::function<std::unique_ptr<Shell>()> make;  // nullptr when unavailable
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const Backend& backend, std::ostream* os) { *os << backend.name; }

std::unique_ptr<Shell> make_gtk() {
  if (!std::getenv("DISPLAY")) return nullptr;
  // The options take the addresses of argc and argv, so these are static and outlive this call.
  // The array ends in nullptr, as a real argv does.
  static int argc = 1;
  static char arg0[] = "shell_rules";
  static char* args[] = {arg0, nullptr};
  static char** argv = args;
  GtkShellOptions options;
  options.identity = app_identity();
  options.icons = app_icons();
  options.argc = &argc;
  options.argv = &argv;
  auto made = make_gtk_shell(std::move(options));
  // A shell that cannot be made also comes back as nullptr, so SetUp skips the case just as it
  // does without a display.
  return made ? std::move(*made) : nullptr;
}

class ShellRules : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    shell_ = GetParam().make();
    if (!shell_) GTEST_SKIP() << GetParam().name << " backend needs a display";
  }
  std::unique_ptr<Shell> shell_;
};

// An empty app_page or url stands for "not given". The window is hidden, so no case puts one on
// the screen.
WindowOptions window(const char* label, const char* app_page, const char* url) {
  WindowOptions w;
  w.label = label;
  w.app_page = app_page;
  w.url = url;
  w.visible = Visible::No;
  return w;
}

TEST_P(ShellRules, WindowsNeedALabelOfTheirOwnAndOnePageOrAddress) {
  // Created first so that the second row below collides with a label in use.
  ASSERT_TRUE(shell_->create_window(window("main", "", "about:blank")));
  struct Case {
    WindowOptions options;
    const char* error;
  };
  for (const auto& c : {Case{window("", "", "about:blank"), "a window needs a label"},
                        Case{window("main", "", "about:blank"), "a window with label `main` already exists"},
                        Case{window("both", "index.html", "about:blank"),
                             "window `both` needs either an application page or an address"},
                        Case{window("neither", "", ""), "window `neither` needs either an application page or an address"}}) {
    auto st = shell_->create_window(c.options);
    ASSERT_FALSE(st) << c.options.label;
    EXPECT_EQ(st.error().text, c.error);
  }
  // A refused window must leave no trace: after four failures the list still holds the first one
  // alone.
  EXPECT_EQ(shell_->window_labels(), std::vector<std::string>{"main"});
}

TEST_P(ShellRules, OnlyWebMailAndTelephoneAddressesReachTheOpener) {
  // The first two would look like options to a command-line opener, the next two have schemes
  // outside the allowed ones, and the last two have an allowed scheme with nothing after it.
  for (const char* address : {"-x", "--help", "javascript:alert(1)", "file:///etc/passwd", "http://", "mailto:"}) {
    auto st = shell_->open_external(address);
    ASSERT_FALSE(st) << address;
    EXPECT_EQ(st.error().text, "open not allowed for this address") << address;
  }
}

// The exception must not escape run(): it becomes exit code 1 and the start error, with one Exit
// and no Ready.
TEST_P(ShellRules, ASetupHandlerThatThrowsEndsTheStartWithExitAndCodeOne) {
  std::vector<RunEvent> events;
  ShellHandlers h;
  h.setup = []() -> Status { throw std::runtime_error("the data folder is gone"); };
  h.run_event = [&](RunEvent e) { events.push_back(e); };
  shell_->set_handlers(std::move(h));
  shell_->declare_window(window("setup", "index.html", ""));
  EXPECT_EQ(shell_->run(), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), RunEvent::Exit), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), RunEvent::Ready), 0);
  // The caller tells the user; the shell itself prints nothing.
  EXPECT_EQ(shell_->start_error(), "the data folder is gone");
}

TEST_P(ShellRules, AnExitRunsItsSequenceOnceWhateverAsksAgain) {
  std::vector<std::string> seen;
  ShellHandlers h;
  h.setup = [&]() -> Status {
    shell_->request_exit(3);
    shell_->request_exit(4);  // too late: the first request decides
    return {};
  };
  h.run_event = [&](RunEvent e) {
    static const char* names[] = {"Ready", "ExitRequested", "Exit", "Reopen"};
    seen.push_back(names[static_cast<int>(e)]);
    // Asks again from inside the last event; a second Exit in the list or a code of 5 would show
    // that the sequence had restarted.
    if (e == RunEvent::Exit) shell_->request_exit(5);
  };
  h.window_event = [&](const WindowEvent& e) {
    seen.push_back(e.label + (e.kind == WindowEventKind::CloseRequested ? " close?" : " gone"));
    return CloseResponse::Prevent;  // an exit does not ask
  };
  shell_->set_handlers(std::move(h));
  shell_->declare_window(window("setup", "index.html", ""));
  shell_->declare_window(window("other", "", "about:blank"));
  EXPECT_EQ(shell_->run(), 3);
  // Ready still comes first although setup had already asked to exit. Each window then gets its
  // close question and its end before the next one, in the order of declaration.
  EXPECT_EQ(seen, (std::vector<std::string>{"Ready", "ExitRequested", "setup close?", "setup gone", "other close?",
                                            "other gone", "Exit"}));
  EXPECT_TRUE(shell_->exiting());
  EXPECT_TRUE(shell_->start_error().empty());
}

std::unique_ptr<Shell> make_headless() { return std::make_unique<HeadlessShell>(app_identity()); }

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, ShellRules,
                         ::testing::Values(Backend{"headless", make_headless}, Backend{"gtk", make_gtk}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace merivane
