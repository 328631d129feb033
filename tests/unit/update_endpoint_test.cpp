/*
 * Runs two text-only steps on an endpoint: filling its placeholders from the build's values, and
 * requiring an https URL that names a host. Both go through tables, and a failure prints the input
 * row.
 */
#include "update/endpoint.h"

#include <gtest/gtest.h>

namespace merivane {
namespace {

TEST(UpdateEndpoint, SubstitutesPlainAndPercentEncodedVariables) {
  // The plus sign in the version must come out as %2B while its dots stay, as the second row
  // shows.
  EndpointVars vars{"1.2.3+build.7", "linux", "x86_64", "tar"};
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://u.test/downloads/latest.json", "https://u.test/downloads/latest.json"},
      {"https://u.test/{{target}}/{{arch}}/{{current_version}}?kind={{bundle_type}}",
       "https://u.test/linux/x86_64/1.2.3%2Bbuild.7?kind=tar"},
      {"https://u.test/%7B%7Btarget%7D%7D-%7b%7barch%7d%7d", "https://u.test/linux-x86_64"},
      {"https://u.test/{{target%7D%7D", "https://u.test/linux"},
      {"https://u.test/{{unknown}}/{{arch}", "https://u.test/{{unknown}}/{{arch}"},
      {"https://u.test/{{{arch}}}", "https://u.test/{x86_64}"},
  };
  for (const auto& c : cases) EXPECT_EQ(substitute_endpoint(c.in, vars), c.out) << c.in;
}

TEST(UpdateEndpoint, AcceptsOnlyHttps) {
  for (const char* ok : {"https://u.test/latest.json", "HTTPS://u.test", "https://127.0.0.1:8443/x",
                         "https://user@u.test/x"}) {
    EXPECT_TRUE(require_https_url(ok, "The update endpoint")) << ok;
  }
  for (const char* bad : {"http://u.test/latest.json", "ftp://u.test/x", "file:///etc/passwd", "https://", "https:///x",
                          "https://:443/x", "u.test/latest.json", "https://u.test/a b", ""}) {
    auto st = require_https_url(bad, "The update endpoint");
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().text, "The update endpoint must be an https:// URL");
  }
}

}  // namespace
}  // namespace merivane
