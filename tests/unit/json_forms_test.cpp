// The JSON writing forms, tolerant UTF-8 decoding and the one-step JSON file
// replacement that the wizard and the Claude Code registration share.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <random>

#include "claude/claude_tool.h"
#include "claude/json_forms.h"
#include "support/test_support.h"
#include "util/text_utf8.h"

namespace merivane {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The keys are given out of order so that both forms must sort them: "B" (0x42) comes before "a"
// (0x61). Indented output uses two spaces a level but keeps empty arrays and objects on one line,
// as [] and {}. In both forms "é" stays as raw UTF-8 and the slash of "</script>" is not escaped.
TEST(JsonForms, IndentedAndCompact) {
  Json doc = Json::parse(R"({"b": {"y": [], "x": {}}, "a": [1, "two", null, true, {"k": -3}], "B": "é\n\"</script>"})");
  EXPECT_EQ(*json_indented(doc),
            "{\n"
            "  \"B\": \"é\\n\\\"</script>\",\n"
            "  \"a\": [\n"
            "    1,\n"
            "    \"two\",\n"
            "    null,\n"
            "    true,\n"
            "    {\n"
            "      \"k\": -3\n"
            "    }\n"
            "  ],\n"
            "  \"b\": {\n"
            "    \"x\": {},\n"
            "    \"y\": []\n"
            "  }\n"
            "}");
  EXPECT_EQ(*json_compact(doc), R"({"B":"é\n\"</script>","a":[1,"two",null,true,{"k":-3}],"b":{"x":{},"y":[]}})");
  EXPECT_EQ(*json_indented(Json::object()), "{}");
  EXPECT_EQ(*json_compact(Json("x")), "\"x\"");
}

TEST(JsonForms, KeysInByteOrder) {
  // Order goes by byte value, not by alphabet: "Z" is 0x5A, "_" 0x5F, "a" 0x61 and "z" 0x7A, while
  // "é" starts with 0xC3 and comes last. A key that is a prefix of another comes first, so "a"
  // precedes "aa".
  Json doc = Json::parse(R"({"é": 1, "z": 2, "Z": 3, "_": 4, "aa": 5, "a": 6})");
  EXPECT_EQ(*json_compact(doc), R"({"Z":3,"_":4,"a":6,"aa":5,"z":2,"é":1})");
}

TEST(JsonForms, NumbersReadBackAsTheSameValue) {
  struct Case {
    const char* in;
    const char* out;
  };
  // 18446744073709551615 is the largest unsigned 64-bit integer; one more no longer fits and is
  // read as a double, hence the exponent. "1e2" is a double too and is written "100.0", because a
  // bare "100" would read back as an integer.
  const Case cases[] = {
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"0.1", "0.1"},
      {"1.0", "1.0"},
      {"1e2", "100.0"},
      {"-0.0", "-0.0"},
      {"5e-324", "5e-324"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      // The library's own double printer gives 16 digits here.
      {"-8.48162069870304e+18", "-8.48162069870304e+18"},
      {"4.1752050594835e+78", "4.1752050594835e+78"},
  };
  for (const auto& c : cases) EXPECT_EQ(*json_compact(Json::parse(c.in)), c.out) << c.in;
}

TEST(JsonForms, DoublesAreShortestAndRoundTrip) {
  // The fixed seed gives the same 20000 bit patterns on every run, so a failure can be repeated.
  // Random bits spread over the whole exponent range; NaN and the infinities are skipped because
  // JSON has no number for them.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string text = *json_compact(Json(d));
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    // No shorter %g form reads back as the same value.
    std::string digits = text.substr(0, text.find('e'));
    // Counts the digits from the first non-zero one on, leaving out the exponent and trailing
    // zeros. "-8.48162069870304e+18" has 15, so the form tried below has 14 and must read back as
    // another value.
    size_t significant = 0;
    bool started = false;
    for (char ch : digits) {
      if (ch >= '1' && ch <= '9') started = true;
      if (started && ch >= '0' && ch <= '9') ++significant;
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back(), --significant;
    // One digit cannot be shortened: printf treats a %g precision of 0 as 1 and would print the
    // same value again.
    if (significant <= 1) continue;
    char shorter[64];
    std::snprintf(shorter, sizeof shorter, "%.*g", static_cast<int>(significant - 1), d);
    ASSERT_NE(std::strtod(shorter, nullptr), d) << text << " could be " << shorter;
  }
}

