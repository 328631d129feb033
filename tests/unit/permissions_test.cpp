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
      // web
      {"https://merivane.example/guide", true},
      {"http://127.0.0.1:9222/help", true},
      {"https:", false},
      {"https://a", false},  // the pattern wants more after the word
      {"HTTPS://example.com", false},
      {"https://x\n--flag", false},
      // telephone (RFC 3966)
      {"tel:01234567", true},
      {"tel:+441234", true},
      {"tel:+44-20-7946-0958", true},
      {"tel:+44%2020%207946%200958", true},
      {"tel:+1.(555).010.0199", true},
      {"tel:+44(0)20-7946-0958;ext=12", true},
      {"tel:7946;phone-context=+44", true},
      {"tel:*31%23", true},
      {"tel:+", false},
      {"tel:+--", false},
      {"tel:", false},
      {"tel:++44", false},
      {"tel:+44 20", false},  // a space travels as %20
      {"tel:+44%2", false},
      {"tel:+44/20", false},
      {"tel:+44;=1", false},
      {"tel:+44;ext=", false},
      {"tel:+44%0A1", false},
      {"tel:-1", false},
      {"tel:--help", false},
      // mail (RFC 6068)
      {"mailto:jane@example.com", true},
      {"mailto:jane.doe+notes@mail.example.co.uk", true},
      {"mailto:a@example.com,b@example.com", true},
      {"mailto:jane@example.com?subject=Session%20notes&cc=bob@example.com", true},
      {"mailto:?to=jane@example.com&subject=Hi", true},
      {"mailto:jane@example.com?body=Line%201%0D%0ALine%202", true},
      {"mailto:%22not%40me%22@example.com", true},
      {"mailto:user@[192.0.2.1]", true},
      {"mailto:", false},
      {"mailto:jane", false},
      {"mailto:@example.com", false},
      {"mailto:jane@", false},
      {"mailto:jane..doe@example.com", false},
      {"mailto:a@example.com,", false},
      {"mailto:jane@example.com?", false},
      {"mailto:jane@example.com?subject", false},
      {"mailto:jane@example.com?=x", false},
      {"mailto:jane@example.com?subject=a%0D%0ABcc:eve@example.com", false},  // no line break in a header
      {"mailto:jane@example.com?subject=%zz", false},
      {"mailto:jane doe@example.com", false},
      {"mailto:jane@example.com\r\n", false},
      // everything else
      {"file:///etc/passwd", false},
      {"-n", false},
      {"--help", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"sms:+441234", false},
      {"TEL:+441234", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_openable_address(c.address), c.ok) << c.address;
}

}  // namespace
}  // namespace merivane
