// The GTK backend's text helpers: what crosses between web views and the
// native side must survive hostile strings and refuse malformed input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gtk/bridge_text.h"
#include "platform/permissions.h"

namespace merivane::gtk {
namespace {

// Checks the text helpers as plain functions, values in and values out, with no web view involved.
// One group covers the traffic with a page: values and events going out as script text, calls
// coming in as JSON, and replies going back. The other covers names: which addresses and files
// belong to the app, and which types, titles and menu keys are derived. The tests share no state,
// and a test that walks a table names the failing row.
TEST(JsLiteral, HostileStringsStayDataAndRoundTrip) {
  const std::vector<std::string> hostile = {
      "plain",
      "quote \" and 'single' and `back`",
      "backslash \\ and \\u0041",
      "line\nbreak\r\nand\ttab",
      "</script><script>alert(1)</script>",
      "<!-- comment -->",
      "ampersand &amp; &lt;",
      "non-ASCII: ü — … ↻ ⚠ 日本",
      "line separators \u2028 and \u2029",
      std::string("nul \0 inside", 13),
      std::string(100000, 'x') + "</script>",
  };
  for (const auto& s : hostile) {
    std::string lit = js_literal(Json(s));
    EXPECT_EQ(lit.find('<'), std::string::npos) << s;
    EXPECT_EQ(lit.find('>'), std::string::npos) << s;
    // Unsigned matters: where char is signed, a byte such as 0xC3 would be negative and pass the
    // 0x80 check. That check also covers U+2028 and U+2029, whose UTF-8 bytes are 0x80 or above.
    for (unsigned char c : lit) {
      EXPECT_LT(c, 0x80) << "non-ASCII byte in literal for " << s;
      EXPECT_GE(c, 0x20) << "control byte in literal for " << s;
    }
    // The literal is still JSON text, and reads back as the same string.
    EXPECT_EQ(Json::parse(lit).get<std::string>(), s);
  }
}

TEST(JsLiteral, InvalidUtf8DoesNotThrow) {
  // 0xff and 0xfe never occur in UTF-8, and nlohmann's dump throws on them by default. What takes
  // their place is left open; the result need only parse as a JSON string.
  std::string bad = "bad \xff\xfe bytes";
  std::string lit;
  EXPECT_NO_THROW(lit = js_literal(Json(bad)));
  EXPECT_TRUE(Json::parse(lit).is_string());
}

TEST(EventScript, CarriesTheEventAsOneEscapedString) {
  std::string script = event_script("setup-error", Json("</script> ü \u2028"));
  EXPECT_EQ(script.find("</script>"), std::string::npos);
  for (unsigned char c : script) EXPECT_LT(c, 0x80);
  EXPECT_NE(script.find("__merivaneRelay"), std::string::npos);
}

TEST(ParseBridgeMessage, AcceptsWellFormedCalls) {
  auto m = parse_bridge_message(R"({"id":1,"name":"save_config","args":{"name":"A"}})");
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->name, "save_config");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(m->args, (Json{{"name", "A"}}));

