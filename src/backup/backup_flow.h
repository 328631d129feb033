#pragma once
// "Back up practice data…" and "Restore from backup…": the user's own copy
// of the practice data, written where they choose, and putting one back.
#include <filesystem>

#include "base/data_hold.h"
#include "base/services.h"

namespace merivane::backup {

// What a backup and a restore use: the shell (the choosers and the
// question), the resolved directories, owned threads, the server's control
// (stopped while the data is copied) and notifications. Copied into the
// threads that outlive the call, so what they name must outlive those.
struct BackupServices {
  Shell& shell;
  const StateCell& state;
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
// place and starts the server again. Main thread.
void restore_from_backup(const BackupServices& services);


}  // namespace merivane::backup
