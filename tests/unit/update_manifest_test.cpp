/*
 * Follows a release manifest from JSON text to the one download entry chosen for a build. Parsing
 * checks field types, the version and the date, and reports the first problem as a fixed sentence;
 * selection then walks a list of platform keys over the parsed result. The two stages fail
 * separately: a missing top-level url or signature passes parsing and is reported only at
 * selection. Date parsing and the making of platform keys are also tested alone.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

namespace merivane {
namespace {

TEST(UpdateManifest, ReadsEveryKnownKeyAndIgnoresOthers) {
  auto m = parse_manifest(R"({
    "version": "v1.2.3", "notes": "Fixes", "pub_date": "2024-05-01T12:30:00Z", "extra": [1, 2],
    "platforms": {"linux-x86_64-tar": {"url": "https://example.test/a.tar.gz", "signature": "c2ln", "x": 1}}
  })");
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->version_text, "1.2.3");
  EXPECT_EQ(m->version.to_string(), "1.2.3");
  EXPECT_EQ(m->notes, "Fixes");
  // 12:30:00 UTC on 1 May 2024 in seconds since 1970; the date is kept as a number, not as text.
  EXPECT_EQ(m->pub_date, 1714566600);
  ASSERT_TRUE(m->platforms);
  EXPECT_EQ(m->platforms->at("linux-x86_64-tar").url, "https://example.test/a.tar.gz");
  EXPECT_EQ(m->platforms->at("linux-x86_64-tar").signature, "c2ln");
}

TEST(UpdateManifest, NameIsTheVersionAlias) {
  // Both leading v's must go, leaving 2.0.0-rc.1 with its pre-release part intact.
  auto m = parse_manifest(R"({"name": "vv2.0.0-rc.1", "url": "https://x.test/u", "signature": "s"})");
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->version_text, "2.0.0-rc.1");
  EXPECT_EQ(m->url, "https://x.test/u");
  EXPECT_FALSE(m->platforms);
  // version wins over name when both are present
  auto both = parse_manifest(R"({"version": "1.0.0", "name": "Release 9"})");
  ASSERT_TRUE(both) << both.error().text;
  EXPECT_EQ(both->version_text, "1.0.0");
}

TEST(UpdateManifest, RefusesInvalidManifests) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"not json", "The release JSON could not be parsed"},
      {"[1]", "The release JSON is not an object"},
      {"{}", "The release JSON has no `version` field"},
      {R"({"version": 3})", "The release JSON's `version` field is not a string"},
      {R"({"version": "1.2"})", "Invalid version \"1.2\": expected MAJOR.MINOR.PATCH"},
      {R"({"version": "1.0.0", "notes": 1})", "The release JSON's `notes` field is not a string"},
      {R"({"version": "1.0.0", "pub_date": "yesterday"})", "Invalid `pub_date` in the release JSON: \"yesterday\""},
      {R"({"version": "1.0.0", "platforms": []})", "The release JSON's `platforms` field is not an object"},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "https://a"}}})",
       "The release JSON's `platforms` entry \"linux-x86_64\" is not an object with `url` and `signature` strings"},
      {R"({"version": "1.0.0", "url": 5})", "The release JSON's `url` field is not a string"},
  };
  // Every body must already fail in parsing. An entry in `platforms` without its signature fails
  // the whole manifest, not just that platform, and the messages for a bad version or date quote
  // the value found.
  for (const auto& c : cases) {
    auto m = parse_manifest(c.body);
    ASSERT_FALSE(m) << c.body;
    EXPECT_EQ(m.error().text, c.error) << c.body;
  }
}

TEST(UpdateManifest, ParsesRfc3339DateTimes) {
  struct Case {
    const char* text;
    int64_t seconds;
  } good[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T23:59:59z", 1709251199},
      {"2024-05-01 12:30:00.123456+02:00", 1714559400},
      {"2024-05-01t12:30:00-00:30", 1714568400},
      {"1969-12-31T23:59:59Z", -1},
      {"2016-12-31T23:59:60Z", 1483228800},  // a leap second counts as the next second
  };
  // Offsets are taken off to reach UTC: 12:30 at +02:00 is 10:30 UTC, 7200 seconds before the
  // 1714566600 of 12:30 UTC, and 12:30 at -00:30 is 13:00 UTC, 1800 seconds after it. The fraction
  // .123456 is dropped. A time before 1970 gives a negative number, so -1 is a valid result and
  // cannot serve as an error mark.
  for (const auto& c : good) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(*t, c.seconds) << c.text;
  }
  // Each text has a single defect. A zone is required, an offset needs its colon and an hour below
  // 24, a dot needs digits after it, and days are checked against the month and leap year: 29
  // February passes in 2024 but not in 2023. Second 60 is allowed, 61 is not.
  for (const char* bad : {"", "2024-05-01", "2024-05-01T12:30:00", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
                          "2024-04-31T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T12:60:00Z",
                          "2024-05-01T12:30:61Z", "2024-05-01T12:30:00.Z", "2024-05-01T12:30:00+0200",
                          "2024-05-01T12:30:00+24:00", "2024-05-01T12:30:00Zjunk", "2024-5-01T12:30:00Z",
                          "2024-05-01X12:30:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

TEST(UpdateManifest, PlatformKeysForThisBuild) {
  // The order matters, because selection takes the first key found: the key with the bundle kind
  // comes before the plain one. On darwin an empty kind becomes "app".
  EXPECT_EQ(platform_keys("linux", "x86_64", "tar"), (std::vector<std::string>{"linux-x86_64-tar", "linux-x86_64"}));
  EXPECT_EQ(platform_keys("darwin", "x86_64", ""), (std::vector<std::string>{"darwin-x86_64-app", "darwin-x86_64"}));
  EXPECT_EQ(build_os(), "linux");
}

TEST(UpdateManifest, SelectsTheFirstKeyFoundThenFallsBack) {
  auto m = parse_manifest(R"({"version": "1.0.0", "url": "https://top/u", "signature": "top", "platforms": {
      "linux-x86_64": {"url": "https://plain/u", "signature": "plain"},
      "linux-x86_64-tar": {"url": "https://kind/u", "signature": "kind"}}})");
  ASSERT_TRUE(m) << m.error().text;
  auto keys = platform_keys("linux", "x86_64", "tar");
  EXPECT_EQ(select_entry(*m, keys)->signature, "kind");
  // Removing the entry just chosen makes the same keys fall through to the next one, until none is
  // left.
  m->platforms->erase("linux-x86_64-tar");
  EXPECT_EQ(select_entry(*m, keys)->signature, "plain");
  m->platforms->erase("linux-x86_64");
  // With `platforms` present the top-level pair is never used.
  auto none = select_entry(*m, keys);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text,
            "None of the fallback platforms `[\"linux-x86_64-tar\", \"linux-x86_64\"]` were found in the response "
            "`platforms` object");
}

TEST(UpdateManifest, TopLevelUrlAndSignatureWithoutPlatforms) {
  // Without `platforms` the keys decide nothing; they are passed only because selection takes
  // them.
  auto keys = platform_keys("linux", "x86_64", "tar");
  struct Case {
    const char* body;
    const char* error;  // nullptr: selected
  } cases[] = {
      {R"({"version": "1.0.0", "url": "https://u", "signature": "s"})", nullptr},
      {R"({"version": "1.0.0", "signature": "s"})", "the `url` field was not set on the updater response"},
      {R"({"version": "1.0.0", "url": "https://u"})", "the `signature` field was not set on the updater response"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.body);
    ASSERT_TRUE(m) << m.error().text;
    auto e = select_entry(*m, keys);
    if (!c.error) {
      ASSERT_TRUE(e) << e.error().text;
      EXPECT_EQ(e->url, "https://u");
    } else {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().text, c.error);
    }
  }
}

}  // namespace
}  // namespace merivane
