#include "update/install.h"

#include <gtest/gtest.h>

namespace merivane {
namespace {

TEST(UpdateInstall, CleansArchiveMemberNames) {
  struct Case {
    const char* name;
    const char* clean;  // nullptr: refused
  } cases[] = {
      {"merivane/bin/merivane", "merivane/bin/merivane"},
      {"./merivane//bin/./merivane", "merivane/bin/merivane"},
      {"./", ""},
      {"merivane/", "merivane"},
      {"/etc/passwd", nullptr},
      {"../outside", nullptr},
      {"merivane/../../outside", nullptr},
      {"merivane/..", nullptr},
      {"merivane/..hidden", "merivane/..hidden"},
  };
  for (const auto& c : cases) {
    auto r = safe_archive_path(c.name);
    if (c.clean) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, c.clean) << c.name;
    } else {
      EXPECT_FALSE(r) << c.name;
    }
  }
}

TEST(UpdateInstall, KeepsLinksInsideTheirTopLevelDirectory) {
  struct Case {
    const char* entry;
    const char* target;
    bool inside;
  } cases[] = {
      {"app/bin/tool", "merivane", true},
      {"app/bin/tool", "./sub/../merivane", false},
      {"app/bin/tool", "../lib/libx.so", false},
      // Each harmless by its text; chained, x climbs out of app.
      {"app/b/c", "..", false},
      {"app/x", "b/c/../..", false},
      {"app/bin/tool", "../..", false},
      {"app/bin/tool", "../../other/x", false},
      {"app/tool", "../x", false},
      {"app/bin/tool", "/usr/bin/python3", false},
      {"app/bin/tool", "", false},
      {"tool", "x", false},  // a link beside the top-level directory
      {"app/bin/tool", "a/../../../x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(link_stays_inside(c.entry, c.target), c.inside) << c.entry << " -> " << c.target;
}

TEST(UpdateInstall, LocatesTheInstallFromTheExecutable) {
  struct Case {
    const char* exe;
    const char* dir;  // nullptr: refused
    const char* required;
  } cases[] = {
      {"/opt/merivane/bin/merivane", "/opt/merivane", "bin/merivane"},
      {"/home/ann/Apps/Merivane/bin/merivane", "/home/ann/Apps/Merivane", "bin/merivane"},
      {"/home/ann/Apps/Merivane/merivane", "/home/ann/Apps/Merivane", "merivane"},
      {"/usr/bin/merivane", nullptr, nullptr},
      {"/usr/local/bin/merivane", nullptr, nullptr},
      {"/opt/bin/merivane", nullptr, nullptr},
      {"/home/ann/bin/merivane", nullptr, nullptr},
      {"/home/ann/.local/bin/merivane", nullptr, nullptr},
      {"/bin/merivane", nullptr, nullptr},
      {"merivane", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto loc = locate_install(c.exe, "/home/ann/");
    if (c.dir) {
      ASSERT_TRUE(loc) << c.exe << ": " << loc.error().text;
      EXPECT_EQ(loc->dir, c.dir);
      EXPECT_EQ(loc->required_entry, c.required);
    } else {
      EXPECT_FALSE(loc) << c.exe;
    }
  }
}

}  // namespace
}  // namespace merivane
