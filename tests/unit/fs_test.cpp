// The one write-then-rename helper: modes, links, and a change by another
// program between the read and the replace.
#include "util/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"

namespace merivane {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

mode_t mode_of(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(AtomicWrite, ModesForNewAndExistingFiles) {
  TempDir dir;
  ASSERT_TRUE(atomic_write(dir / "private", "s", FileMode::Private));
  EXPECT_EQ(mode_of(dir / "private"), 0600u);

  write_text(dir / "kept", "old");
  ::chmod((dir / "kept").c_str(), 0640);
  ASSERT_TRUE(atomic_write(dir / "kept", "new"));
  EXPECT_EQ(mode_of(dir / "kept"), 0640u);
  EXPECT_EQ(read_text(dir / "kept"), "new");

  // A secret file is narrowed, never kept wide.
  ::chmod((dir / "kept").c_str(), 0644);
  ASSERT_TRUE(atomic_write(dir / "kept", "secret", FileMode::Private));
  EXPECT_EQ(mode_of(dir / "kept"), 0600u);

  WriteOptions exact;
  exact.mode = 0750;
  exact.existing = ExistingMode::Set;
  ASSERT_TRUE(atomic_write(dir / "kept", "#!/bin/sh\n", exact));
  EXPECT_EQ(mode_of(dir / "kept"), 0750u);
  EXPECT_EQ(entries(dir.path()), 2u);  // no temporary file left
}

TEST(AtomicWrite, LinkPolicies) {
  TempDir dir;
  fs::create_directories(dir / "real");
  write_text(dir / "real" / "target", "old");
  fs::create_symlink("real/target", dir / "link");
  fs::create_symlink("link", dir / "chain");

  WriteOptions through;
  through.links = Links::UpdateTarget;
  ASSERT_TRUE(atomic_write(dir / "chain", "via chain", through));
  EXPECT_TRUE(fs::is_symlink(dir / "chain"));
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(read_text(dir / "real" / "target"), "via chain");

  // A dangling link gets its target created.
  fs::create_symlink("real/new", dir / "dangling");
  ASSERT_TRUE(atomic_write(dir / "dangling", "made", through));
  EXPECT_EQ(read_text(dir / "real" / "new"), "made");

  // By default the link itself is replaced and its target left alone.
  ASSERT_TRUE(atomic_write(dir / "link", "replaced"));
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(read_text(dir / "real" / "target"), "via chain");

  fs::create_symlink("loop", dir / "loop");
  EXPECT_EQ(atomic_write(dir / "loop", "x", through).error().text, "Too many levels of symbolic links (os error 40)");
}

TEST(AtomicWrite, AChangeMeanwhileAbandonsTheWrite) {
  TempDir dir;
  write_text(dir / "f", "theirs");
  WriteOptions o;
  o.unchanged = [&] { return false; };
  auto st = atomic_write(dir / "f", "ours", o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, kChangedMeanwhile);
  EXPECT_EQ(st.error().code, EAGAIN);
  EXPECT_EQ(read_text(dir / "f"), "theirs");
  EXPECT_EQ(entries(dir.path()), 1u);
}

// WebKit's storage and caches hold what pages kept (a client's name in a
// cache entry): the folders are the user's alone, also when an earlier
// start made them with the usual modes.
TEST(PrivateFolder, MadePrivateAndNarrowedWhenFoundWide) {
  TempDir dir;
  fs::path fresh = dir / "cache" / "app" / "webkit";
  ASSERT_TRUE(make_private_folder(fresh, FolderContents::MakePrivate));
  EXPECT_EQ(mode_of(fresh), 0700u);

  struct Case {
    FolderContents contents;
    mode_t file_after, sub_after;
  } cases[] = {{FolderContents::MakePrivate, 0600, 0700}, {FolderContents::Keep, 0644, 0755}};
  for (const auto& c : cases) {
    fs::path old = dir / ("old-" + std::to_string(static_cast<int>(c.contents)));
    fs::create_directories(old / "CacheStorage");
    write_text(old / "CacheStorage" / "entry", "Ada Lovelace");
    write_text(dir / "outside", "not ours to change");
    ::chmod((dir / "outside").c_str(), 0644);
    fs::create_symlink(dir / "outside", old / "link");
    ::chmod((old / "CacheStorage" / "entry").c_str(), 0644);
    ::chmod((old / "CacheStorage").c_str(), 0755);
    ::chmod(old.c_str(), 0755);
    ASSERT_TRUE(make_private_folder(old, c.contents));
    EXPECT_EQ(mode_of(old), 0700u);
    EXPECT_EQ(mode_of(old / "CacheStorage"), c.sub_after);
    EXPECT_EQ(mode_of(old / "CacheStorage" / "entry"), c.file_after);
    EXPECT_EQ(mode_of(dir / "outside"), 0644u) << "a link inside was followed";
    EXPECT_EQ(read_text(old / "CacheStorage" / "entry"), "Ada Lovelace");
  }
  // Something that is not a folder is an error, and stays as it was.
  write_text(dir / "file", "x");
  EXPECT_FALSE(make_private_folder(dir / "file"));
}

TEST(ReadFileOrEmpty, OnlyAMissingFileIsEmpty) {
  TempDir dir;
  write_text(dir / "file", "text");
  fs::create_directory(dir / "dir");
  fs::create_symlink("nowhere", dir / "dangling");
  struct Case {
    const char* name;
    const char* text_or_error;
    int code;
  };
  const Case cases[] = {
      {"missing", "", 0},
      {"dangling", "", 0},  // writing creates the link's target
      {"gone/missing", "", 0},
      {"file", "text", 0},
      {"dir", "Is a directory (os error 21)", EISDIR},
      {"file/below", "Not a directory (os error 20)", ENOTDIR},
  };
  for (const auto& c : cases) {
    auto text = read_file_or_empty(dir / c.name);
    if (c.code == 0) {
      EXPECT_EQ(text.value(), c.text_or_error) << c.name;
    } else {
      ASSERT_FALSE(text) << c.name;
      EXPECT_EQ(text.error().text, c.text_or_error) << c.name;
      EXPECT_EQ(text.error().code, c.code) << c.name;
    }
  }
}

}  // namespace
}  // namespace merivane
