// Dashboard windows as a browser tab: the find bar's count, the spell
// checker's languages from the locale, and what the pages' context menu keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gtk/gtk_browsing.h"
#include "platform/gtk/gtk_signals.h"

namespace merivane::gtk {
namespace {

// Checks the decisions behind the dashboard's browser behaviour as functions of their arguments,
// using the real GDK and WebKit constants but opening no window. A count becomes a phrase, a key
// press becomes a tab index, locale names become spelling languages, and a menu action becomes a
// verdict. Nothing carries over from one test to the next.
TEST(FindBar, CountsMatchesInPlainWords) {
  EXPECT_EQ(match_count_text(0), "No matches");
  EXPECT_EQ(match_count_text(1), "1 match");
  EXPECT_EQ(match_count_text(2), "2 matches");
  // Large counts are written without a thousands separator.
  EXPECT_EQ(match_count_text(1000), "1000 matches");
}

// Tab indexes start at zero and -1 means the key is not a tab switch. Stepping wraps: from 2 of 3
// the next is 0, and from 0 the previous is 2. Alt+9 means the last tab, so five tabs give 4,
// while Alt+4 of three gives -1 instead of the nearest. With no tabs there is nothing to wrap
// around, so the answer is -1 as well.
TEST(TabKeys, SwitchTabsAsABrowserDoes) {
  const auto ctrl = GDK_CONTROL_MASK, shift = GDK_SHIFT_MASK, alt = GDK_MOD1_MASK;
  struct Case {
    const char* name;
    guint key;
    // Modifiers are held as int because or-ing two GDK flags in C++ can yield an int; the call
    // casts back. An extra Alt spoils a Ctrl match, but the Caps Lock bit must be ignored.
    int modifiers, current, count, tab;
  } cases[] = {
      {"Ctrl+Tab the next", GDK_KEY_Tab, ctrl, 0, 3, 1},
      {"Ctrl+Tab round the end", GDK_KEY_Tab, ctrl, 2, 3, 0},
      {"Ctrl+Shift+Tab the previous", GDK_KEY_ISO_Left_Tab, ctrl | shift, 1, 3, 0},
      {"Ctrl+Shift+Tab round the start", GDK_KEY_ISO_Left_Tab, ctrl | shift, 0, 3, 2},
      {"Ctrl+Page Down", GDK_KEY_Page_Down, ctrl, 1, 3, 2},
      {"Ctrl+Page Up round the start", GDK_KEY_Page_Up, ctrl, 0, 3, 2},
      {"Alt+1 the first", GDK_KEY_1, alt, 2, 3, 0},
      {"Alt+3 the third", GDK_KEY_3, alt, 0, 3, 2},
      {"Alt+4 of three tabs", GDK_KEY_4, alt, 0, 3, -1},
      {"Alt+9 the last", GDK_KEY_9, alt, 0, 5, 4},
      {"Alt+0 is no tab", GDK_KEY_0, alt, 0, 3, -1},
      {"Tab alone moves the focus, not the tab", GDK_KEY_Tab, 0, 0, 3, -1},
      {"Ctrl+Alt+Tab is not ours", GDK_KEY_Tab, ctrl | alt, 0, 3, -1},
      {"Ctrl+1 is not ours", GDK_KEY_1, ctrl, 0, 3, -1},
      {"Page Down alone scrolls the page", GDK_KEY_Page_Down, 0, 0, 3, -1},
      {"Caps Lock changes nothing", GDK_KEY_Tab, ctrl | GDK_LOCK_MASK, 0, 3, 1},
      {"no tabs", GDK_KEY_Tab, ctrl, 0, 0, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tab_for_key(c.key, GdkModifierType(c.modifiers), c.current, c.count), c.tab) << c.name;
}

// The order of the names is kept, and spellings with a charset or modifier add no entry of their
// own: the five British names come down to en_GB and en. C and POSIX name no language, so they can
// leave the list empty. Repeats, empty names and odd shapes such as ../en are left out.
TEST(SpellChecking, LanguagesComeFromTheLocaleNames) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    V locale_names, languages;
  };
  const std::vector<Case> cases = {
      {"a British desktop", {"en_GB.UTF-8", "en_GB", "en.UTF-8", "en", "C"}, {"en_GB", "en"}},
      {"LANGUAGE with two languages",
       {"de_AT.UTF-8", "de_AT", "de.UTF-8", "de", "en_US", "en", "C"},
       {"de_AT", "de", "en_US", "en"}},
      {"a modifier", {"sr_RS.UTF-8@latin", "sr_RS@latin", "sr_RS", "sr@latin", "sr", "C"}, {"sr_RS", "sr"}},
      {"the C locale only", {"C"}, {}},
      {"POSIX and C.UTF-8", {"C.UTF-8", "POSIX", "C"}, {}},
      {"repeats and odd names", {"fr", "fr", "", "x-y", "../en"}, {"fr"}},
  };
  for (const auto& c : cases) EXPECT_EQ(spelling_languages(c.locale_names), c.languages) << c.name;
}

TEST(DashboardContextMenu, KeepsHistoryEditingSpellingAndLinksThatStayInTheDashboard) {
  const std::vector<WebKitContextMenuAction> kept = {
      WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,        WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
      WEBKIT_CONTEXT_MENU_ACTION_STOP,           WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
      WEBKIT_CONTEXT_MENU_ACTION_COPY,           WEBKIT_CONTEXT_MENU_ACTION_CUT,
      WEBKIT_CONTEXT_MENU_ACTION_PASTE,          WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
      WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND,
      WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING, WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING,
      WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
  };
  // Copying a link's address is kept, yet copying an image's address is dropped along with the
  // items that open or download.
  const std::vector<WebKitContextMenuAction> dropped = {
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,          WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK,  WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD,
  };
  for (auto action : kept) EXPECT_EQ(dashboard_menu_item(action), DashboardMenuItem::Keep) << action;
  for (auto action : dropped) EXPECT_EQ(dashboard_menu_item(action), DashboardMenuItem::Drop) << action;
  // Opening a link in a new window is neither kept nor dropped; it has a verdict of its own, so
  // code that handles verdicts needs a third case.
  EXPECT_EQ(dashboard_menu_item(WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW), DashboardMenuItem::LinkInTab);
}

}  // namespace
}  // namespace merivane::gtk
