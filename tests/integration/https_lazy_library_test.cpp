// libcurl is opened by the first HTTPS request, not by the start: until then
// it is not in the process, and the request that opens it works (against a
// local TLS server, as an update check would), and so does the next one.
// ctest runs each case in a process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/update_support.h"
#include "update/https_client.h"

namespace merivane {
namespace {

bool libcurl_mapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/libcurl") != std::string::npos) return true;
  return false;
}

TEST(HttpsLazyLibrary, TheFirstRequestOpensLibcurlAndItAndTheNextOneWork) {
  EXPECT_FALSE(libcurl_mapped()) << "libcurl is in the process before any request";
  testing::TempDir tmp;
  auto cert = testing::make_tls_cert(tmp.path(), "local", "IP:127.0.0.1");
  testing::HttpsTestServer server(tmp / "server", cert);
  server.route("/manifest.json", 200, R"({"version":"9.9.9"})");
  server.route("/missing", 404, "gone");
  EXPECT_FALSE(libcurl_mapped()) << "libcurl is in the process before any request";

  HttpsOptions o;
  o.ca_file = cert.cert.string();
  struct Case {
    const char* path;
    long status;
    const char* body;
  };
  for (const Case& c : {Case{"/manifest.json", 200, R"({"version":"9.9.9"})"}, Case{"/missing", 404, "gone"}}) {
    auto r = https_get(server.url(c.path), "application/json", o);
    ASSERT_TRUE(r) << c.path << ": " << r.error().text;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
  }
  EXPECT_TRUE(libcurl_mapped());

  // The certificate checks hold after the lazy load: without the test's
  // trust anchor the same server is refused.
  auto untrusted = https_get(server.url("/manifest.json"), "application/json", HttpsOptions{});
  EXPECT_FALSE(untrusted);
}

// A system without libcurl (or with something else under its name) gets a
// sentence saying what is missing, and nothing is sent.
TEST(HttpsLazyLibrary, ALibcurlThatCannotBeOpenedIsAClearError) {
  struct Case {
    const char* library;
    const char* text;
  };
  for (const Case& c : {Case{"libcurl-not-here.so.4", "Could not load libcurl, which update checks need"},
                        Case{"libsodium.so.23", "lacks functions update checks need"}}) {
    ::setenv("MERIVANE_TEST_CURL_LIBRARY", c.library, 1);
    // The outcome of the first attempt is kept for the process: each case
    // runs in a child of its own.
    EXPECT_EXIT(
        {
          auto r = https_get("https://127.0.0.1:1/", "*/*", HttpsOptions{});
          std::fprintf(stderr, "%s\n", r ? "succeeded" : r.error().text.c_str());
          std::exit(r ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), c.text)
        << c.library;
  }
  ::unsetenv("MERIVANE_TEST_CURL_LIBRARY");
}

}  // namespace
}  // namespace merivane
