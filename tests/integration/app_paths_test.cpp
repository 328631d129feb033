// The data directory's mode at every start: the practice's records and
// secrets are the user's alone, also in a folder an earlier release made.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/app_paths.h"
#include "support/test_support.h"

namespace merivane {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

Result<AppPaths> resolve_with(const fs::path& data_dir, const TempDir& tmp) {
  AppPaths overrides;
  overrides.data_dir = data_dir;
  overrides.resource_dir = tmp / "resources";
  overrides.uv_path = tmp / "uv";
  return resolve_app_paths(overrides);
}

// Locating the paths (as the start does before the setup hook, to know
// which window comes first) makes nothing and changes nothing; resolving
// them makes the data directory, the user's alone.
TEST(DataDirectory, LocatingMakesNothingAndResolvingMakesTheFolder) {
  TempDir tmp;
  fs::path data = tmp / "data" / "care.merivane.app";
  AppPaths overrides;
  overrides.data_dir = data;
  overrides.resource_dir = tmp / "resources";
  overrides.uv_path = tmp / "uv";
  auto located = locate_app_paths(overrides);
  ASSERT_TRUE(located) << located.error().text;
  EXPECT_EQ(located->data_dir, data);
  EXPECT_EQ(located->resource_dir, tmp / "resources");
  EXPECT_FALSE(fs::exists(tmp / "data"));
  ASSERT_TRUE(resolve_app_paths(overrides));
  EXPECT_EQ(mode_of(data), 0700u);
}

TEST(DataDirectory, OnlyTheUserMayLookInAtEveryStart) {
  TempDir tmp;
  // New, and made earlier with the usual modes (0755, and a looser one).
  for (mode_t earlier : {mode_t(0), mode_t(0755), mode_t(0777), mode_t(0711)}) {
    fs::path dir = tmp / ("data-" + std::to_string(earlier));
    if (earlier) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(dir.c_str(), earlier), 0);
    }
    ASSERT_TRUE(resolve_with(dir, tmp));
    EXPECT_EQ(mode_of(dir), 0700u) << "earlier mode " << std::oct << earlier;
    ASSERT_TRUE(resolve_with(dir, tmp));  // a second start changes nothing
    EXPECT_EQ(mode_of(dir), 0700u);
  }
}

TEST(DataDirectory, ThePracticesKeysAreTheUsersAloneAtEveryStart) {
  TempDir tmp;
  for (mode_t earlier : {mode_t(0644), mode_t(0666), mode_t(0640), mode_t(0400), mode_t(0600)}) {
    fs::path dir = tmp / ("data-" + std::to_string(earlier));
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    write_text(dir / ".env", "ANTHROPIC_API_KEY=sk-ant-secret\n");
    ASSERT_EQ(::chmod((dir / ".env").c_str(), earlier), 0);
    ASSERT_TRUE(resolve_with(dir, tmp));
    EXPECT_EQ(mode_of(dir / ".env"), 0600u) << "earlier mode " << std::oct << earlier;
    EXPECT_EQ(read_text(dir / ".env"), "ANTHROPIC_API_KEY=sk-ant-secret\n");
  }
  // A link in its place is never followed: the file it names keeps its mode.
  fs::path elsewhere = tmp / "shared.txt";
  write_text(elsewhere, "not ours to change\n");
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
  fs::path dir = tmp / "linked";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  fs::create_symlink(elsewhere, dir / ".env");
  ASSERT_TRUE(resolve_with(dir, tmp));
  EXPECT_EQ(mode_of(elsewhere), 0644u);
}

TEST(DataDirectory, AnotherUsersFolderIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TempDir tmp;
  fs::path theirs = tmp / "theirs";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  // A link from where the data directory would be, to a folder not ours.
  fs::path link = tmp / "data";
  fs::create_directory_symlink(theirs, link);
  (void)resolve_with(link, tmp);
  EXPECT_EQ(mode_of(theirs), 0755u);
}

}  // namespace
}  // namespace merivane
