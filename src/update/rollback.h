#pragma once
// Going back to the version an update replaced: the kept install (install.h)
// goes back in place, and the practice data goes back to the copy taken
// before the newer version first ran; the newer version's data is set aside,
// never deleted, and that version is not offered again until a newer one
// appears.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/data_hold.h"
#include "base/services.h"
#include "platform/shell.h"
#include "update/install.h"
#include "util/result.h"

namespace merivane {

// In the data directory: the version the user went back from (one line),
// and the journal of a going back under way. The journal sits with the
// snapshots, beside the put-back's own, where the put-back that moves the
// practice data aside does not take it along.
inline constexpr const char* kRefusedVersionFile = "refused-version";
inline constexpr const char* kGoingBackJournal = "snapshots/.going-back.json";

// What going back would do.
struct GoBack {
  std::string from;                // the running version
  std::string to;                  // the kept install's version
  std::filesystem::path snapshot;  // the data as it was before `from` first ran
  InstallLocation install;
};

// "Go back to version 1.0…". No I/O.
std::string go_back_label(std::string_view to);

// The question asked first, saying exactly what will happen. No I/O.
Confirmation go_back_question(const GoBack& way);

// The way back from `running` for `install` with the data in `data_dir`:
// a kept install older than `running`, and the snapshot taken before
// `running` first ran ("before-<running>"). Or why there is none, in plain
// words.
[[nodiscard]] Result<GoBack> find_go_back(const std::filesystem::path& data_dir, std::string_view running,
                                          const InstallLocation& install);
// The same for this program (its version, its install); never for a copy
// from a package.
[[nodiscard]] Result<GoBack> find_go_back(const std::filesystem::path& data_dir);

// The version the user went back from, if any.
std::optional<std::string> refused_version(const std::filesystem::path& data_dir);

// The steps, with the server stopped: the data set aside and the snapshot
// put back, the kept install swapped back in, the refused version written.
// A failed swap puts the newer version's data back, so the install that
// stays and the data agree. Journaled: finish_going_back() completes or
// undoes what a kill left. Any thread but the main one (it may wait for an
// administrator's password).
[[nodiscard]] Status go_back(const GoBack& way, const std::filesystem::path& data_dir,
                             const std::string& privileged_runner = "pkexec");

// At start, before anything reads the data or starts the server: what a
// going back that was interrupted left is completed (the older install put
// in place) or undone (the data of the version that stays put back).
// Restart: the install now holds the older version; the caller starts it in
// place of this process.
enum class GoingBack { Nothing, Restart };
GoingBack finish_going_back(const std::filesystem::path& data_dir, std::string_view running,
                            const InstallLocation& install);

// The user chose "Go back to version X…": asks first, then stops the server
// and goes back on an owned thread, restarting into the older version, or
// says in plain words why not (the current version then runs on). Main
// thread.
//
// What it uses: the shell (the question, and the restart), the resolved
// directories, owned threads, the server's control, notifications, and
// the hold on the data (no going back during a backup or restore). The
// services outlive the going back's thread.
struct GoBackServices {
  Shell& shell;
  const AppPaths& paths;
  OwnedThreads& threads;
  ServerControl& server;
  Notifier& notifier;
  // One operation on the data at a time: none goes back during a backup.
  DataHold& data_hold;
};
void choose_go_back(const GoBackServices& services);

// What choose_go_back() does once the user agreed: on an owned thread, the
// data held, the server stopped, `way` gone, then a restart into the older
// version, or the plain message and this version's server started again.
void go_back_in_background(const GoBackServices& services, const GoBack& way);

}  // namespace merivane