  // Missing args and null args both arrive as an empty object, so a reader of args has one shape
  // to handle.
  for (const char* text : {R"({"id":2,"name":"ui_ready"})", R"({"id":3,"name":"ui_ready","args":null})"}) {
    auto empty = parse_bridge_message(text);
    ASSERT_TRUE(empty) << text;
    EXPECT_TRUE(empty->args.is_object());
    EXPECT_TRUE(empty->args.empty());
  }
}

TEST(ParseBridgeMessage, RefusesMalformedInput) {
  // Together the rows demand one JSON object with nothing after it, a numeric id, a non-empty
  // string name, args that are an object if given, and no unknown key.
  const std::vector<std::string> bad = {
      "",
      "not json",
      "[]",
      "\"text\"",
      "null",
      R"({"id":1})",
      R"({"id":1,"name":""})",
      R"({"id":1,"name":5})",
      R"({"id":"1","name":"x"})",
      R"({"id":1,"name":"x","args":[1]})",
      R"({"id":1,"name":"x","args":"a"})",
      R"({"id":1,"name":"x","extra":true})",
      R"({"id":1,"name":"x"} trailing)",
      R"({"id":1,"name":"x"}{"id":2,"name":"y"})",
  };
  for (const auto& text : bad) {
    auto m = parse_bridge_message(text);
    EXPECT_FALSE(m) << text;
    // EXPECT_FALSE does not stop the test, so this keeps error() from being read on a message that
    // was wrongly accepted.
    if (!m) {
      EXPECT_TRUE(m.error().text.starts_with("malformed bridge message")) << m.error().text;
    }
  }
}

TEST(BridgeReply, SuccessAndFailureShapes) {
  EXPECT_EQ(Json::parse(bridge_reply(Json{{"a", 1}})), (Json{{"ok", true}, {"value", {{"a", 1}}}}));
  // A null result still carries its value key; the ok flag, not the value, tells success from
  // failure.
  EXPECT_EQ(Json::parse(bridge_reply(Json(nullptr))), (Json{{"ok", true}, {"value", nullptr}}));
  Result<Json> failed = fail("Could not write .env: No space left on device (os error 28)");
  EXPECT_EQ(Json::parse(bridge_reply(failed)),
            (Json{{"ok", false}, {"error", "Could not write .env: No space left on device (os error 28)"}}));
}

// The slash after the host is part of the match: without it, app.evil and app@evil would pass as
// the app. Scheme case counts too, and a query or fragment after the path changes nothing.
TEST(IsAppUri, OnlyTheAppOriginItself) {
  struct Case {
    const char* uri;
    bool app;
  } cases[] = {
      {"merivane-app://app/index.html", true},
      {"merivane-app://app/", true},
      {"merivane-app://app/index.html?x#y", true},
      {"merivane-app://app", false},
      {"merivane-app://app.evil/index.html", false},
      {"merivane-app://app@evil/index.html", false},
      {"merivane-app://other/index.html", false},
      {"MERIVANE-APP://app/index.html", false},
      {"http://127.0.0.1:9222/", false},
      {"http://merivane-app://app/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(merivane::is_app_uri(c.uri), c.app) << c.uri;
}

// An empty result means refusal. A path needs its leading slash, a lone slash stands for
// index.html, and a second slash, a backslash or a dot-dot name is refused.
TEST(AppFileForPath, FlatNamesOnly) {
  struct Case {
    const char* path;
    const char* file;
  } cases[] = {
      {"/index.html", "index.html"}, {"/", "index.html"},       {"/wizard.js", "wizard.js"},
      {"", ""},                      {"index.html", ""},        {"/../etc/passwd", ""},
      {"/..", ""},                   {"/a/b.html", ""},         {"/a\\b", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(app_file_for_path(c.path), c.file) << c.path;
}

// The last dot decides, so archive.tar.gz is judged by gz, and letter case is ignored. No
// extension or an unlisted one falls back to octet-stream.
TEST(MimeType, ByExtension) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"index.html", "text/html"},  {"wizard.js", "text/javascript"}, {"wizard.css", "text/css"},
      {"icon.png", "image/png"},    {"logo.SVG", "image/svg+xml"},    {"data.json", "application/json"},
      {"README", "application/octet-stream"}, {"archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.name), c.type) << c.name;
}

// At most one product suffix comes off, after trimming, with either dash; the window title then
// adds it back with the long one. A doubled suffix therefore leaves one in the tab title. An empty
// page title gives the product name alone.
TEST(WindowTitles, NameThePageOnceAndTheProductOnce) {
  struct Case {
    const char* page;
    const char* window;
    const char* tab;
  } cases[] = {
      {"Clients — Merivane", "Clients — Merivane", "Clients"},
      {"Clients", "Clients — Merivane", "Clients"},
      {"Clients - Merivane", "Clients — Merivane", "Clients"},
      {"  Session notes — Merivane ", "Session notes — Merivane", "Session notes"},
      {"", "Merivane", "Merivane"},
      {"Merivane", "Merivane", "Merivane"},
      {"Merivane notes", "Merivane notes — Merivane", "Merivane notes"},
      {"Clients — Merivane — Merivane", "Clients — Merivane — Merivane", "Clients — Merivane"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_title_for(c.page, "Merivane"), c.window) << c.page;
    EXPECT_EQ(tab_title_for(c.page, "Merivane"), c.tab) << c.page;
  }
}

// Earlier labels choose first: New Window takes N, so New Tab moves on to T. Back takes B, so bold
// falls to its second letter, o. GTK reads a single underscore as the key marker, which is why a
// label's own is doubled.
TEST(MenuAccessKeys, EachItemOfAMenuGetsAKeyOfItsOwn) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    V labels, keyed;
  } cases[] = {
      {"the menu bar", {"Merivane", "File", "Edit", "View", "Window"}, {"_Merivane", "_File", "_Edit", "_View", "_Window"}},
      {"a later word when the first letter is taken",
       {"New Window", "New Tab", "Print…", "Close Tab", "Close Window"},
       {"_New Window", "New _Tab", "_Print…", "_Close Tab", "Close _Window"}},
      {"any free letter when every word's is taken", {"Find", "Find Next", "Find Previous"},
       {"_Find", "Find _Next", "Find _Previous"}},
      {"case does not make a letter free", {"Back", "bold"}, {"_Back", "b_old"}},
      {"separators take no key", {"About", "", "Add access token…"}, {"_About", "", "Add access _token…"}},
      {"nothing left", {"a", "A"}, {"_a", "A"}},
      {"a label's own underscore stays a character", {"snake_case"}, {"_snake__case"}},
  };
  for (const auto& c : cases) EXPECT_EQ(with_access_keys(c.labels), c.keyed) << c.name;
}

}  // namespace
}  // namespace merivane::gtk
