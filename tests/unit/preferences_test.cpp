// preferences.json: read with defaults, kept aside when damaged, written in
// one step with sorted keys and every key it does not know kept.
#include "base/preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"

namespace merivane {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;
using Json = nlohmann::json;

std::vector<std::string> log_lines(const std::string& err) {
  std::vector<std::string> out;
  for (size_t start = 0, nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(err.substr(start, nl - start));
  return out;
}

TEST(Preferences, TypedChoicesFallBackWhenMissingOrOfAnotherType) {
  const Json prefs = Json::parse(R"({"updates": {"check_automatically": false, "install_automatically": "no",
                                   "delay": 5, "huge": 99999999999, "name": "x"}, "startup": true})");
  struct Case {
    std::string section, key;
    bool fallback, expected;
  } flags[] = {
      {"updates", "check_automatically", true, false},
      {"updates", "install_automatically", true, true},  // a string is no choice
      {"updates", "missing", false, false},
      {"updates", "delay", true, true},
      {"startup", "reopen_windows", true, true},  // a section that is not an object
      {"other", "anything", true, true},
  };
  for (const auto& c : flags)
    EXPECT_EQ(preference_flag(prefs, c.section, c.key, c.fallback), c.expected) << c.section << "." << c.key;
  EXPECT_EQ(preference_number(prefs, "updates", "delay", 10), 5);
  EXPECT_EQ(preference_number(prefs, "updates", "huge", 10), 10);
  EXPECT_EQ(preference_number(prefs, "updates", "check_automatically", 10), 10);
  EXPECT_EQ(preference_text(prefs, "updates", "name", "d"), "x");
  EXPECT_EQ(preference_text(prefs, "updates", "delay", "d"), "d");
}

TEST(Preferences, AMissingFileReadsAsTheDefaultsAndIsWrittenOnlyOnAChange) {
  TempDir dir;
  PreferenceStore store;
  store.open(dir.path());
  EXPECT_TRUE(store.flag("updates", "check_automatically", true));
  EXPECT_FALSE(fs::exists(dir / kPreferencesFile));
  ASSERT_TRUE(store.set("updates", {{"check_automatically", false}}));
  EXPECT_EQ(read_text(dir / kPreferencesFile), "{\n  \"updates\": {\n    \"check_automatically\": false\n  }\n}\n");
  struct stat st{};
  ASSERT_EQ(::stat((dir / kPreferencesFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A new start reads what was written.
  PreferenceStore again;
  again.open(dir.path());
  EXPECT_FALSE(again.flag("updates", "check_automatically", true));
}

TEST(Preferences, AChangeKeepsEveryKeyItDoesNotKnowAndSortsTheKeys) {
  TempDir dir;
  write_text(dir / kPreferencesFile,
             R"({"zeta": {"b": [1, 2], "a": null}, "updates": {"future_choice": "kept", "check_automatically": true},
                 "alpha": 3})");
  PreferenceStore store;
  store.open(dir.path());
  ASSERT_TRUE(store.set("updates", {{"install_automatically", false}}));
  ASSERT_TRUE(store.set("startup", {{"reopen_windows", false}}));
  EXPECT_EQ(read_text(dir / kPreferencesFile), R"({
  "alpha": 3,
  "startup": {
    "reopen_windows": false
  },
  "updates": {
    "check_automatically": true,
    "future_choice": "kept",
    "install_automatically": false
  },
  "zeta": {
    "a": null,
    "b": [
      1,
      2
    ]
  }
}
)");
  EXPECT_FALSE(fs::exists(dir / kDamagedPreferencesFile));
}

TEST(Preferences, ADamagedFileReadsAsTheDefaultsAndIsKeptAsideWithOneLogLine) {
  const std::string damaged[] = {"{\"updates\": {\"check_automatically\": false", "[]", "null", "\"text\"", "",
                                 std::string("{\"a\":\0 1}", 9), "{\"a\": 1} trailing"};
  for (const auto& text : damaged) {
    TempDir dir;
    write_text(dir / kPreferencesFile, text);
    write_text(dir / kDamagedPreferencesFile, "an older damaged file");
    PreferenceStore store;
    ::testing::internal::CaptureStderr();
    store.open(dir.path());
    auto lines = log_lines(::testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_NE(lines[0].find("is damaged: using the default preferences"), std::string::npos) << lines[0];
    EXPECT_EQ(store.snapshot(), Json::object()) << text;
    EXPECT_TRUE(store.flag("updates", "check_automatically", true));
    EXPECT_FALSE(fs::exists(dir / kPreferencesFile)) << text;
    EXPECT_EQ(read_text(dir / kDamagedPreferencesFile), text);
    // The next change writes a whole new file beside the damaged one.
    ASSERT_TRUE(store.set("updates", {{"check_automatically", false}}));
    EXPECT_EQ(read_text(dir / kDamagedPreferencesFile), text);
  }
}

TEST(Preferences, AFailedWriteChangesNothingAndAnUnreadableFileIsNeverReplaced) {
  TempDir dir;
  PreferenceStore store;
  store.open(dir.path());
  ASSERT_TRUE(store.set("updates", {{"check_automatically", false}}));
  // Something that is not a file takes the name: the rename over it fails.
  fs::remove(dir / kPreferencesFile);
  fs::create_directory(dir / kPreferencesFile);
  auto st = store.set("updates", {{"check_automatically", true}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("Merivane could not save your preferences (")) << st.error().text;
  EXPECT_FALSE(store.flag("updates", "check_automatically", true));

  // Read at a start, it cannot be read: the defaults, and no change replaces it.
  PreferenceStore later;
  ::testing::internal::CaptureStderr();
  later.open(dir.path());
  EXPECT_EQ(log_lines(::testing::internal::GetCapturedStderr()).size(), 1u);
  EXPECT_TRUE(later.flag("updates", "check_automatically", true));
  auto refused = later.set("updates", {{"check_automatically", false}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("could not be read, and it is not replaced unseen"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(dir / kPreferencesFile));
  EXPECT_FALSE(fs::exists(dir / kDamagedPreferencesFile));

  PreferenceStore unopened;
  EXPECT_FALSE(unopened.set("updates", {{"check_automatically", false}}));
}

}  // namespace
}  // namespace merivane
