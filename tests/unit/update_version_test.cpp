/*
 * Checks version parsing and ordering. Text goes through parse_semver into numeric core parts and
 * lists of pre-release and build fields, and the comparisons work on those parsed values. The
 * parser takes no leading v, so strip_leading_v has to run before it on text that may carry one.
 */
#include "update/version.h"

#include <gtest/gtest.h>

namespace merivane {
namespace {

TEST(UpdateVersion, ParsesCorePreReleaseAndBuild) {
  auto v = parse_semver("1.20.300-rc.1+build.5");
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 300u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "5"}));
  // Writing the version out again must restore the exact input, build metadata included.
  EXPECT_EQ(v->to_string(), "1.20.300-rc.1+build.5");
}

TEST(UpdateVersion, RefusesMalformedVersions) {
  // The long number is 2 to the power of 64, one more than an unsigned 64-bit part can hold. It
  // must be refused and not wrap round to 0.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3+", "1.2.3-a..b",
                          "1.2.3-01", "1.2.3-a_b", "a.b.c", "1.2.3 ", " 1.2.3", "-1.2.3", "1.2.-3",
                          "18446744073709551616.0.0", "v1.2.3"}) {
    EXPECT_FALSE(parse_semver(bad)) << '"' << bad << '"';
  }
  // Build metadata may carry leading zeros; pre-release numbers may not.
  EXPECT_TRUE(parse_semver("1.2.3+001"));
  // "0a" contains a letter, so it is not a number and the rule on leading zeros does not apply to
  // it.
  EXPECT_TRUE(parse_semver("1.2.3-0a"));
  // The largest unsigned 64-bit value, just inside the limit.
  EXPECT_TRUE(parse_semver("18446744073709551615.0.0"));
}

TEST(UpdateVersion, StripsEveryLeadingV) {
  EXPECT_EQ(strip_leading_v("v1.2.3"), "1.2.3");
  EXPECT_EQ(strip_leading_v("vvv1.2.3"), "1.2.3");
  EXPECT_EQ(strip_leading_v("1.2.3"), "1.2.3");
  // Only the small letter is removed.
  EXPECT_EQ(strip_leading_v("V1.2.3"), "V1.2.3");
}

// The precedence chain from the SemVer 2.0.0 text, plus cases of our own.
TEST(UpdateVersion, OrdersAsSemVerSays) {
  // The order of this list is the expectation, so a new version must go in at its right rank.
  const char* ascending[] = {"0.1.1078",      "0.1.1079",   "0.2.0",        "1.0.0-alpha", "1.0.0-alpha.1",
                             "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                             "1.0.0",         "1.0.1",      "1.10.0",       "2.0.0"};
  // Comparing neighbours in both directions is enough, as the order carries over from pair to
  // pair.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_semver(ascending[i]);
    auto b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_TRUE(*a < *b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(*b > *a) << ascending[i + 1] << " > " << ascending[i];
  }
}

// The two long pre-release numbers do not fit in 64 bits. Compared as text, the one starting with
// 9 would rank higher; by value it is lower, as expected here. The same holds for 2 and 10.
TEST(UpdateVersion, IgnoresBuildMetadataAndComparesLongNumbersByValue) {
  struct Case {
    const char* a;
    const char* b;
    int expected;  // sign of a <=> b
  } cases[] = {
      {"1.0.0+a", "1.0.0+b", 0},
      {"1.0.0-rc.1+x", "1.0.0-rc.1", 0},
      {"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000", -1},
      {"1.0.0-2", "1.0.0-10", -1},
      {"1.0.0-10", "1.0.0-a", -1},  // numeric below alphanumeric
      {"1.0.0-B", "1.0.0-a", -1},   // ASCII order
      {"1.0.0-a.b", "1.0.0-a", 1},  // more fields rank higher
  };
  for (const auto& c : cases) {
    auto a = parse_semver(c.a);
    auto b = parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    auto order = compare_precedence(*a, *b);
    // Reduces the ordering result to -1, 0 or 1 so that it can be compared with the table and
    // printed.
    int sign = order < 0 ? -1 : order > 0 ? 1 : 0;
    EXPECT_EQ(sign, c.expected) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace merivane
