// The home directory: the environment's first, the user database's when the
// environment has none.
#include "util/home.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace merivane {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

TEST(HomeDir, EnvironmentFirstThenTheUserDatabase) {
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  {
    ScopedEnv home("HOME", "/some/where");
    EXPECT_EQ(home_dir(), fs::path("/some/where"));
  }
  for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv home("HOME", value);
    EXPECT_EQ(home_dir(), fs::path(me->pw_dir));
  }
}

}  // namespace
}  // namespace merivane
