#include "setup/config_writer.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/credentials.h"
#include "support/test_support.h"

namespace merivane {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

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
  TempDir dir;
  EXPECT_EQ(transcription_available(dir.path()), (Json{{"supported", false}, {"ready", false}}));
  testing::write_text(dir / "transcription_ready", "");
  EXPECT_EQ(transcription_available(dir.path()), (Json{{"supported", false}, {"ready", true}}));
}


TEST(WriteEnvToken, WritesAPrivateFileAndReportsFailures) {
  TempDir dir;
  ASSERT_TRUE(write_env_token(dir.path(), "sk-ant-k"));
  EXPECT_EQ(read_text(dir / ".env"), "ANTHROPIC_API_KEY=sk-ant-k");
  struct stat st{};
  ASSERT_EQ(::stat((dir / ".env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing world-readable file is replaced by a private one.
  write_text(dir / ".env", "A=1\nMERIVANE_TOKEN=old\n");
  ::chmod((dir / ".env").c_str(), 0644);
  ASSERT_TRUE(write_env_token(dir.path(), "new"));
  EXPECT_EQ(read_text(dir / ".env"), "A=1\nMERIVANE_TOKEN=new");
  ASSERT_EQ(::stat((dir / ".env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(write_env_token(dir.path(), "a\nb").error().text, "Access token must be a single line");
  EXPECT_EQ(read_text(dir / ".env"), "A=1\nMERIVANE_TOKEN=new");

  // A .env that exists but cannot be read is never rewritten as if empty.
  TempDir other;
  std::filesystem::create_directory(other / ".env");
  EXPECT_EQ(write_env_token(other.path(), "code").error().text, "Could not read .env: Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::is_directory(other / ".env"));
}

TEST(AiAlreadyConfigured, LooksForACredentialInEnv) {
  // This build carries no baked token, so .env decides.
  ASSERT_EQ(baked_token(), "");
  TempDir dir;
  EXPECT_FALSE(ai_already_configured(dir.path()));
  write_text(dir / ".env", "OPENAI_API_KEY=   \n");
  EXPECT_FALSE(ai_already_configured(dir.path()));
  write_text(dir / ".env", "OPENAI_API_KEY=sk-1\n");
  EXPECT_TRUE(ai_already_configured(dir.path()));
}

TEST(SeedBakedToken, DoesNothingWithoutABakedToken) {
  TempDir dir;
  write_text(dir / ".env", "MERIVANE_TOKEN=\n");
  seed_baked_token(dir.path());
  EXPECT_EQ(read_text(dir / ".env"), "MERIVANE_TOKEN=\n");
}

}  // namespace
}  // namespace merivane
