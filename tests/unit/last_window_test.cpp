// When closing a window ends the application: only when nothing of it stays
// on screen and no tray icon can bring it back.
#include <gtest/gtest.h>

#include "platform/shell.h"

namespace merivane {
namespace {

TEST(ClosingEndsApplication, OnlyTheLastWindowAndOnlyWithoutATrayHost) {
  struct Case {
    TrayHost host;
    size_t others_on_screen;
    bool ends;
  } cases[] = {
      {TrayHost::Absent, 0, true},
      // The bus has not answered yet: an invisible process holding the
      // server would be the worse mistake.
      {TrayHost::Unknown, 0, true},
      // The icon stays and brings the application back.
      {TrayHost::Present, 0, false},
      {TrayHost::Absent, 1, false},
      {TrayHost::Unknown, 1, false},
      {TrayHost::Present, 1, false},
      {TrayHost::Absent, 3, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(closing_ends_application(c.host, c.others_on_screen), c.ends)
        << "host " << static_cast<int>(c.host) << ", " << c.others_on_screen << " other window(s) on screen";
}

}  // namespace
}  // namespace merivane
