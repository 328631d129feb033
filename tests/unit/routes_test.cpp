#include "dashboard/routes.h"

#include <gtest/gtest.h>

namespace merivane {
namespace {

TEST(RouteOf, DashboardAddresses) {
  struct Case {
    const char* address;
    const char* route;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9222", "/"},
      {"http://127.0.0.1:9222/", "/"},
      {"http://127.0.0.1:9222/clients", "/clients"},
      {"http://127.0.0.1:9222/clients?page=2", "/clients?page=2"},
      {"http://127.0.0.1:9222/clients#notes", "/clients#notes"},
      {"http://127.0.0.1:9222/clients?page=2#notes", "/clients?page=2#notes"},
      {"http://127.0.0.1:9222/clients?", "/clients?"},  // an empty query is still a query
      {"http://127.0.0.1:9222?x=1", "/?x=1"},
      // The workshop page drops its query and fragment, and only that page.
      {"http://127.0.0.1:9222/workshop", "/workshop"},
      {"http://127.0.0.1:9222/workshop?session=42", "/workshop"},
      {"http://127.0.0.1:9222/workshop#draft", "/workshop"},
      {"http://127.0.0.1:9222/workshop?session=42#draft", "/workshop"},
      {"http://127.0.0.1:9222/workshop/", "/workshop/"},
      {"http://127.0.0.1:9222/workshop/item?x=1", "/workshop/item?x=1"},
      {"http://127.0.0.1:9222/workshops?x=1", "/workshops?x=1"},
      // Forms a browser reads as the same address.
      {"HTTP://127.0.0.1:9222/a", "/a"},
      {"  http://127.0.0.1:9222/a\n", "/a"},
      {"http://127.0.0.1:09222/a", "/a"},
      {"http://user:pw@127.0.0.1:9222/a", "/a"},
      {"http://127.0.0.1:9222\\a\\b", "/a/b"},
      // What a browser would percent-encode comes out encoded, so a route is ASCII.
      {"http://127.0.0.1:9222/a b?q=\"x\"#f g", "/a%20b?q=%22x%22#f%20g"},
      {"http://127.0.0.1:9222/caf\xc3\xa9", "/caf%C3%A9"},
  };
  for (const auto& c : cases) {
    auto r = route_of(c.address);
    ASSERT_TRUE(r.has_value()) << c.address;
    EXPECT_EQ(*r, c.route) << c.address;
    EXPECT_TRUE(is_dashboard_address(c.address)) << c.address;
  }
}

TEST(RouteOf, AddressesWithoutARoute) {
  const char* cases[] = {
      "",
      "/clients",
      "https://127.0.0.1:9222/clients",  // other scheme
      "ftp://127.0.0.1:9222/",
      "merivane-app://app/index.html",
      "file:///etc/passwd",
      "mailto:someone@example.org",
      "http://localhost:9222/clients",  // other host
      "http://127.0.0.2:9222/",
      "http://[::1]:9222/",
      "http://127.0.0.1.evil.example:9222/",
      "http://127.0.0.1:9223/",  // other port
      "http://127.0.0.1:80/",
      "http://127.0.0.1/clients",  // port not given
      "http://127.0.0.1:/clients",
      "http://127.0.0.1:92x2/",
      "http://127.0.0.1:99999999999999999999/",
      "http://127.0.0.1:9222@evil.example/",  // the host is evil.example
  };
  for (const char* c : cases) {
    EXPECT_FALSE(route_of(c).has_value()) << c;
    EXPECT_FALSE(is_dashboard_address(c)) << c;
  }
}

TEST(SafeRoute, AcceptsAndRejects) {
  struct Case {
    std::string route;
    bool safe;
  };
  const Case cases[] = {
      {"/", true},
      {"/clients?page=2#x", true},
      {"/a:b//c", true},
      {"/" + std::string(2047, 'a'), true},  // 2048 bytes
      {"", false},
      {"clients", false},
      {"http://127.0.0.1:9222/clients", false},
      {"//evil.example/", false},
      {"/redirect?to=https://evil.example", false},  // "://" after the first character
      {"/" + std::string(2048, 'a'), false},         // 2049 bytes
      {"/" + std::string(2999, 'a'), false},         // 3000 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_route(c.route), c.safe) << c.route.substr(0, 60);
}

TEST(DashboardLabel, MainThenNumbered) {
  EXPECT_EQ(dashboard_label(0), "main");
  EXPECT_EQ(dashboard_label(1), "main-1");
  EXPECT_EQ(dashboard_label(17), "main-17");
}

TEST(LastRoute, ParseAndRestore) {
  struct Case {
    const char* name;
    std::string text;
    SavedRoutes restored;
  };
  auto many = [](int n) {
    std::string s = "{\"focused\":0,\"routes\":[";
    for (int i = 0; i < n; ++i) s += (i ? ",\"/r" : "\"/r") + std::to_string(i) + "\"";
    return s + "]}";
  };
  std::vector<std::string> first20;
  for (int i = 0; i < 20; ++i) first20.push_back("/r" + std::to_string(i));
  const std::string workshop(kDefaultRoute);
  const Case cases[] = {
      {"missing or empty file", "", {{workshop}, 0}},
      {"white space only", " \n\t ", {{workshop}, 0}},
      {"the saved form", R"({"focused":1,"routes":["/a","/b?x=1","/c"]})", {{"/a", "/b?x=1", "/c"}, 1}},
      {"surrounding white space", "\n  {\"routes\":[\"/a\"],\"focused\":0}  \n", {{"/a"}, 0}},
      {"bare route", "/clients\n", {{"/clients"}, 0}},
      {"bare unsafe route", "https://evil.example/", {{workshop}, 0}},
      {"unparsable object", "{\"routes\":[\"/a\"", {{workshop}, 0}},
      {"routes not an array", R"({"routes":"/a","focused":0})", {{workshop}, 0}},
      {"non-string elements skipped", R"({"routes":[1,"/a",null,["/x"],{"r":"/y"},"/b"],"focused":1})",
       {{"/a", "/b"}, 1}},
      {"unsafe routes dropped", R"({"routes":["http://x/","//evil","/a?u=http://x","/ok",""],"focused":0})",
       {{"/ok"}, 0}},
      {"all dropped gives the default", R"({"routes":["//a","b"],"focused":1})", {{workshop}, 0}},
      {"empty routes array", R"({"routes":[],"focused":0})", {{workshop}, 0}},
      {"25 routes restore 20", many(25), {first20, 0}},
      {"focused clamped to the last", R"({"routes":["/a","/b","/c"],"focused":7})", {{"/a", "/b", "/c"}, 2}},
      {"negative focused", R"({"routes":["/a","/b"],"focused":-1})", {{"/a", "/b"}, 0}},
      {"fractional focused", R"({"routes":["/a","/b"],"focused":1.5})", {{"/a", "/b"}, 0}},
      {"string focused", R"({"routes":["/a","/b"],"focused":"1"})", {{"/a", "/b"}, 0}},
      {"missing focused", R"({"routes":["/a","/b"]})", {{"/a", "/b"}, 0}},
      {"huge focused", R"({"routes":["/a","/b"],"focused":18446744073709551615})", {{"/a", "/b"}, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(routes_to_restore(c.text), c.restored) << c.name;
}

TEST(LastRoute, ParseKeepsRoutesForTheSafetyCheck) {
  // Reading alone does not judge routes; the restore does.
  EXPECT_EQ(parse_last_route(""), (SavedRoutes{{""}, 0}));
  EXPECT_EQ(parse_last_route("//evil"), (SavedRoutes{{"//evil"}, 0}));
  EXPECT_EQ(parse_last_route("{not json"), (SavedRoutes{{}, 0}));
}

TEST(LastRoute, SavedFormAndSerialisation) {
  WindowRoutes wr;
  wr.entries = {{"main", "/workshop"}, {"main-1", "/clients?page=2"}, {"main-3", "/help"}};
  wr.focused = "main-1";
  SavedRoutes saved = saved_form(wr);
  EXPECT_EQ(saved, (SavedRoutes{{"/workshop", "/clients?page=2", "/help"}, 1}));
  const std::string text = serialize_last_route(saved);
  EXPECT_EQ(text, R"({"focused":1,"routes":["/workshop","/clients?page=2","/help"]})");
  EXPECT_EQ(routes_to_restore(text), saved);

  wr.focused = "main-2";  // closed, or never in the list
  EXPECT_EQ(saved_form(wr).focused, 0u);
  wr.focused.reset();
  EXPECT_EQ(saved_form(wr).focused, 0u);
  EXPECT_EQ(serialize_last_route(saved_form(WindowRoutes{})), R"({"focused":0,"routes":[]})");
}

TEST(LastRoute, HostileRouteTextSurvivesARoundTrip) {
  // Quotes, backslashes and a script end tag are kept as text; a stray byte
  // that is not UTF-8 must not stop the save.
  SavedRoutes saved{{"/a\"b\\c</script>", std::string("/x\xff")}, 0};
  const std::string text = serialize_last_route(saved);
  auto back = parse_last_route(text);
  ASSERT_EQ(back.routes.size(), 2u);
  EXPECT_EQ(back.routes[0], "/a\"b\\c</script>");
  EXPECT_EQ(back.routes[1].substr(0, 2), "/x");
}

TEST(LastRoute, ZoomIsKeptBesideTheRoutes) {
  struct Case {
    const char* name;
    std::string text;
    double zoom;
  };
  const std::vector<Case> cases = {
      {"a file from before zoom", R"({"focused":0,"routes":["/a"]})", 1.0},
      {"a saved zoom", R"({"focused":0,"routes":["/a"],"zoom":1.25})", 1.25},
      {"an integer zoom", R"({"routes":["/a"],"zoom":2})", 2.0},
      {"zoom as text", R"({"routes":["/a"],"zoom":"1.5"})", 1.0},
      {"a negative zoom", R"({"routes":["/a"],"zoom":-3})", 1.0},
      {"zero", R"({"routes":["/a"],"zoom":0})", 1.0},
      {"a bare route", "/clients", 1.0},
      {"nothing to restore still keeps the zoom", R"({"routes":["//evil"],"zoom":0.8})", 0.8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_last_route(c.text).zoom, c.zoom) << c.name;
    EXPECT_EQ(routes_to_restore(c.text).zoom, c.zoom) << c.name;
  }
}

TEST(LastRoute, ZoomIsWrittenOnlyWhenThePagesAreZoomed) {
  SavedRoutes saved{{"/workshop"}, 0};
  EXPECT_EQ(serialize_last_route(saved), R"({"focused":0,"routes":["/workshop"]})");
  saved.zoom = 1.1;
  const std::string text = serialize_last_route(saved);
  EXPECT_EQ(text, R"({"focused":0,"routes":["/workshop"],"zoom":1.1})");
  EXPECT_EQ(routes_to_restore(text), saved);
}

}  // namespace
}  // namespace merivane
