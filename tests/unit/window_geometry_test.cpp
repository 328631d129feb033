/*
 * Follows window sizes through the saved-routes file and back onto a screen. Sizes are added to
 * the routes' JSON as a `windows` array matched to `routes` by position, then read back with one
 * slot per route, where an empty slot means the size is unknown. Restoring filters sizes along
 * with their routes, so the two lists stay in step. The last tests fit a wanted size to the work
 * area and pick a size from a window's title.
 */
#include "dashboard/window_geometry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dashboard/routes.h"

namespace merivane {
namespace {

using Json = nlohmann::json;
// The fields are width, height, maximized and fullscreen, in that order.
constexpr WindowGeometry kSmall{1000, 700, false, false};
constexpr WindowGeometry kMaximized{1280, 860, true, false};

TEST(WindowGeometry, SavedBesideTheRoutesAndReadBack) {
  std::string routes = serialize_last_route(SavedRoutes{{"/clients", "/workshop"}, 1});
  std::string text = with_window_geometry(routes, {kSmall, kMaximized});
  // Compared as parsed JSON, so spacing and key order in the written text do not matter.
  EXPECT_EQ(Json::parse(text), Json::parse(R"({"focused":1,"routes":["/clients","/workshop"],"windows":[
      {"fullscreen":false,"height":700,"maximized":false,"width":1000},
      {"fullscreen":false,"height":860,"maximized":true,"width":1280}]})"));
  // The routes read as before.
  EXPECT_EQ(routes_to_restore(text), (SavedRoutes{{"/clients", "/workshop"}, 1}));
  EXPECT_EQ(parse_window_geometry(text), (SavedGeometry{kSmall, kMaximized}));
  // Nothing known leaves the file exactly as it was.
  EXPECT_EQ(with_window_geometry(routes, {std::nullopt, std::nullopt}), routes);
  // A bare route is not a JSON object and has no place for a `windows` array, so the text stays as
  // it is even though a size is known.
  EXPECT_EQ(with_window_geometry("/clients", {kSmall}), "/clients");
}

TEST(WindowGeometry, EveryDefectIsNothingKnown) {
  struct Case {
    const char* text;
    SavedGeometry geometry;
  };
  // A bad entry costs only its own slot, and the slots still follow the routes: two routes with
  // one size give that size and an unknown. Width 99 and height 100001 are out of range, and a
  // size given as text or with a fraction is not accepted. A bad flag is milder: "maximized":"yes"
  // reads as false and the size is kept. Text that is broken JSON yields no slots at all.
  const Case cases[] = {
      // Files written before sizes were kept.
      {R"({"focused":0,"routes":["/a","/b"]})", {std::nullopt, std::nullopt}},
      {"/clients", {std::nullopt}},
      {"", {std::nullopt}},
      {R"({"routes":["/a"],"windows":"big"})", {std::nullopt}},
      {R"({"routes":["/a","/b"],"windows":[{"width":1000,"height":700}]})", {kSmall, std::nullopt}},
      {R"({"routes":["/a"],"windows":[{"width":1000}]})", {std::nullopt}},
      {R"({"routes":["/a"],"windows":[{"width":"1000","height":700}]})", {std::nullopt}},
      {R"({"routes":["/a"],"windows":[{"width":99,"height":700}]})", {std::nullopt}},
      {R"({"routes":["/a"],"windows":[{"width":1000,"height":100001}]})", {std::nullopt}},
      {R"({"routes":["/a"],"windows":[{"width":1000.5,"height":700}]})", {std::nullopt}},
      {R"({"routes":["/a"],"windows":[null]})", {std::nullopt}},
      {R"({"routes":["/a"],"windows":[{"width":1000,"height":700,"maximized":"yes"}]})", {kSmall}},
      // Entries follow the routes array, elements that are not routes included.
      {R"({"routes":[7,"/a"],"windows":[{"width":1280,"height":860,"maximized":true},{"width":1000,"height":700}]})",
       {kSmall}},
      {"{broken", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_window_geometry(c.text), c.geometry) << c.text;
}

TEST(WindowGeometry, RestoreFollowsTheRoutesThatAreRestored) {
  // Unsafe routes drop their sizes with them.
  const char* text = R"({"focused":0,"routes":["//evil.example","/a"],"windows":[
      {"width":1280,"height":860,"maximized":true},{"width":1000,"height":700}]})";
  EXPECT_EQ(routes_to_restore(text).routes, std::vector<std::string>{"/a"});
  // The first route is dropped, and its 1280 by 860 must go too; otherwise /a would open with the
  // size of a window that is not restored.
  EXPECT_EQ(geometry_to_restore(text), SavedGeometry{kSmall});
  // The default route that stands in for none has no size of its own.
  EXPECT_EQ(geometry_to_restore(R"({"routes":["//x"],"windows":[{"width":1000,"height":700}]})"),
            SavedGeometry{std::nullopt});
  // At most as many as routes are restored.
  Json many = Json::object();
  many["routes"] = Json::array();
  many["windows"] = Json::array();
  // All 25 routes and sizes are valid, so only the cap on restored windows can shorten the result.
  for (int i = 0; i < 25; ++i) {
    many["routes"].push_back("/r" + std::to_string(i));
    many["windows"].push_back({{"width", 1000}, {"height", 700}});
  }
  EXPECT_EQ(geometry_to_restore(many.dump()).size(), kMaxRestoredWindows);
}

