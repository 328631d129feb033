#pragma once
// Processes a test starts, and what a test leaves running: ended when the
// test ends, passing or failing, so that nothing holds the dashboard port or
// ctest's output for the tests after it.
#include <filesystem>

#include "platform/process.h"
#include "util/result.h"

namespace merivane::testing {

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
void end_processes_under(const std::filesystem::path& dir);

}  // namespace merivane::testing
