#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "platform/process.h"
#include "platform/process_os.h"

extern char** environ;

namespace merivane {

namespace {

// Leaders of the process groups of children not yet reaped, for
// end_child_groups. A pid stays ours (a zombie) until we reap it, so a group
// listed here can never be someone else's.
struct GroupRegistry {
  std::mutex mu;
  std::set<pid_t> leaders;
};

GroupRegistry& groups() {
  static GroupRegistry* r = new GroupRegistry();  // used until the process ends
  return *r;
}

void track_group(pid_t leader) {
  std::lock_guard lock(groups().mu);
  groups().leaders.insert(leader);
}

void untrack_group(pid_t leader) {
  std::lock_guard lock(groups().mu);
  groups().leaders.erase(leader);
}

}  // namespace

void reap_adopted(pid_t pid) {
  if (pid <= 0) return;
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) < 0 && errno == EINTR) {
  }
}

void end_child_groups() {
  std::lock_guard lock(groups().mu);
  for (pid_t leader : groups().leaders) ::kill(-leader, SIGKILL);
}

std::string ExitStatus::option_code() const {
  return exited ? "Some(" + std::to_string(code) + ")" : "None";
}

std::string ExitStatus::describe() const {
  if (exited) return "exit status: " + std::to_string(code);
  const char* abbrev = sigabbrev_np(signal);
  std::string text = "signal: " + std::to_string(signal) + " (SIG" + (abbrev ? abbrev : "UNKNOWN") + ")";
  if (core_dumped) text += " (core dumped)";
  return text;
}

static ExitStatus from_wait_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
    s.core_dumped = WCOREDUMP(st);
  }
  return s;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      out_fd_(std::exchange(o.out_fd_, -1)),
      err_fd_(std::exchange(o.err_fd_, -1)),
      group_(o.group_),
      status_(std::exchange(o.status_, std::nullopt)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    close_fds();
    forget_group();
    pid_ = std::exchange(o.pid_, -1);
    out_fd_ = std::exchange(o.out_fd_, -1);
    err_fd_ = std::exchange(o.err_fd_, -1);
    group_ = o.group_;
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  close_fds();
  forget_group();
}

// Once nobody holds the Child, someone else may reap the pid (GLib does for
// the desktop opener), after which the number could name another group.
void Child::forget_group() {
  if (group_ == ProcessGroup::Own && pid_ > 0 && !status_) untrack_group(pid_);
}

void Child::close_fds() {
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
  out_fd_ = err_fd_ = -1;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return fail("no child process");
  int st = 0;
  pid_t r;
  do r = ::waitpid(pid_, &st, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r < 0) return fail_errno(errno);
  if (r == 0) return std::optional<ExitStatus>{};
  status_ = from_wait_status(st);
  if (group_ == ProcessGroup::Own) untrack_group(pid_);
  return status_;
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail("no child process");
  int st = 0;
  pid_t r;
  do r = ::waitpid(pid_, &st, 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) return fail_errno(errno);
  status_ = from_wait_status(st);
  if (group_ == ProcessGroup::Own) untrack_group(pid_);
  return *status_;
}

void Child::kill_and_reap() {
  if (pid_ <= 0 || status_) return;
  // The group first: workers the child started must not keep its port, its
  // files or an old credential alive. The group outlives its leader while
  // any member does, so it is signalled before the leader is reaped.
  if (group_ == ProcessGroup::Own) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  (void)wait();
}

namespace {

// Dying with the parent (kill_when_parent_ends) fires when the *thread* that forked the child ends, not
// the process. Supervisor threads are short-lived, so children that must die
// with us are forked by one thread that lives as long as the process: it is
// joined only when the process ends (static destruction, after main), and
// its end then takes those children with it.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner s;
    return s;
  }
  template <class F>
  auto run(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back([&task] { task(); });
    }
    cv_.notify_one();
    return fut.get();
  }

  ~Spawner() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  Spawner() {
    thread_ = std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return !jobs_.empty() || ending_; });
          if (jobs_.empty()) return;
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool ending_ = false;
  std::thread thread_;
};

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

