/*
 * Checks that a signature's trusted comment is tied to the release on offer. check_signed_release
 * gets the comment, the offered version, the platform key the entry was chosen by and the list of
 * keys this build accepts, and its result is compared with an exact error text or with success.
 */
#include <gtest/gtest.h>

#include "update/updater.h"

namespace merivane {
namespace {

TEST(UpdateSignedRelease, TheTrustedCommentMustNameTheOfferedVersionAndPlatform) {
  // With an empty platform either key is accepted, but the error then names the first one, so the
  // order matters.
  const std::vector<std::string> keys = {"linux-x86_64-tar", "linux-x86_64"};
  // Fields are separated by tabs and recognised by how they begin. "file:version:1.2.0" is
  // therefore a file field and supplies no version. A second platform field is refused even when
  // the first one matches.
  struct Case {
    const char* comment;
    const char* platform;  // the key the entry was chosen by; "" for the top-level form
    const char* error;     // nullptr: accepted
  } cases[] = {
      {"timestamp:1\tfile:a.tar.gz\tversion:1.2.0\tplatform:linux-x86_64-tar", "linux-x86_64-tar", nullptr},
      {"version:1.2.0\tplatform:linux-x86_64", "", nullptr},
      {"version:1.2.0\tplatform:linux-x86_64", "linux-x86_64-tar",
       "The update is signed for the platform linux-x86_64, not linux-x86_64-tar"},
      {"version:1.2.0\tplatform:darwin-aarch64-app", "", "The update is signed for the platform darwin-aarch64-app, "
                                                         "not linux-x86_64-tar"},
      {"version:1.1.0\tplatform:linux-x86_64-tar", "linux-x86_64-tar",
       "The update is signed as version 1.1.0, not the offered v1.2.0"},
      // Build metadata is part of what was signed.
      {"version:1.2.0+b.1\tplatform:linux-x86_64-tar", "linux-x86_64-tar",
       "The update is signed as version 1.2.0+b.1, not the offered v1.2.0"},
      {"file:version:1.2.0\tplatform:linux-x86_64-tar", "linux-x86_64-tar",
       "The update's signature does not name its version and platform"},
      {"timestamp:1\tfile:a.tar.gz", "linux-x86_64-tar", "The update's signature does not name its version and platform"},
      {"version:1.2.0\tplatform:linux-x86_64-tar\tplatform:linux-aarch64-tar", "linux-x86_64-tar",
       "The update's signature names more than one platform"},
  };
  for (const auto& c : cases) {
    auto st = check_signed_release(c.comment, "1.2.0", c.platform, keys);
    if (!c.error) {
      EXPECT_TRUE(st) << c.comment << ": " << st.error().text;
    } else {
      ASSERT_FALSE(st) << c.comment;
      EXPECT_EQ(st.error().text, c.error) << c.comment;
    }
  }
}

}  // namespace
}  // namespace merivane
