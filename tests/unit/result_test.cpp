// Errors keep the errno of the failed call beside their text, through every
// layer that adds what it was doing.
#include "util/result.h"

#include <gtest/gtest.h>

#include "util/fs.h"
#include "support/test_support.h"

namespace merivane {
namespace {

Status refuse() { return fail("the value is refused"); }
Status missing() { return fail_errno(ENOENT); }
Status reading(Status inner) {
  if (!inner) return fail("Could not read .env: ", inner.error());
  return {};
}
Result<int> passed_on(Status inner) {
  if (!inner) return fail(inner.error());
  return 1;
}

TEST(Error, TextAndCodeThroughTheLayers) {
  struct Case {
    const char* what;
    Status status;
    const char* text;
    int code;
  };
  const Case cases[] = {
      {"a text alone", refuse(), "the value is refused", 0},
      {"a failed call", missing(), "No such file or directory (os error 2)", ENOENT},
      {"with context", reading(missing()), "Could not read .env: No such file or directory (os error 2)", ENOENT},
      {"context on a text", reading(refuse()), "Could not read .env: the value is refused", 0},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.status) << c.what;
    EXPECT_EQ(c.status.error().text, c.text) << c.what;
    EXPECT_EQ(c.status.error().code, c.code) << c.what;
    auto passed = passed_on(c.status);
    ASSERT_FALSE(passed) << c.what;
    EXPECT_EQ(passed.error().text, c.text) << c.what;
    EXPECT_EQ(passed.error().code, c.code) << c.what;
  }
}

TEST(Error, FileErrorsCarryTheSystemsCode) {
  testing::TempDir dir;
  fs::create_directory(dir / "dir");
  auto missing = read_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  auto into_dir = atomic_write(dir / "dir", "x");
  ASSERT_FALSE(into_dir);
  EXPECT_EQ(into_dir.error().code, EISDIR);
  EXPECT_EQ(into_dir.error().text, "Is a directory (os error 21)");
}

}  // namespace
}  // namespace merivane