std::vector<std::string> environment_copy() {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return entries;
}

namespace {

Result<Child> spawn_here(const SpawnOptions& o) {
  // Everything the child needs is prepared before fork: after fork only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_s;
  argv_s.push_back(o.program);
  argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  const std::vector<std::string> inherited = o.inherited_env ? *o.inherited_env : environment_copy();
  for (const std::string& e : inherited) {
    std::string_view entry(e);
    auto eq = entry.find('=');
    std::string_view key = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : o.env)
      if (k == key) replaced = true;
    // A claim on sockets is the receiver's alone: one this process was given
    // is never passed on, and a hand-over below makes its own.
    if (key == "LISTEN_FDS" || key == "LISTEN_PID" || key == "LISTEN_FDNAMES") replaced = true;
    if (!replaced) env_s.emplace_back(entry);
  }
  for (const auto& [k, v] : o.env) env_s.push_back(k + "=" + v);
  // The pid's digits are written into this entry's room after fork.
  constexpr std::string_view kListenPid = "LISTEN_PID=";
  size_t listen_pid_entry = 0;
  if (o.listen_fd >= 0) {
    env_s.push_back("LISTEN_FDS=1");
    listen_pid_entry = env_s.size();
    env_s.push_back(std::string(kListenPid) + std::string(20, '\0'));
  }
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string cwd = o.cwd.string();
  pid_t parent = ::getpid();

  int errpipe[2];
  if (::pipe2(errpipe, O_CLOEXEC) != 0) return fail_errno(errno);
  Fd err_r(errpipe[0]), err_w(errpipe[1]);

  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (o.out == Stdio::Pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) return fail_errno(errno);
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (o.err == Stdio::Pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0) return fail_errno(errno);
  Fd errs_r(err_pipe[0]), errs_w(err_pipe[1]);

  int devnull = -1;
  if (o.in == Stdio::Null || o.out == Stdio::Null || o.err == Stdio::Null || o.in == Stdio::Pipe) {
    devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) return fail_errno(errno);
  }
  Fd devnull_fd(devnull);
  int log_fd = -1;
  if (!o.log_file.empty()) {
    log_fd = ::open(o.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (log_fd < 0) return fail_errno(errno);
  }
  Fd log(log_fd);
  bool own_group = o.group == ProcessGroup::Own;
  bool use_path = o.program.find('/') == std::string::npos;

  pid_t pid = ::fork();
  if (pid < 0) return fail_errno(errno);
  // Set from both sides, so that a kill of the group right after spawn
  // returns reaches the child even before it has run.
  if (pid > 0 && own_group) ::setpgid(pid, pid);
  if (pid == 0) {
    auto die = [&](int err) {
      (void)!::write(err_w.fd, &err, sizeof err);
      ::_exit(127);
    };
    if (o.die_with_parent == DieWithParent::Yes) {
      if (int err = kill_when_parent_ends(); err != 0) die(err);
      if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    }
    // Children start with default signal handling and an empty mask.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    if (o.in == Stdio::Null || o.in == Stdio::Pipe)
      if (::dup2(devnull, 0) < 0) die(errno);
    if (o.out == Stdio::Null && ::dup2(devnull, 1) < 0) die(errno);
    if (o.out == Stdio::Pipe && ::dup2(out_pipe[1], 1) < 0) die(errno);
    if (o.err == Stdio::Null && ::dup2(devnull, 2) < 0) die(errno);
    if (o.err == Stdio::Pipe && ::dup2(err_pipe[1], 2) < 0) die(errno);
    if (log_fd >= 0 && (::dup2(log_fd, 1) < 0 || ::dup2(log_fd, 2) < 0)) die(errno);
    if (own_group && ::setpgid(0, 0) != 0) die(errno);
    if (o.listen_fd >= 0) {
      // Descriptor 3 may be the channel that reports a failed exec; it moves
      // out of the way first.
      if (err_w.fd == 3) {
        int moved = ::fcntl(3, F_DUPFD_CLOEXEC, 4);
        if (moved < 0) ::_exit(127);
        err_w.fd = moved;
      }
      if (o.listen_fd != 3 && ::dup2(o.listen_fd, 3) < 0) die(errno);
      char* digits = envp[listen_pid_entry] + kListenPid.size();
      char reversed[20];
      int count = 0;
      for (unsigned long v = static_cast<unsigned long>(::getpid()); count == 0 || v > 0; v /= 10)
        reversed[count++] = static_cast<char>('0' + v % 10);
      for (int i = 0; i < count; ++i) digits[i] = reversed[count - 1 - i];
      digits[count] = '\0';
    }
    close_on_exec_above_stdio();
    // The one descriptor besides the standard streams that the exec keeps.
    if (o.listen_fd >= 0 && ::fcntl(3, F_SETFD, 0) != 0) die(errno);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) die(errno);
    if (use_path)
      ::execvpe(argv[0], argv.data(), envp.data());
    else
      ::execve(argv[0], argv.data(), envp.data());
    die(errno);
  }
  // Our copies of the write ends must close, or the reads below never end.
  err_w.reset();
  out_w.reset();
  errs_w.reset();
  int child_errno = 0;
  ssize_t n;
  do n = ::read(err_r.fd, &child_errno, sizeof child_errno);
  while (n < 0 && errno == EINTR);
  if (n == sizeof child_errno) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return fail_errno(child_errno);
  }
  if (own_group) track_group(pid);
  return Child(pid, out_r.release(), errs_r.release(), o.group);
}

}  // namespace

