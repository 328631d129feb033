/*
 * Empties the server's slot and lets it go; the start-ahead thread is joined before the listener
 * closes, since it may still use the slot.
 */
#include "dashboard/server_slot.h"

#include <unistd.h>

namespace merivane {

ServerSlot::~ServerSlot() {
  finish_start_ahead();
  if (listener >= 0) ::close(listener);
}

void ServerSlot::finish_start_ahead() {
  if (ahead.joinable()) ahead.join();
}

void empty_slot(ServerSlot& slot) {
  if (slot.child) slot.child->kill_and_reap();
  slot.child.reset();
  slot.started_ahead = false;
  slot.secret.clear();
  // Counts up even when the slot held no child.
  ++slot.generation;
}

}  // namespace merivane
