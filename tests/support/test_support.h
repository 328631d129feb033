#pragma once
// Shared test fixtures: scoped temporary directories, files, and an App on the
// headless shell with fast timings.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/headless/headless_shell.h"
#include "platform/process.h"
#include "shell/app.h"

namespace merivane::testing {

namespace fs = std::filesystem;

// A fresh directory under $TMPDIR, removed with everything in it at scope end.
// First, every process of ours whose environment names a data directory in
// it (the servers, their workers, stand-ins carrying the same variables) is
// killed: whatever a test leaves running, passing or failing, must not hold
// the dashboard port, or ctest's output, for the tests after it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Sets an environment variable (or unsets it, given nothing) for as long as
// it lives, then puts back what was there, set or not.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A child a test starts, killed (its group with it) and reaped when the
// guard goes, however the test ends. Started with DieWithParent::Yes, so a
// test process that is killed outright (a time-out) takes it along too.
class OwnedChild {
 public:
  // Standard output and error go to the null device unless `options` asks
  // for pipes or a log file: a child that inherited ctest's output would hold
  // it open for as long as it lives.
  static Result<OwnedChild> spawn(SpawnOptions options);
  explicit OwnedChild(Child child) : child_(std::move(child)) {}
  OwnedChild(OwnedChild&&) = default;
  OwnedChild& operator=(OwnedChild&&) = delete;
  ~OwnedChild() { child_.kill_and_reap(); }

  Child& child() { return child_; }
  Child* operator->() { return &child_; }
  pid_t pid() const { return child_.pid(); }

 private:
  Child child_;
};

// Kills every process of ours whose server variables (the server marker,
// TESSARY_DATA) name `dir` or a path inside it, and waits a moment for them
// to go.
void end_processes_under(const fs::path& dir);

void write_text(const fs::path& path, const std::string& text);
std::string read_text(const fs::path& path);
// Writes an executable script (mode 0755) with the given text.
void write_script(const fs::path& path, const std::string& text);

// Timings with every wait shortened (sleeps still happen, scaled down by
// `divisor`), for tests that do not measure the real gaps.
Timings fast_timings(int divisor = 100);

}  // namespace merivane::testing
