// WebKit's web-process sandbox: the page's process runs in namespaces of its
// own made by bubblewrap, with the user's files out of its reach. Some
// systems (containers, hardened kernels) forbid the namespaces; WebKit then
// cannot start a page at all, so the system is asked first.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/gtk/gtk_shell_impl.h"
#include "platform/process.h"

namespace merivane::gtk {

namespace {

constexpr std::chrono::seconds kProbeLimit{3};

SpawnOptions probe_options() {
  SpawnOptions probe;
  probe.program = "bwrap";
  // The namespaces WebKit asks bubblewrap for, around a program that does
  // nothing.
  probe.args = {"--ro-bind", "/", "/", "--unshare-all", "--die-with-parent", "true"};
  probe.in = Stdio::Null;
  probe.out = Stdio::Null;
  probe.err = Stdio::Pipe;
  return probe;
}

// What the ended child wrote, as far as it is there to read: its first line
// is all the reason needs, and a pipe still held open elsewhere must not
// hold the start.
std::string first_line_written(int fd) {
  std::string text;
  char buf[512];
  pollfd p{fd, POLLIN, 0};
  while (text.size() < 4096 && ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

}  // namespace

SandboxProbe::SandboxProbe()
    : child_(spawn(probe_options())), deadline_(std::chrono::steady_clock::now() + kProbeLimit) {}

SandboxProbe::~SandboxProbe() {
  if (child_ && !reason_) child_->kill_and_reap();
}

const std::string& SandboxProbe::unavailable_reason() {
  if (reason_) return *reason_;
  if (!child_) return *(reason_ = "bubblewrap could not be started: " + child_.error().text);
  // It ends in a few milliseconds where namespaces are allowed.
  for (;;) {
    auto ended = child_->try_wait();
    if (!ended) return *(reason_ = "bubblewrap could not be waited for: " + ended.error().text);
    if (ended->has_value()) {
      if ((*ended)->success()) return *(reason_ = std::string());
      std::string why = first_line_written(child_->stderr_fd());
      return *(reason_ = "bubblewrap cannot make its namespaces here" + (why.empty() ? std::string() : ": " + why));
    }
    if (std::chrono::steady_clock::now() >= deadline_) {
      child_->kill_and_reap();
      return *(reason_ = "bubblewrap did not answer within 3 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace merivane::gtk
