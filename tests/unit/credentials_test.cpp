#include "base/credentials.h"

#include <gtest/gtest.h>

namespace merivane {
namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

TEST(CleanToken, AcceptsPastedEnvLinesQuotesAndSpaces) {
  const TextCase cases[] = {
      {"  sk-ant-abc  ", "sk-ant-abc"},
      {"ANTHROPIC_API_KEY= \"sk-ant-k\" ", "sk-ant-k"},
      {"anthropic_api_key=sk-ant-k", "sk-ant-k"},
      {"openai_api_key=sk-AbC", "sk-AbC"},  // the key keeps its own letter case
      {"Merivane_Token='code-1'", "code-1"},
      {"OpenAI_Api_Key =x", "OpenAI_Api_Key =x"},  // not a KEY= prefix
      {"export MERIVANE_TOKEN=x", "export MERIVANE_TOKEN=x"},
      // Only the first prefix goes.
      {"OPENAI_API_KEY=ANTHROPIC_API_KEY=x", "ANTHROPIC_API_KEY=x"},
      {"\"'both'\"", "both"},
      {"' inner '", "inner"},
      {"\"\"''", ""},
      {"MERIVANE_TOKEN=", ""},
      {"\xC2\xA0" "code\xE3\x80\x80\t\r\n", "code"},  // Unicode white space at the ends
      {"a b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_token(c.input), c.expected) << "input: " << c.input;
}

TEST(AcceptToken, RefusesWhatCleansToNothingAndControlCharacters) {
  for (const char* empty : {"", "   ", "\"\"", "' '", "MERIVANE_TOKEN=''", "openai_api_key=  "})
    EXPECT_EQ(accept_token(empty).error().text, "Access token cannot be empty") << empty;
  for (const char* multi : {"abc\ndef", "abc\rdef", "a\tb", "a\x01z", "a\x7f", "a\xC2\x85z", "a\xE2\x80\xA8z"})
    EXPECT_EQ(accept_token(multi).error().text, "Access token must be a single line") << multi;
  EXPECT_EQ(accept_token(" 'code-1'\n").value(), "code-1");
  EXPECT_EQ(accept_token("caf\xC3\xA9").value(), "caf\xC3\xA9");
}

TEST(TokenEnvKey, UsesThePublishedPrefixesAnthropicFirst) {
  const TextCase cases[] = {
      {"sk-ant-api03-xyz", "ANTHROPIC_API_KEY"},
      {"sk-ant-", "ANTHROPIC_API_KEY"},
      {"sk-ant", "OPENAI_API_KEY"},  // too short for Anthropic's prefix, still OpenAI's
      {"sk-proj-abc", "OPENAI_API_KEY"},
      {"sk-", "OPENAI_API_KEY"},
      {"gsk_abc", "OPENAI_API_KEY"},
      {"gsk_", "OPENAI_API_KEY"},
      {"gsk", "MERIVANE_TOKEN"},
      {"SK-ant-abc", "MERIVANE_TOKEN"},  // case-sensitive
      {"xsk-ant-abc", "MERIVANE_TOKEN"},
      {"mv_live_123", "MERIVANE_TOKEN"},
  };
  for (const auto& c : cases) EXPECT_EQ(token_env_key(c.input), c.expected) << c.input;
}

TEST(EnvWithToken, StoresUnderOwnKeyAndBlanksTheOthers) {
  struct Case {
    std::string env, token, expected;
  };
  const Case cases[] = {
      {"", "code-1", "MERIVANE_TOKEN=code-1"},
      {"FOO=1\n", "code-1", "FOO=1\nMERIVANE_TOKEN=code-1"},
      // CRLF and the final line feed go; the other keys are blanked in place.
      {"MERIVANE_TOKEN=old\r\nANTHROPIC_API_KEY=sk-ant-old\r\nOPENAI_API_KEY=sk-old\r\n",
       "ANTHROPIC_API_KEY= \"sk-ant-new\" ", "MERIVANE_TOKEN=\nANTHROPIC_API_KEY=sk-ant-new\nOPENAI_API_KEY="},
      {"A=1\nOPENAI_API_KEY=\nB=2", "openai_api_key=sk-AbC", "A=1\nOPENAI_API_KEY=sk-AbC\nB=2"},
      {"ANTHROPIC_API_KEY=sk-ant-x\n", "gsk_groq", "ANTHROPIC_API_KEY=\nOPENAI_API_KEY=gsk_groq"},
      // Every line of the token's own key takes it.
      {"MERIVANE_TOKEN=a\nMERIVANE_TOKEN=b", "c", "MERIVANE_TOKEN=c\nMERIVANE_TOKEN=c"},
      // Lines in other forms are neither matched nor changed.
      {"# MERIVANE_TOKEN=x\n  OPENAI_API_KEY=y\nexport ANTHROPIC_API_KEY=z\nmerivane_token=w\n"
       "MERIVANE_TOKEN =v\nMERIVANE_TOKENX=u",
       "code",
       "# MERIVANE_TOKEN=x\n  OPENAI_API_KEY=y\nexport ANTHROPIC_API_KEY=z\nmerivane_token=w\n"
       "MERIVANE_TOKEN =v\nMERIVANE_TOKENX=u\nMERIVANE_TOKEN=code"},
      // A lone carriage return that ends the file is not a line end.
      {"A=1\r", "code", "A=1\r\nMERIVANE_TOKEN=code"},
      // Refused tokens leave the file byte for byte.
      {"A=1\r\nMERIVANE_TOKEN=old\r\n", "''", "A=1\r\nMERIVANE_TOKEN=old\r\n"},
      {"A=1\n", "code\nEVIL=1", "A=1\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(env_with_token(c.env, c.token), c.expected) << "env: " << c.env << " token: " << c.token;
}

TEST(EnvHasToken, NeedsANonBlankValueUnderACredentialKey) {
  struct Case {
    std::string env;
    bool expected;
  };
  const Case cases[] = {
      {"", false},
      {"OPENAI_API_KEY=   ", false},
      {"MERIVANE_TOKEN=\r\nANTHROPIC_API_KEY=\r\n", false},
      {"# MERIVANE_TOKEN=x\n MERIVANE_TOKEN=x\nOTHER=x", false},
      {"OPENAI_API_KEY=x", true},
      {"MERIVANE_TOKEN=\nANTHROPIC_API_KEY= k \n", true},
      {"A=1\nMERIVANE_TOKEN=code", true},
  };
  for (const auto& c : cases) EXPECT_EQ(env_has_token(c.env), c.expected) << c.env;
}

TEST(ConfigWithProvider, RewritesTheAiBlockOnlyWhenTheProviderChanges) {
  const std::string anthropic_line = "  provider: \"anthropic\"          # anthropic | openai | ollama";
  const std::string openai_line = "  provider: \"openai\"          # anthropic | openai | ollama";
  struct Case {
    std::string name, config, token, expected;
  };
  const Case cases[] = {
      {"no ai block: only line ends change", "a: 1\r\nprovider: openai\r\n", "sk-ant-x", "a: 1\nprovider: openai"},
      {"switch to anthropic", "ai:\n  provider: openai # was\n  model: gpt-4\nother: x\n", "sk-ant-x",
       "ai:\n" + anthropic_line + "\n  model: \"claude-sonnet-4-6\"\nother: x"},
      {"access code selects anthropic", "ai:\n  provider: 'openai'\n  model: \"gpt-5.6\"\n", "mv_code",
       "ai:\n" + anthropic_line + "\n  model: \"claude-sonnet-4-6\""},
      {"groq key selects openai", "ai:\n  provider: anthropic\n  model: claude\n", "gsk_1",
       "ai:\n" + openai_line + "\n  model: \"gpt-5.6\""},
      {"matching provider keeps a custom model and the file as it was",
       "ai:\r\n  provider: \"anthropic\"  # mine\r\n  model: claude-opus\r\n", "mv_code",
       "ai:\r\n  provider: \"anthropic\"  # mine\r\n  model: claude-opus\r\n"},
      {"the last provider wins", "ai:\n  provider: openai\n  provider: anthropic\n  model: x\n", "sk-ant-x",
       "ai:\n  provider: openai\n  provider: anthropic\n  model: x\n"},
      {"the last provider wins, rewriting every provider line", "ai:\n  provider: anthropic\n  provider: openai\n",
       "sk-ant-x", "ai:\n" + anthropic_line + "\n" + anthropic_line},
      {"a blank line ends the block", "ai:\n  model: m\n\n  provider: openai\n", "sk-proj-1",
       "ai:\n  model: \"gpt-5.6\"\n\n  provider: openai"},
      {"a block without provider still gets its model", "ai:\n  model: old\n", "mv_code",
       "ai:\n  model: \"claude-sonnet-4-6\""},
      {"provider lines outside the block and unindented ones stay",
       "llm:\n  provider: openai\nprovider: openai\nai: # settings\n\tprovider: openai\n\tmodel: m", "sk-ant-x",
       "llm:\n  provider: openai\nprovider: openai\nai: # settings\n\tprovider: \"anthropic\"          "
       "# anthropic | openai | ollama\n\tmodel: \"claude-sonnet-4-6\""},
      {"a top-level comment ends the block", "ai:\n# note\n  provider: openai\n", "sk-ant-x",
       "ai:\n# note\n  provider: openai"},
  };
  for (const auto& c : cases) EXPECT_EQ(config_with_provider(c.config, c.token), c.expected) << c.name;
}

}  // namespace
}  // namespace merivane
