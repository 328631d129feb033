#include "util/log.h"

#include <gtest/gtest.h>

#include "notices/notify.h"
#include "support/test_support.h"

namespace merivane {
namespace {

TEST(UtcStamp, CivilFromDays) {
  struct Case {
    int64_t secs;
    const char* want;
  } cases[] = {
      {0, "1970-01-01 00:00:00Z"},
      {-5, "1970-01-01 00:00:00Z"},  // a clock before the epoch logs the epoch
      {951782400, "2000-02-29 00:00:00Z"},
      {951868799, "2000-02-29 23:59:59Z"},
      {4107542400, "2100-03-01 00:00:00Z"},  // 2100 is not a leap year
      {1797292800 + 3723, "2026-12-15 01:02:03Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_stamp(c.secs), c.want) << c.secs;
}

std::string lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "l" + std::to_string(i) + "\n";
  return s;
}

TEST(AppendLogEntry, KeepsTheLast200LinesWithLineFeeds) {
  EXPECT_EQ(append_log_entry(lines(1, 199), "new"), lines(1, 199) + "new\n");
  EXPECT_EQ(append_log_entry(lines(1, 200), "new"), lines(2, 200) + "new\n");
  EXPECT_EQ(append_log_entry("a\r\nb", "c"), "a\nb\nc\n");  // CRLF to LF, missing final LF added
  EXPECT_EQ(append_log_entry("", "only"), "only\n");
  EXPECT_EQ(append_log_entry("bad \xff\xfe bytes\n", "only"), "only\n");  // not UTF-8: replaced
}

TEST(LogLine, WritesStampedLinesAndNoFileWithoutDirectory) {
  testing::TempDir dir;
  log_line(std::nullopt, "stderr only");
  EXPECT_FALSE(std::filesystem::exists(dir / "updater.log"));
  log_line(dir.path(), "Up to date (v0.1.1078)");
  std::string text = testing::read_text(dir / "updater.log");
  ASSERT_EQ(text.size(), 20 + 2 + std::string("Up to date (v0.1.1078)").size() + 1);
  EXPECT_EQ(text.substr(19, 3), "Z  ");
  EXPECT_EQ(text.substr(22), "Up to date (v0.1.1078)\n");
}

TEST(LogLine, ConcurrentCallersLoseNoEntry) {
  testing::TempDir dir;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) log_line(dir.path(), "t" + std::to_string(t));
    });
  for (auto& th : threads) th.join();
  std::string text = testing::read_text(dir / "updater.log");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 80);
}

TEST(AppleScriptNotification, EscapesDoubleQuotesOnly) {
  EXPECT_EQ(applescript_notification("Your access code is saved. AI features are on.", "Merivane"),
            "display notification \"Your access code is saved. AI features are on.\" with title \"Merivane\"");
  EXPECT_EQ(applescript_notification("say \"hi\" \\ there", "A \"B\""),
            "display notification \"say \\\"hi\\\" \\ there\" with title \"A \\\"B\\\"\"");
}

}  // namespace
}  // namespace merivane
