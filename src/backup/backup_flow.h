#pragma once
// "Back up practice data…" and "Restore from backup…": the user's own copy
// of the practice data, written where they choose, and putting one back.
#include <filesystem>
#include <functional>

#include "base/commands.h"
#include "base/data_hold.h"
#include "base/services.h"

namespace merivane::backup {

// What a backup and a restore use: the shell (the choosers and the
// question), the resolved directories, owned threads, the server's control
// (stopped while the data is copied) and notifications. Copied into the
// threads that outlive the call, so what they name must outlive those.
struct BackupServices {
  Shell& shell;
  const AppPaths& paths;
  OwnedThreads& threads;
  ServerControl& server;
  Notifier& notifier;
  DataHold& data_hold;
};

// Asks for a folder (Documents first), then on its own thread: stops the
// server, copies the data, starts the server again, writes and verifies the
// archive, and tells the user where it is or why it is not. Main thread.
void back_up_practice_data(const BackupServices& services);

// Asks for a backup, checks it, shows what it holds and asks to go ahead;
// then stops the server, sets the current data aside, puts the backup's in
// place and starts the server again. An encrypted backup needs its recovery
// key first: it goes to `ask_key`, which asks for it (pasted or a key
// file) and goes on with restore_with_recovery_key or
// restore_with_key_file. Main thread.
void restore_from_backup(const BackupServices& services, const std::function<void(const fs::path&)>& ask_key);

// A first launch's "Restore a practice from a backup…", on the setup page:
// `choose_practice_backup` asks for the file (and, for an encrypted one,
// `choose_recovery_key_file` for the key's file); `restore_practice` then
// checks and unpacks it on its own thread, puts it in place of the empty
// practice the first run made (keeping the environment it built), writes
// setup_complete and starts the server, whose dashboards replace the setup
// window. The outcome reaches the page as the event "practice-restore"
// ({restored: true} or {error: text}); a refusal changes nothing.
void register_first_launch_restore_commands(Commands& commands, const BackupServices& services, AppFlags& flags,
                                            SetupWindow& window);

// "Restore from backup…" with a recovery key pasted in a page (the
// Preferences window's "Recovery key" field): restores `chosen`, or with
// none asks for the encrypted backup, then goes on as restore_from_backup
// does. A text that is no key is refused before anything is asked. Whether
// the restore began (not when a chooser was cancelled or another backup or
// restore is under way). Main thread.
[[nodiscard]] Result<bool> restore_with_recovery_key(const BackupServices& services, std::string recovery_key,
                                               const fs::path& chosen = {});

// The same with the key in a file: asks for it (and, with no `chosen`,
// for the backup first). A file that holds no key is refused with nothing
// changed; a cancelled chooser is no error. Whether the restore began.
// Main thread.
[[nodiscard]] Result<bool> restore_with_key_file(const BackupServices& services, const fs::path& chosen = {});


}  // namespace merivane::backup