Result<Child> spawn(const SpawnOptions& options) {
  if (options.die_with_parent == DieWithParent::Yes)
    return Spawner::instance().run([&] { return spawn_here(options); });
  return spawn_here(options);
}

Result<ExitStatus> run_and_wait(const SpawnOptions& options) {
  auto child = spawn(options);
  if (!child) return fail(child.error());
  return child->wait();
}

Result<Captured> run_captured(SpawnOptions options, std::chrono::milliseconds limit, std::stop_token stop) {
  options.in = Stdio::Null;
  options.out = Stdio::Pipe;
  options.err = Stdio::Pipe;
  auto child = spawn(options);
  if (!child) return fail(child.error());
  Captured cap;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int fds[2] = {child->stdout_fd(), child->stderr_fd()};
  std::string* sinks[2] = {&cap.out, &cap.err};
  bool open[2] = {true, true};
  char buf[65536];
  while (open[0] || open[1]) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      cap.timed_out = true;
      break;
    }
    if (stop.stop_requested()) {
      cap.stopped = true;
      break;
    }
    pollfd pfds[2];
    int count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i)
      if (open[i]) {
        pfds[count] = {fds[i], POLLIN, 0};
        which[count++] = i;
      }
    // Short polls, so that a stop request is seen soon.
    int r = ::poll(pfds, count, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (r < 0 && errno != EINTR) break;
    for (int k = 0; k < count && r > 0; ++k) {
      if (!(pfds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(pfds[k].fd, buf, sizeof buf);
      if (n > 0)
        sinks[which[k]]->append(buf, static_cast<size_t>(n));
      else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        open[which[k]] = false;
    }
  }
  if (cap.timed_out || cap.stopped) {
    child->kill_and_reap();
    return cap;
  }
  // Both pipes closed; the child may still run (it closed its streams) until
  // the deadline.
  for (;;) {
    auto st = child->try_wait();
    if (!st) return fail(st.error());
    if (*st) {
      cap.status = **st;
      return cap;
    }
    if (std::chrono::steady_clock::now() >= deadline || stop.stop_requested()) {
      (stop.stop_requested() ? cap.stopped : cap.timed_out) = true;
      child->kill_and_reap();
      return cap;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace merivane
