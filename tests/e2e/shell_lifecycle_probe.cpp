// The GTK shell's two ways out besides Quit, each in a process of its own:
//   --failing-setup  the setup handler fails: the process ends with 1, the
//                    shell keeps the reason, and no Ready is delivered;
//   --restart        restart() runs the exit events, then replaces the
//                    process with the same program, run without arguments.
// Output lines are checked by shell_lifecycle.test.sh.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/gtk/gtk_shell.h"
#include "base/app_paths.h"
#include "base/bundle_config.h"

using namespace merivane;

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string mode = argc > 1 ? argv[1] : "";
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(i > 1 ? " " : "") + argv[i];

  GtkShellOptions options;
  options.identity = app_identity();
  options.icons = app_icons();
  options.argc = &argc;
  options.argv = &argv;
  auto made = make_gtk_shell(std::move(options));
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().text.c_str());
    return 2;
  }
  Shell& shell = **made;
  ShellHandlers h;
  h.run_event = [&](RunEvent e) {
    const char* names[] = {"Ready", "ExitRequested", "Exit", "Reopen"};
    std::printf("run:%s\n", names[static_cast<int>(e)]);
    if (e != RunEvent::Ready) return;
    if (mode == "--restart" && !std::getenv("MERIVANE_PROBE_RESTARTED")) {
      setenv("MERIVANE_PROBE_RESTARTED", "1", 1);
      shell.post([&] { shell.restart(); });
    } else {
      std::printf("started with: %s\n", args.c_str());
      shell.request_exit(0);
    }
  };
  h.setup = [&]() -> Status {
    if (mode == "--failing-setup") return fail("Could not resolve app data dir");
    return {};
  };
  shell.set_handlers(h);
  int code = shell.run();
  // Telling the user is the caller's job; the shell only keeps the reason.
  if (!shell.start_error().empty()) std::printf("start error: %s\n", shell.start_error().c_str());
  return code;
}
