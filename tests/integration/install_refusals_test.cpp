// Where only an administrator could install, install_archive() says so in a
// way the update flow tells apart from every other failure, whatever the
// words: a folder the user cannot write (here a read-only mount, which
// refuses root too) is one; a folder above the install that cannot even be
// looked at is another failure, and must not read as that one.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_support.h"
#include "support/update_support.h"
#include "update/install.h"

namespace merivane::testing {
namespace {

TEST(InstallRefusals, AFolderOnlyAnAdministratorCouldChangeIsToldApartByItsCode) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  TempDir t;
  fs::path apps = t / "apps", install = apps / "merivane";
  write_text(install / "bin" / "merivane", "build 1.0");
  write_install_marker(install);
  fs::path release = t / "release";
  write_text(release / "merivane" / "bin" / "merivane", "build 1.1");
  write_install_marker(release / "merivane");
  std::string bytes = make_tar_gz(release, "merivane", t / "update.tar.gz");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(apps.c_str(), apps.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, apps.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      ::_exit(77);
    // No runner: the install must say an administrator is needed.
    auto st = install_archive(bytes, {{install, "bin/merivane"}, ""});
    if (st) ::_exit(1);
    if (!is_administrator_needed(st.error())) ::_exit(2);
    // Another refusal carrying the same errno is not that one.
    if (is_administrator_needed(Error("Installing this update needs an administrator password; nothing was replaced",
                                      EACCES)))
      ::_exit(3);
    ::_exit(read_text(install / "bin" / "merivane") == "build 1.0" ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: installed, 2: not told apart, 3: told by its words, 4: install changed";
}

}  // namespace
}  // namespace merivane::testing
