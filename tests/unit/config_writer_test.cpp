#include "setup/config_writer.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace merivane {
namespace {

TEST(YamlDoubleQuoted, EscapesWhatWouldBreakTheLineOrTheFile) {
  struct Case {
    std::string value, expected;
  };
  const Case cases[] = {
      {"Jane Doe", R"("Jane Doe")"},
      {R"(Dr "Q" \ X)", R"("Dr \"Q\" \\ X")"},
      {R"(\")", R"("\\\"")"},
      {"line1\nline2", R"("line1\nline2")"},
      {"a\r\nb", R"("a\r\nb")"},
      {"tab\there", "\"tab\there\""},
      {"bell\x07", R"("bell\x07")"},
      {"del\x7f", R"("del\x7F")"},
      {"nel\xC2\x85", R"("nel\x85")"},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", R"("ls\Lps\P")"},
      {"Praxis Müller – Köln", "\"Praxis Müller – Köln\""},
      {"</script>'#: x", "\"</script>'#: x\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(yaml_double_quoted(c.value), c.expected) << c.value;
}

TEST(ConfigWithPractitioner, RewritesTheThreeKeysOfTheSectionOnly) {
  const PractitionerDetails d{"N", "B", "E"};
  struct Case {
    std::string name, config, expected;
  };
  const Case cases[] = {
      {"the three keys, old values and comments dropped",
       "practitioner:\n  name: old\n  business_name: 'x' # note\n  email: a@b\nother:\n  name: keep\n",
       "practitioner:\n  name: \"N\"\n  business_name: \"B\"\n  email: \"E\"\nother:\n  name: keep"},
      {"a blank line ends the section", "practitioner:\n  name: a\n\n  email: e\n",
       "practitioner:\n  name: \"N\"\n\n  email: e"},
      {"a comment in the first column ends the section", "practitioner:\n# c\n  name: a",
       "practitioner:\n# c\n  name: a"},
      {"nested name is rewritten, name_suffix is not",
       "practitioner: # me\n  details:\n      name: a\n  name_suffix: Dr\n\temail: x",
       "practitioner: # me\n  details:\n      name: \"N\"\n  name_suffix: Dr\n\temail: \"E\""},
      {"no section: only line ends change", "a: 1\r\nname: x\r\n", "a: 1\nname: x"},
      {"CRLF file", "practitioner:\r\n  name: a\r\n", "practitioner:\n  name: \"N\""},
      {"similar top-level keys are other sections", "practitioners:\n  name: a\nmy_practitioner:\n  name: b",
       "practitioners:\n  name: a\nmy_practitioner:\n  name: b"},
      {"empty file", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(config_with_practitioner(c.config, d), c.expected) << c.name;
}

TEST(ConfigWithPractitioner, HostileValuesStayOnTheirLine) {
  const PractitionerDetails d{"Dr \"Quote\" \\ Back", "Line\nbreak: injected", "x\r\ny"};
  EXPECT_EQ(config_with_practitioner("practitioner:\n  name: a\n  business_name: b\n  email: c\nai:\n", d),
            "practitioner:\n"
            "  name: \"Dr \\\"Quote\\\" \\\\ Back\"\n"
            "  business_name: \"Line\\nbreak: injected\"\n"
            "  email: \"x\\r\\ny\"\n"
            "ai:");
}

TEST(TranscriptionAvailable, IsNeverSupportedAndReadyFollowsTheMarker) {
  testing::TempDir dir;
  EXPECT_EQ(transcription_available(dir.path()), (Json{{"supported", false}, {"ready", false}}));
  testing::write_text(dir / "transcription_ready", "");
  EXPECT_EQ(transcription_available(dir.path()), (Json{{"supported", false}, {"ready", true}}));
}

}  // namespace
}  // namespace merivane
