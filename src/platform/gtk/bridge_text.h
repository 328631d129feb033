#pragma once
// The text side of the page bridge and the app scheme: what crosses between
// the web views and the native side, as plain functions with no toolkit type,
// so that tests call them directly.
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace merivane::gtk {

// The script world that holds the bridge's message handler and relay. Page
// scripts and frames live in other worlds and cannot reach it.
inline constexpr const char* kBridgeWorld = "merivane-bridge";
// The message handler's name inside that world.
inline constexpr const char* kBridgeHandler = "merivane";
// The world of the script that tells the shell what a pressed link pointed
// at (link_press.js), and its handler's name there.
inline constexpr const char* kPressWorld = "merivane-press";
inline constexpr const char* kPressHandler = "merivanePress";

// A JSON value written as a JavaScript expression that is safe anywhere in a
// script: non-ASCII characters (U+2028/U+2029 among them) are \u escapes, and
// "<", ">" and "&" are escaped so that no "</script>" or "<!--" can appear.
std::string js_literal(const Json& value);

// One call from a page, as the relay hands it over: a JSON object with the
// command name, its argument object (absent or null means empty) and the
// relay's call number.
struct BridgeMessage {
  std::string name;
  Json args;  // always an object
};

// Parses a bridge message strictly: one JSON object, nothing after it, only
// the members "id" (a number), "name" (a non-empty string) and "args" (an
// object or null). Anything else is malformed and is refused.
Result<BridgeMessage> parse_bridge_message(std::string_view text);

// The reply the relay hands back to the page: {"ok":true,"value":...} or
// {"ok":false,"error":"..."}.
std::string bridge_reply(const Result<Json>& outcome);

// The script that delivers an event to the page's listeners. It runs in the
// bridge world, where only the relay of an application page can act on it.
std::string event_script(const std::string& event, const Json& payload);

// The embedded file named by an app-scheme path ("/index.html" ->
// "index.html", "/" -> "index.html"); empty when the path cannot name one.
std::string app_file_for_path(std::string_view path);

// The content type for an embedded file, by its extension.
std::string_view mime_type_for(std::string_view name);

// A dashboard window's title for the page it shows: the page's title with
// the product's name after a dash ("Clients — Merivane"), once; the name
// alone for a page without a title.
std::string window_title_for(std::string_view page_title, std::string_view product);
// A tab's label: the page's title without the product's name, which every
// tab would repeat.
std::string tab_title_for(std::string_view page_title, std::string_view product);

// The labels of one menu with an access key each, in GTK's mnemonic form
// ("_File"): a word's first letter no earlier label of the menu took, else
// any free letter, else none. The labels' own underscores are doubled.
std::vector<std::string> with_access_keys(const std::vector<std::string>& labels);

}  // namespace merivane::gtk
