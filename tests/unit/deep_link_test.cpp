#include "notices/deep_link.h"

#include <gtest/gtest.h>

namespace merivane {
namespace {

TEST(ExtractDeepLinkToken, EveryAcceptedShape) {
  struct Case {
    std::string url;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"merivane://code-1", "code-1"},
      {"merivane://token/code-1", "code-1"},
      {"merivane://token?value=code-1", "code-1"},
      {"merivane://token/?value=code-1", "code-1"},
      {"merivane:///token//?/?value=code-1", "code-1"},
      {"merivane://value=code-1", "code-1"},
      {"merivane:////code-1", "code-1"},
      {"  merivane://token/code-1 \n", "code-1"},
      {"merivane://token/  code-1  ", "code-1"},
      // Nothing after the token is cut off, and nothing is decoded.
      {"merivane://token?value=code-1&utm_source=mail", "code-1&utm_source=mail"},
      {"merivane://token/a%20b", "a%20b"},
      {"merivane://token/sk-ant-api03-AbC_dEf-123", "sk-ant-api03-AbC_dEf-123"},
      // No token.
      {"merivane://", std::nullopt},
      {"merivane:///", std::nullopt},
      {"merivane://token", std::nullopt},
      {"merivane://token/", std::nullopt},
      {"merivane://token?value=", std::nullopt},
      {"merivane://token?value=   ", std::nullopt},
      // Other forms.
      {"merivane:token/code-1", std::nullopt},
      {"merivane:/token/code-1", std::nullopt},
      {"MERIVANE://token/code-1", std::nullopt},  // URLs arrive with the scheme lower-cased
      {"https://merivane.example/token/code-1", std::nullopt},
      {"xmerivane://code-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_deep_link_token(c.url), c.token) << c.url;
}

}  // namespace
}  // namespace merivane
