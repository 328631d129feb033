#pragma once
// What the application knows of its dashboard server's child process. The
// server worker alone reads and changes it (dashboard/dashboard.h); before
// the worker runs, only the start ahead does, on its own thread, which the
// worker waits for first. So it has no lock: nothing else ever looks.
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.h"

namespace merivane {

struct ServerSlot {
  ServerSlot() = default;
  ServerSlot(const ServerSlot&) = delete;
  ServerSlot& operator=(const ServerSlot&) = delete;
  // Waits for a start ahead still running, then lets the port go.
  ~ServerSlot();

  // Waits for the start ahead, if one was begun: from here the caller's
  // thread owns everything below.
  void finish_start_ahead();

  std::optional<Child> child;
  // The entry point asked for a start ahead of the App (set before its
  // thread runs). With a child, that child is the first attempt's server; a
  // start ahead that failed leaves this set and the slot empty, and the
  // worker starts the server as usual.
  bool started_ahead = false;
  // The secret the child was started with; empty with no child.
  std::string secret;
  // Changes whenever the application starts or stops a child here, so a
  // watcher can tell its server's end from the application replacing it.
  uint64_t generation = 0;
  // The dashboard port's listening socket, held by the application from
  // the first start of a back end that takes it, and handed to each server
  // it starts; -1 when not held. Owned by the slot.
  int listener = -1;
  // The start ahead's thread, while it may run.
  std::thread ahead;
};

// SIGKILL the child, reap it, ignore every error, and empty the slot.
void empty_slot(ServerSlot& slot);

}  // namespace merivane
