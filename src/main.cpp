// The entry point: answers --version and --help without starting the
// desktop, hands a second launch over to the running instance, and otherwise
// builds the application on the GTK shell and runs it.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "dashboard/server_identity.h"
#include "dashboard/supervisor.h"
#include "notices/deep_link.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/session_bus.h"
#include "platform/gtk/single_instance.h"
#include "platform/gtk/start_failure.h"
#include "app/app.h"
#include "app/start_plan.h"
#include "base/app_paths.h"
#include "base/build_config.h"
#include "base/bundle_config.h"
#include "update/install.h"
#include "update/rollback.h"
#include "platform/process.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/start_marks.h"

namespace {

// Why the start failed, for the person who started it (see tell_failure).
std::string start_failure;

int fatal(const std::string& text) {
  std::fprintf(stderr, "error while running the application: %s\n", text.c_str());
  start_failure = text;
  return 1;
}

// Started from a terminal, the line above is seen. Started from the
// desktop's launcher, it is not: the sentence goes to a dialog, or to a
// notification when not even a dialog can be shown.
void tell_failure() {
  using namespace merivane;
  if (start_failure.empty() || ::isatty(STDIN_FILENO)) return;
  AppIdentity identity = app_identity();
  NotificationSender sender{identity.name, notification_icon(app_icons(), identity.program), identity.desktop_entry};
  auto how = show_start_failure(sender, std::string(kProductName) + " could not start.", start_failure);
  if (how.empty())
    std::fprintf(stderr, "[merivane] neither a window nor a notification could show why the start failed\n");
}

// The desktop's permission for this launch to bring a window to the front:
// Wayland's activation token, else X11's startup id. Taken out of the
// environment at once, so that no program started from here (the server,
// claude, the browser) inherits a token meant for this launch.
std::string take_activation_token() {
  std::string token;
  if (const char* t = std::getenv("XDG_ACTIVATION_TOKEN"); t && *t)
    token = t;
  else if (const char* id = std::getenv("DESKTOP_STARTUP_ID"); id && *id)
    token = id;
  ::unsetenv("XDG_ACTIVATION_TOKEN");
  ::unsetenv("DESKTOP_STARTUP_ID");
  return token;
}

void print_usage() {
  std::printf(
      "Usage: merivane [OPTION] [merivane:URL]\n"
      "\n"
      "Starts Merivane, or brings the running Merivane to the front.\n"
      "\n"
      "  --new-window   open a new dashboard window in the running application\n"
      "  --new-tab      open a new dashboard tab in the running application\n"
      "  --background   start without a window (the tray icon opens it), as at login\n"
      "  merivane:URL   hand a sign-up link (an access token) to the application\n"
      "  --version      print the version and exit\n"
      "  --help         print this help and exit\n");
}

// A deep link carries an access token. Once the arguments are copied, the
// token is wiped from the process's own argument area, which anyone on the
// machine can read in /proc/<pid>/cmdline; the link itself lives on in memory
// until the intake (here or in the running instance) has handled it.
void forget_deep_links_in_command_line(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!merivane::is_deep_link_url(argv[i])) continue;
    size_t length = std::strlen(argv[i]);
    std::memset(argv[i], 0, length);
  }
}

int run_application(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
  merivane::start_mark("main");
  int code = run_application(argc, argv);
  // Everything the start built is gone by now; only the sentence is left.
  tell_failure();
  return code;
}

namespace {

int run_application(int argc, char** argv) {
  using namespace merivane;
  // A peer that goes away while we write to it is an error value, not a
  // reason to die.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  forget_deep_links_in_command_line(argc, argv);
  for (const auto& a : args) {
    if (a == "--version") {
      std::printf("%s %s\n", kProductName, app_version());
      return 0;
    }
    if (a == "--help" || a == "-h") {
      print_usage();
      return 0;
    }
  }

  // The single-instance check comes before everything else: a second launch
  // hands over its arguments (actions, deep links) and ends here.
  auto data_base = user_data_base();
  auto socket_path =
      instance_socket_path(bundle_id(), data_base ? std::optional(*data_base / bundle_id()) : std::nullopt);
  if (!socket_path) return fatal(socket_path.error().text);
  std::string activation_token = take_activation_token();
  auto claim = claim_single_instance(*socket_path, args, activation_token);
  if (!claim) return fatal(claim.error().text);
  if (claim->forwarded) return 0;
  start_mark("single instance claimed");

  // A shell started from inside a server's family (a back end that opens a
  // deep link) must not pass that family's marker on: its own children are
  // not the server's, and the marker is what ends them.
  ::unsetenv(kServerMarker);

  // Asked before any thread starts, since leaving the bus out changes the
  // environment.
  if (auto left_out = leave_out_silent_session_bus(std::chrono::seconds(5))) shell_diag(*left_out);
  start_mark("session bus asked");

  // The directories every part is given; the data directory is made here
  // when this is the first run.
  auto resolved = resolve_app_paths({});
  if (!resolved) return fatal(resolved.error().text);

  // A going back that a kill or a power cut interrupted is finished (or
  // undone) before anything reads the data; finished, the older version now
  // in place starts instead of this one.
  if (auto install = locate_running_install(); install && check_install_marker(install->dir)) {
    if (finish_going_back(resolved->data_dir, app_version(), *install) == GoingBack::Restart) {
      claim->listener.close();
      std::fflush(stderr);
      close_on_exec_above_stdio();
      // Alone: the arguments of this launch were wiped of their tokens.
      std::filesystem::path exe = install->dir / install->required_entry;
      char* alone[] = {argv[0], nullptr};
      ::execv(exe.c_str(), alone);
      std::fprintf(stderr, "[merivane] could not start the earlier version: %s\n", errno_text(errno).c_str());
      return 1;
    }
  }

  // The one decision of what this start is: every part is handed its
  // outcome and the paths, and none looks again.
  StartPlan plan = plan_start(std::move(*resolved));

  // On a normal start the server takes as long to start as the toolkit and
  // the web views: it starts on a thread beside them.
  auto server = std::make_shared<ServerSlot>();
  if (plan.server_first) {
    start_server_ahead(plan.paths.data_dir, plan.paths.resource_dir, *server);
  }

  GtkShellOptions options;
  options.identity = app_identity();
  options.icons = app_icons();
  // WebKit keeps its storage and caches under the application's own
  // directories rather than under a name taken from the executable.
  options.web_data_dir = plan.paths.data_dir / "webkit";
  if (auto cache_base = user_cache_base()) {
    // The cache's own folder is as private as the data directory.
    (void)make_private_folder(*cache_base / bundle_id());
    options.web_cache_dir = *cache_base / bundle_id() / "webkit";
  }
  options.argc = &argc;
  options.argv = &argv;
  options.instance = std::move(claim->listener);
  options.activation_token = activation_token;
  options.developer_tools = build::kDevBuild;
  auto shell = make_gtk_shell(std::move(options));
  start_mark("toolkit and web context made");
  if (!shell) {
    if (plan.server_first) stop_server_started_ahead(plan.paths.data_dir, *server);
    return fatal(shell.error().text);
  }

  AppOptions app_options;
  app_options.launch_args = args;
  app_options.server = std::move(server);
  app_options.lock_sources = make_gtk_lock_sources();
  App app(**shell, std::move(plan), std::move(app_options));
  start_mark("application made");
  app.install();
  start_mark("application installed");
  int code = (*shell)->run();
  if (const auto& why = (*shell)->start_error(); !why.empty()) fatal(why);
  // The loop's end has asked the background threads to stop; the App's
  // destructor waits for them before the shell they use goes away.
  return code;
}

}  // namespace
