// The question asked of bubblewrap before the first web process: each
// answer a system may give, from a stand-in `bwrap` first on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/gtk/gtk_shell_impl.h"

namespace merivane::gtk {
namespace {

namespace fs = std::filesystem;

class StandInBwrap {
 public:
  explicit StandInBwrap(const std::string& script) {
    char dir_template[] = "/tmp/merivane-bwrap-XXXXXX";
    dir_ = ::mkdtemp(dir_template);
    if (!script.empty()) {
      std::ofstream(dir_ / "bwrap") << script;
      fs::permissions(dir_ / "bwrap", fs::perms::owner_all);
    }
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    // Without a script, nothing named bwrap is on the path at all.
    ::setenv("PATH", script.empty() ? dir_.c_str() : (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  ~StandInBwrap() {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  fs::path dir() const { return dir_; }

 private:
  fs::path dir_;
  std::string old_path_;
};

TEST(SandboxProbe, EachAnswerOfBubblewrapIsReadAsItMeans) {
  struct Case {
    const char* what;
    std::string script;  // empty: no bwrap on PATH
    std::string reason;  // the answer, or (for a system's own text) how it starts
    bool whole = true;
  };
  const Case cases[] = {
      {"namespaces allowed", "#!/bin/sh\nexit 0\n", ""},
      {"namespaces refused", "#!/bin/sh\necho 'bwrap: No permissions to create a new namespace' >&2\necho more >&2\nexit 1\n",
       "bubblewrap cannot make its namespaces here: bwrap: No permissions to create a new namespace"},
      {"refused without a word", "#!/bin/sh\nexit 1\n", "bubblewrap cannot make its namespaces here"},
      {"not installed", "", "bubblewrap could not be started: ", false},
      {"never answers", "#!/bin/sh\nexec sleep 60\n", "bubblewrap did not answer within 3 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StandInBwrap bwrap(c.script);
    SandboxProbe probe;
    const std::string& reason = probe.unavailable_reason();
    if (c.whole)
      EXPECT_EQ(reason, c.reason);
    else
      EXPECT_TRUE(reason.starts_with(c.reason)) << reason;
    EXPECT_EQ(&probe.unavailable_reason(), &reason) << "asked twice, answered twice";
  }
}

// The probe runs while the toolkit starts; a start that fails meanwhile
// leaves no probe behind.
TEST(SandboxProbe, AProbeNotWaitedForEndsWithIt) {
  StandInBwrap bwrap("#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 60\n");
  pid_t pid = 0;
  {
    SandboxProbe probe;
    for (int i = 0; i < 500 && !fs::exists(bwrap.dir() / "pid"); ++i) ::usleep(10000);
    std::ifstream(bwrap.dir() / "pid") >> pid;
    ASSERT_GT(pid, 0);
  }
  EXPECT_NE(::kill(pid, 0), 0) << "the probe " << pid << " outlived its owner";
}

}  // namespace
}  // namespace merivane::gtk
