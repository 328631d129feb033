/*
 * Checks the decisions an install rests on, as pure functions of names, paths and modes, so no
 * archive is unpacked and no folder needs to exist. They cover which member names and links an
 * archive may hold, where the running copy lives, which leftover folders count as staging, and
 * whether the folders above the install are locked to root. In the tables a null pointer marks the
 * opposite outcome to a filled-in one, so each loop branches on it before reading the expected
 * text.
 */
#include "update/install.h"

#include <sys/stat.h>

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
  // An empty clean name is an accepted result and differs from a refusal: "./" has no components
  // left once the dot is dropped. The branch tests the pointer, so "" still expects success, and
  // only nullptr expects a refusal.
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

// A target containing ".." is refused even where it would resolve inside, as ../lib/libx.so from
// app/bin does. Judging each link by its own text is not enough: once app/b/c points to "..", it
// stands for app, so x's target b/c/../.. means app/../.., which is above the directory that holds
// app. By text alone the same target looks like app itself.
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
    // The home folder is given with a trailing slash and must still match, so that ann's bin and
    // .local/bin are refused as shared program folders. A folder of the app's own inside home is
    // accepted, with or without a bin level, and required_entry is the executable's path relative
    // to it.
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

TEST(UpdateInstall, KnowsItsOwnStagingFoldersByTheirExactName) {
  struct Case {
    const char* name;
    bool beside;  // a staging folder beside the install "merivane"
    bool temp;    // a staging folder in the temporary directory
  } cases[] = {
      {".merivane.update-abc123", true, false},
      {".merivane.update-A1b2C3", true, false},
      {".merivane.update-abc12", false, false},
      {".merivane.update-abc1234", false, false},
      {".merivane.update-abc-12", false, false},
      {".merivane.update-", false, false},
      {".othertool.update-abc123", false, false},
      {"merivane.update-abc123", false, false},
      {".merivane.install-abc123", false, false},
      {"merivane-update-Zx09Qa", false, true},
      {"merivane-update-Zx09Q", false, false},
      {"merivane-update-Zx09Qa/", false, false},
      {"merivane-updates-Zx09Qa", false, false},
      {"notes", false, false},
  };
  // Every name goes through both checks, so a name of one form is also shown not to pass as the
  // other. Both need exactly six letters or digits at the end: abc123 passes, while abc12, abc1234
  // and abc-12 do not.
  for (const auto& c : cases) {
    EXPECT_EQ(is_staging_name(c.name, "merivane"), c.beside) << c.name;
    EXPECT_EQ(is_temp_staging_name(c.name), c.temp) << c.name;
  }
  // With an empty install name the expected prefix would shrink to "..update-", which this name
  // fits; it must not count as staging even so.
  EXPECT_FALSE(is_staging_name("..update-abc123", ""));
}

TEST(UpdateInstall, ThePrivilegedPathNeedsEveryFolderAboveLockedToRoot) {
  // A mode holds the file type beside the permission bits, so each row must supply both, as a stat
  // result would.
  const mode_t dir = S_IFDIR;
  struct Case {
    const char* name;
    std::vector<FolderOwnership> folders;
    const char* refused;  // nullptr: allowed; else the folder named
  } cases[] = {
      {"a system folder", {{"/opt", 0, dir | 0755}, {"/", 0, dir | 0755}}, nullptr},
      {"read-only to everyone", {{"/opt", 0, dir | 0555}, {"/", 0, dir | 0755}}, nullptr},
      {"a sticky shared folder", {{"/tmp", 0, dir | 01777}, {"/", 0, dir | 0755}}, "/tmp"},
      {"writable by its group", {{"/srv/apps", 0, dir | 0775}, {"/srv", 0, dir | 0755}, {"/", 0, dir | 0755}},
       "/srv/apps"},
      {"a user's folder", {{"/home/ann/apps", 1000, dir | 0755}, {"/home/ann", 1000, dir | 0700}, {"/", 0, dir | 0755}},
       "/home/ann/apps"},
      {"a user's folder further up", {{"/opt/x", 0, dir | 0755}, {"/opt", 1000, dir | 0755}, {"/", 0, dir | 0755}},
       "/opt"},
      {"a link", {{"/opt/apps", 0, S_IFLNK | 0777}, {"/opt", 0, dir | 0755}, {"/", 0, dir | 0755}}, "/opt/apps"},
      {"writable by others at the root", {{"/opt", 0, dir | 0755}, {"/", 0, dir | 0757}}, "/"},
  };
  for (const auto& c : cases) {
    // The list runs from the nearest folder up to the root, and the first one that breaks the rule
    // is named: /home/ann/apps and /home/ann both belong to user 1000, and the nearer is reported.
    // Root ownership alone is not enough, since 0775 and 01777 are refused despite it; the sticky
    // bit earns no exception.
    auto st = check_folders_locked(c.folders);
    if (!c.refused) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text;
      // Leaves before the expected text is built, because adding a null c.refused to a std::string
      // is undefined behaviour.
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text, std::string("This copy of Merivane is in a folder that other users can change (") +
                                   c.refused +
                                   "); it cannot be updated safely from here. Ask an administrator to move it into a "
                                   "system folder or reinstall it with install.sh in your own home.")
        << c.name;
  }
}

}  // namespace
}  // namespace merivane
