// The context menu of the application's own pages keeps its editing items
// only: nothing in it reloads the page, walks its history, follows a link or
// opens the inspector.
#include <gtest/gtest.h>

#include <vector>

#include "platform/gtk/gtk_signals.h"

namespace merivane::gtk {
namespace {

// Pins which context menu items survive on the application's own pages, first for single actions
// and then for whole menus. For a whole menu, menu_of builds a WebKit menu from a list of actions,
// keep_editing_items changes that menu in place, and actions_of reads it back as a list. Both
// helpers write a separator as NO_ACTION, so the menu before and after can be stated as plain
// vectors.
TEST(AppPageContextMenu, KeepsClipboardSelectionAndSpellingOnly) {
  const std::vector<WebKitContextMenuAction> kept = {
      WEBKIT_CONTEXT_MENU_ACTION_CUT,          WEBKIT_CONTEXT_MENU_ACTION_COPY,
      WEBKIT_CONTEXT_MENU_ACTION_PASTE,        WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
      WEBKIT_CONTEXT_MENU_ACTION_DELETE,       WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
      WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
      WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS,
  };
  // NO_ACTION is refused here although it stands for separators in the helpers below, so the menu
  // filter has to treat separators apart from this check.
  const std::vector<WebKitContextMenuAction> dropped = {
      WEBKIT_CONTEXT_MENU_ACTION_RELOAD,          WEBKIT_CONTEXT_MENU_ACTION_STOP,
      WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,         WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
      WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_CUSTOM,
      WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,
  };
  for (auto action : kept) EXPECT_TRUE(editing_context_action(action)) << action;
  for (auto action : dropped) EXPECT_FALSE(editing_context_action(action)) << action;
}

// Reads the menu's items in order. The list belongs to the menu and is not freed here.
std::vector<WebKitContextMenuAction> actions_of(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuAction> out;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    // Separators are asked about first, so that each one shows up as NO_ACTION whatever stock
    // action it would report.
    out.push_back(webkit_context_menu_item_is_separator(item) ? WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                                                             : webkit_context_menu_item_get_stock_action(item));
  }
  return out;
}

// The inverse of actions_of. The caller owns the returned menu and must unref it; the menu takes
// over the new items appended to it.
WebKitContextMenu* menu_of(const std::vector<WebKitContextMenuAction>& actions) {
  WebKitContextMenu* menu = webkit_context_menu_new();
  for (auto action : actions)
    webkit_context_menu_append(menu, action == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                                         ? webkit_context_menu_item_new_separator()
                                         : webkit_context_menu_item_new_from_stock_action(action));
  return menu;
}

TEST(AppPageContextMenu, FiltersAMenuAndTidiesItsSeparators) {
  constexpr auto sep = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
  struct Case {
    std::vector<WebKitContextMenuAction> given, left;
  };
  // In the text field case, dropping RELOAD leaves two separators side by side, which become one,
  // and dropping INSPECT_ELEMENT leaves one at the end, which goes. In the link case the three
  // link items go, so the separator before COPY would come first and is removed too.
  const std::vector<Case> cases = {
      // WebKit's menu on a page's background: nothing is left to show.
      {{WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, WEBKIT_CONTEXT_MENU_ACTION_STOP,
        WEBKIT_CONTEXT_MENU_ACTION_RELOAD, sep, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       {}},
      // In a text field: the editing items, one separator between groups.
      {{WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, sep, WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE, sep, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, sep,
        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, sep, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, sep, WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE, sep, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}},
      // On a link with selected text.
      {{WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, sep, WEBKIT_CONTEXT_MENU_ACTION_COPY},
       {WEBKIT_CONTEXT_MENU_ACTION_COPY}},
  };
  for (const auto& c : cases) {
    WebKitContextMenu* menu = menu_of(c.given);
    // The result is true exactly when no item is left to show. This call must come before
    // actions_of, because it edits the menu itself.
    EXPECT_EQ(keep_editing_items(menu), c.left.empty());
    EXPECT_EQ(actions_of(menu), c.left);
    // Releases the reference that menu_of handed over.
    g_object_unref(menu);
  }
}

}  // namespace
}  // namespace merivane::gtk