TEST(FitToScreen, KeepsAWindowWithinTheWorkAreaAndAboveItsMinimum) {
  struct Case {
    WindowGeometry wanted;
    int area_w, area_h;
    WindowGeometry fitted;
  };
  const Case cases[] = {
      {{1000, 700, false, false}, 1600, 1000, {1000, 700, false, false}},
      {{2560, 1440, true, false}, 1366, 740, {1366, 740, true, false}},
      {{1280, 860, false, true}, 1024, 600, {1024, 600, false, true}},
      // A screen smaller than the minimum: the minimum wins.
      {{1280, 860, false, false}, 800, 500, {880, 600, false, false}},
      // An unknown screen: only the minimum applies.
      {{3000, 200, false, false}, 0, 0, {3000, 600, false, false}},
  };
  for (const auto& c : cases) {
    // The work area limits first and the 880 by 600 minimum is applied after it: 1280x860 on
    // 800x500 shrinks to 800x500, then grows back to 880x600. An area of 0 means unknown and must
    // not be used as a limit, so a width of 3000 stays while a height of 200 rises to 600. The
    // maximized and fullscreen flags pass through unchanged.
    WindowGeometry got = fit_to_screen(c.wanted, c.area_w, c.area_h, 880, 600);
    EXPECT_EQ(got, c.fitted) << c.wanted.width << "x" << c.wanted.height << " on " << c.area_w << "x" << c.area_h;
  }
}

TEST(SizeForScreen, AScreenNamedByTheWindowHasItsSizeAnyOtherTheDeclaredOne) {
  WindowOptions w;
  w.width = 480;
  w.height = 720;
  w.screen_sizes = {{"Merivane — Claude Code", 560, 640}, {"Merivane — Wide", 900, 500}};
  struct Case {
    const char* title;
    std::pair<int, int> size;
  };
  const Case cases[] = {
      {"Merivane — Claude Code", {560, 640}},
      {"Merivane — Wide", {900, 500}},
      {"Setting up Merivane", {480, 720}},
      {"", {480, 720}},
      // Only the whole title names a screen.
      {"Merivane — Claude Code and more", {480, 720}},
      {"Merivane — Claude", {480, 720}},
  };
  for (const auto& c : cases) EXPECT_EQ(size_for_screen(w, c.title), c.size) << c.title;
  // With the list emptied, a title that had 560 by 640 of its own falls back to the declared 480
  // by 720.
  w.screen_sizes.clear();
  EXPECT_EQ(size_for_screen(w, "Merivane — Claude Code"), std::make_pair(480, 720));
}

}  // namespace
}  // namespace merivane
