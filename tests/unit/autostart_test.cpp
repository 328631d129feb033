// The login's autostart entry: its text for any program path, and where it
// goes.
#include "app/autostart.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace merivane {
namespace {

using testing::ScopedEnv;

// Returns the value of the Exec key, or an empty string if no line starts with it. The 6 skips the
// newline and "Exec=", and the search for the end starts past that newline so as not to find it
// again.
std::string exec_line(const std::string& text) {
  auto at = text.find("\nExec=");
  if (at == std::string::npos) return {};
  auto end = text.find('\n', at + 1);
  return text.substr(at + 6, end - at - 6);
}

// Two layers of escaping apply in turn: a"b is first quoted as a\"b, then the backslash is
// doubled, giving a\\"b. A backslash in the path therefore ends up as four. Control characters,
// invalid UTF-8 and relative paths are refused.
TEST(Autostart, TheEntryQuotesAndEscapesTheProgramsPath) {
  struct Case {
    std::string program;
    std::string exec;  // empty: refused
  } cases[] = {
      {"/usr/bin/merivane", R"("/usr/bin/merivane" --background)"},
      {"/home/jo/My Apps/merivane/bin/merivane", R"("/home/jo/My Apps/merivane/bin/merivane" --background)"},
      // Reserved inside quotes: escaped with a backslash, which the string
      // escaping of every value doubles again.
      {R"(/opt/a"b/merivane)", R"("/opt/a\\"b/merivane" --background)"},
      {R"(/opt/$HOME/`x`/merivane)", R"("/opt/\\$HOME/\\`x\\`/merivane" --background)"},
      {R"(/opt/back\slash/merivane)", R"("/opt/back\\\\slash/merivane" --background)"},
      // A field code would be replaced by the launcher.
      {"/opt/100%u/merivane", R"("/opt/100%%u/merivane" --background)"},
      {"/opt/'single' ;&|<>~*?#()/merivane", R"("/opt/'single' ;&|<>~*?#()/merivane" --background)"},
      {"/opt/Übung/merivane", R"("/opt/Übung/merivane" --background)"},
      {"/opt/line\nbreak/merivane", ""},
      {"/opt/tab\there/merivane", ""},
      {"/opt/\xff\xfe/merivane", ""},
      {"relative/merivane", ""},
  };
  for (const auto& c : cases) {
    auto text = autostart_entry(c.program);
    if (c.exec.empty()) {
      ASSERT_FALSE(text) << c.program;
      EXPECT_TRUE(text.error().text.starts_with("Merivane cannot start at login from this folder: ")) << c.program;
      continue;
    }
    // The message is built only when the assertion fails, so error() is not read on a result that
    // holds text.
    ASSERT_TRUE(text) << c.program << ": " << text.error().text;
    EXPECT_EQ(exec_line(*text), c.exec) << c.program;
    EXPECT_TRUE(text->starts_with("[Desktop Entry]\nType=Application\n")) << *text;
    EXPECT_NE(text->find("\nName=Merivane\n"), std::string::npos);
    EXPECT_NE(text->find("\nTerminal=false\n"), std::string::npos);
  }
}

TEST(Autostart, TheEntryGoesInTheConfigFoldersAutostartFolder) {
  struct Case {
    std::optional<std::string> xdg_config_home;
    std::string expected;
  } cases[] = {
      {"/xdg/config", "/xdg/config/autostart/merivane.desktop"},
      // A relative value is to be ignored.
      {"relative/config", "/home/jo/.config/autostart/merivane.desktop"},
      {"", "/home/jo/.config/autostart/merivane.desktop"},
      {std::nullopt, "/home/jo/.config/autostart/merivane.desktop"},
  };
  // Fixed for the whole test, since the fallback path is built from it.
  ScopedEnv home("HOME", "/home/jo");
  for (const auto& c : cases) {
    // Made afresh in each round, so one case's value is gone before the next is set; nullopt
    // stands for an unset variable. An empty value must lead to the same fallback as an unset one.
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg_config_home);
    auto file = autostart_file();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->string(), c.expected) << c.xdg_config_home.value_or("(unset)");
  }
}

}  // namespace
}  // namespace merivane
