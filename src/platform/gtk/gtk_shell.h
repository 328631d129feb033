#pragma once
// The real desktop shell: GTK 3 windows with WebKitGTK web views, a menu bar
// on dashboard windows, an application indicator in the tray. No toolkit type
// appears here; the entry point and test programs create it through
// make_gtk_shell().
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/single_instance.h"
#include "platform/lock_sources.h"
#include "platform/shell.h"

namespace merivane {

struct GtkShellOptions {
  AppIdentity identity;
  // The application icon's files by pixel size (square). The windows get
  // every size; the tray takes 128. Sizes without a file are left out.
  std::map<int, std::filesystem::path> icons;
  // Where WebKit keeps the pages' storage and its caches. Without a data
  // directory, nothing outlives the process.
  std::filesystem::path web_data_dir;
  std::filesystem::path web_cache_dir;
  // The process's arguments. GTK takes its own options out of them; restart()
  // starts the new process with the original list.
  int* argc = nullptr;
  char*** argv = nullptr;
  // The first instance's listening socket. Forwarded launches reach the
  // second_instance handler once the loop is ready.
  InstanceListener instance;
  // This launch's activation token (XDG_ACTIVATION_TOKEN or
  // DESKTOP_STARTUP_ID), taken out of the environment by the caller so
  // that no child inherits it: the first window presented uses it.
  std::string activation_token;
  // Development builds: the pages' context menu offers Inspect Element.
  bool developer_tools = false;
};

// Opens the display and prepares the web context (data under the
// application's own directories, the app scheme, the bridge). The error text
// says why the desktop could not be reached.
[[nodiscard]] Result<std::unique_ptr<Shell>> make_gtk_shell(GtkShellOptions options);

// The desktop's idleness and session lock, for the lock. After make_gtk_shell
// (it reads the display); watched on the main thread once started.
[[nodiscard]] std::shared_ptr<LockSources> make_gtk_lock_sources();

}  // namespace merivane
