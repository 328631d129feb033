#pragma once
// What dashboard windows offer as a browser does: the text helpers of the
// find bar, spell checking and the pages' context menu (gtk_browsing.cpp).
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

namespace merivane::gtk {

// The find bar's count: "No matches", "1 match", "N matches".
std::string match_count_text(unsigned count);

// The spell checker's languages from the locale's names, most wanted first
// (g_get_language_names: "en_GB.UTF-8", "en_GB", "en.UTF-8", "en", "C"): the
// plain language and language_COUNTRY names, each once. "C" and "POSIX" name
// no language; a codeset or modifier is a variant of a name already listed.
std::vector<std::string> spelling_languages(const std::vector<std::string>& locale_names);

// The tab a key brings forward, browser-like, in a window of `count` tabs
// with `current` in front: Ctrl+Tab and Ctrl+Page Down the next, with
// Shift or Ctrl+Page Up the previous (both round the ends), Alt+1 to Alt+8
// that tab, Alt+9 the last. -1 for any other key, or a tab that is not there.
int tab_for_key(guint keyval, GdkModifierType modifiers, int current, int count);

// What a dashboard page's context menu does with one of WebKit's items.
enum class DashboardMenuItem {
  Keep,       // history, reload, clipboard and editing, spelling, copying a link, the inspector
  LinkInTab,  // "Open Link in New Window" becomes "Open Link in New Tab", for dashboard links
  Drop,       // the rest: opening or downloading links, images, media and frames elsewhere
};
DashboardMenuItem dashboard_menu_item(WebKitContextMenuAction action);

// The theme's background as the window of `widget` has it (light or dark as
// the desktop is); false when the theme names none.
bool theme_background(GtkWidget* widget, GdkRGBA& color);

}  // namespace merivane::gtk
