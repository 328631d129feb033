#pragma once
// Child processes from an argument list, never through a shell.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "util/result.h"

namespace merivane {

enum class Stdio { Inherit, Null, Pipe };
enum class DieWithParent { No, Yes };
// Own: the child leads a new process group, and stopping it (kill_and_reap, a
// time limit, end_child_groups) ends every process it started too.
enum class ProcessGroup { Inherit, Own };

struct SpawnOptions {
  std::string program;  // a path, or a bare name looked up on PATH
  std::vector<std::string> args;  // without argv[0]
  std::filesystem::path cwd;      // empty: the parent's
  // Added to (or replacing in) the inherited environment, in this order.
  std::vector<std::pair<std::string, std::string>> env;
  // When set, the environment inherited is this copy (made by
  // environment_copy) instead of the process's own as it is at the spawn: a
  // start that runs beside the toolkit's start must not read the environment
  // while a library may be changing it.
  std::optional<std::vector<std::string>> inherited_env;
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  // When set, standard output and error both append to this file (created
  // 0600), whatever `out` and `err` say.
  std::filesystem::path log_file;
  // With Yes the child gets SIGKILL when this process dies, even by SIGKILL.
  DieWithParent die_with_parent = DieWithParent::No;
  ProcessGroup group = ProcessGroup::Own;
  // A listening socket handed to the child as socket activation does it: the
  // descriptor becomes the child's 3, with LISTEN_FDS=1 and LISTEN_PID set to
  // the child's own pid (known only after fork). -1: none, and any LISTEN_*
  // this process inherited is not passed on either.
  int listen_fd = -1;
};

// This process's environment as it stands, "NAME=value" entries.
[[nodiscard]] std::vector<std::string> environment_copy();

// How a child ended, as waitpid reported it.
struct ExitStatus {
  bool exited = false;    // ended normally
  int code = 0;           // exit code when exited
  int signal = 0;         // terminating signal otherwise
  bool core_dumped = false;

  bool success() const { return exited && code == 0; }
  // "Some(n)" for a normal exit, "None" after a signal.
  std::string option_code() const;
  // "exit status: n", or "signal: 9 (SIGKILL)" with " (core dumped)".
  std::string describe() const;
};

// A started child. Movable, not copyable. Destroying a Child does not kill it.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid, int out_fd = -1, int err_fd = -1, ProcessGroup group = ProcessGroup::Inherit)
      : pid_(pid), out_fd_(out_fd), err_fd_(err_fd), group_(group) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Pipe ends when Stdio::Pipe was asked for (owned by the Child).
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }

  // Non-blocking: the status when the child has ended (and is now reaped),
  // nothing while it runs, an error when the query itself fails.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child ends.
  Result<ExitStatus> wait();
  // SIGKILL (to the whole group when the child leads one) then reap; errors
  // (already reaped, ...) are ignored.
  void kill_and_reap();

 private:
  void close_fds();
  void forget_group();
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  ProcessGroup group_ = ProcessGroup::Inherit;
  std::optional<ExitStatus> status_;
};

// Starts a child. The error text is the system's text for why exec or the
// spawn failed (for a missing program: "No such file or directory (os error 2)").
[[nodiscard]] Result<Child> spawn(const SpawnOptions& options);

// Starts a child and waits for it.
[[nodiscard]] Result<ExitStatus> run_and_wait(const SpawnOptions& options);

struct Captured {
  std::optional<ExitStatus> status;  // nothing when killed for overrunning
  bool timed_out = false;
  bool stopped = false;  // killed because `stop` was requested
  std::string out;
  std::string err;
};

// Runs with both output streams captured, draining them while the child runs
// (a chatty child never blocks on a full pipe). Past `limit` the child is
// killed and reaped and `timed_out` is set; the same, with `stopped`, soon
// after `stop` is requested. Standard input is the null device.
[[nodiscard]] Result<Captured> run_captured(SpawnOptions options, std::chrono::milliseconds limit,
                                            std::stop_token stop = {});

// SIGKILL to the group of every child started with ProcessGroup::Own that
// has not been reaped yet: on quit, nothing a child started stays behind.
// Any thread.
void end_child_groups();

// Makes this process the one that adopts its descendants whose parent ends
// (instead of the system's first process), so that a worker that left its
// group is still found, and still ours to end. Adopted processes that end
// stay as zombies until reaped with reap_adopted. Once per process is enough;
// later calls change nothing.
void become_child_subreaper();

// Reaps `pid` if it is an ended child of this process; never blocks. Only for
// processes adopted as subreaper: a Child's own pid is reaped by its Child.
void reap_adopted(pid_t pid);

// Marks every descriptor above 2 close-on-exec, so an exec passes on only
// standard input, output and error, whatever a library opened meanwhile.
// Async-signal-safe (for use between fork and exec).
void close_on_exec_above_stdio();

}  // namespace merivane
