// WebKit's web-process sandbox: the page's process runs in namespaces of its
// own made by bubblewrap, with the user's files out of its reach. Some
// systems (containers, hardened kernels) forbid the namespaces; WebKit then
// cannot start a page at all, so the system is asked first.
#include <chrono>
#include <string>

#include "platform/gtk/gtk_shell_impl.h"
#include "platform/process.h"

namespace merivane::gtk {

std::string sandbox_unavailable_reason() {
  SpawnOptions probe;
  probe.program = "bwrap";
  // The namespaces WebKit asks bubblewrap for, around a program that does
  // nothing.
  probe.args = {"--ro-bind", "/", "/", "--unshare-all", "--die-with-parent", "true"};
  auto ran = run_captured(probe, std::chrono::seconds(3));
  if (!ran) return "bubblewrap could not be started: " + ran.error().text;
  if (ran->timed_out) return "bubblewrap did not answer within 3 s";
  if (ran->status && ran->status->success()) return {};
  std::string why = ran->err.substr(0, ran->err.find('\n'));
  return "bubblewrap cannot make its namespaces here" + (why.empty() ? std::string() : ": " + why);
}

}  // namespace merivane::gtk