TEST(JsonForms, ErrorsLoseTheLibraryTag) {
  struct Case {
    std::string text, position;
  };
  // Columns count from 1 and point at the offending character: in the first text the "1" is the
  // sixth. Where the input ends too early the position is one past its last character, so the six
  // characters of {"a":1 give column 7.
  const Case cases[] = {
      {"{\"a\" 1}", "line 1, column 6"},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "line 3, column 7"},  // the library itself says "line 3, column 0"
      {"{\"a\":1,}", "line 1, column 8"},
      {"{\"a\":1", "line 1, column 7"},
      {"[1,\n\n 2", "line 3, column 3"},
  };
  for (const auto& c : cases) {
    try {
      Json parsed = Json::parse(c.text);
      // Without this a text that parsed would throw nothing and its case would pass unchecked.
      ADD_FAILURE() << c.text << " parsed as " << parsed.dump();
    } catch (const Json::parse_error& e) {
      std::string text = json_parse_error_text(e, c.text);
      EXPECT_TRUE(text.starts_with("parse error at line")) << text;
      EXPECT_NE(json_error_text(e).find("parse error"), std::string::npos);
      EXPECT_NE(text.find(c.position + ": syntax error"), std::string::npos) << text;
    }
  }
  // A lone 0xFF is not UTF-8, so the result carries no value instead of a replaced character.
  EXPECT_FALSE(json_compact(Json(std::string("\xff"))).has_value());
}

TEST(Utf8, LossyDecoding) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
  // A sequence that starts well and breaks off gives one replacement, as E2 82 does. A byte that
  // cannot continue what precedes it is counted on its own: ED allows only 80 to 9F next, so ED A0
  // 80 gives three, and F4 allows only 80 to 8F, so F4 90 80 80 gives four.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x8C\xBF", "caf\xC3\xA9 \xF0\x9F\x8C\xBF"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xC0\xAF", R + R},                 // overlong lead bytes are never valid
      {"\xED\xA0\x80", R + R + R},         // a surrogate
      {"\xE2\x82", R},                     // truncated at the end: one replacement
      {"\xE2\x82" "A", R + "A"},
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF0\x9F\x8C", R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_TRUE(utf8_valid(utf8_lossy(c.in)));
    // Decoding must leave valid text untouched and change anything else, so both functions have to
    // draw the same line.
    EXPECT_EQ(utf8_valid(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_space(" \t\n 2.0.1 (Claude Code)\r\n"), "2.0.1 (Claude Code)");
  // The ends hold a no-break space, an ideographic space and a line separator, of two or three
  // bytes each; the plain space between the letters stays.
  EXPECT_EQ(trim_unicode_space("\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA8"), "x y");
  EXPECT_EQ(trim_unicode_space("   "), "");
  EXPECT_EQ(trim_unicode_space("\xC3\xA9"), "\xC3\xA9");
}

TEST(ClaudeTool, LimitText) {
  EXPECT_EQ(limit_seconds_text(std::chrono::milliseconds(60000)), "60");
  EXPECT_EQ(limit_seconds_text(std::chrono::milliseconds(8000)), "8");
  EXPECT_EQ(limit_seconds_text(std::chrono::milliseconds(250)), "0.25");
}

TEST(ReplaceJsonFile, NeverWritesThroughWhatLiesAtAGuessableName) {
  TempDir tmp;
  fs::path target = tmp / "wizard_state.json";
  ASSERT_TRUE(replace_json_file(target, "{}"));
  EXPECT_EQ(read_text(target), "{}");
  // Whatever sits at a fixed temporary name (a directory, a link planted to
  // redirect the write) is left alone.
  fs::create_directory(tmp / "wizard_state.json.tmp");
  write_text(tmp / "elsewhere", "untouched");
  fs::create_symlink(tmp / "elsewhere", tmp / ".wizard_state.json.tmp");
  // Writing to either occupied name would fail on the directory or overwrite "elsewhere" through
  // the link, so the temporary file needs a name of its own.
  ASSERT_TRUE(replace_json_file(target, "[]"));
  EXPECT_EQ(read_text(target), "[]");
  EXPECT_EQ(read_text(tmp / "elsewhere"), "untouched");
  EXPECT_TRUE(fs::is_directory(tmp / "wizard_state.json.tmp"));
}

TEST(ReplaceJsonFile, KeepsAnExistingFilesPermissions) {
  TempDir tmp;
  fs::path target = tmp / "wizard_state.json";
  write_text(target, "{}");
  ::chmod(target.c_str(), 0640);
  // The mode has to be carried over to the file that takes the old one's place. 0640 is neither
  // 0600 nor 0644, so a default for new files would not pass by chance.
  ASSERT_TRUE(replace_json_file(target, "{\"a\": 1}"));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
}  // namespace merivane
