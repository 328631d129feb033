// What the shell lets pages open: addresses handed to the system's opener.
#include "platform/permissions.h"

#include <gtest/gtest.h>

namespace merivane {
namespace {

TEST(OpenableAddress, OnlyWebMailAndTelephoneAddresses) {
  struct Case {
    const char* address;
    bool ok;
  } cases[] = {
      {"https://merivane.example/guide", true}, {"http://127.0.0.1:9222/help", true},
      {"mailto:jane@example.com", true},         {"tel:01234567", true},
      {"tel:+441234", false},  // the opener pattern wants a word character first
      {"https:", false},                         {"https://a", false},  // the pattern wants more after the word
      {"file:///etc/passwd", false},             {"-n", false},
      {"--help", false},                         {"javascript:alert(1)", false},
      {"https://x\n--flag", false},              {"HTTPS://example.com", false},
      {"ftp://example.com", false},              {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_openable_address(c.address), c.ok) << c.address;
}

}  // namespace
}  // namespace merivane
