#include "dashboard/server_slot.h"

#include <unistd.h>

namespace merivane {

ServerSlot::~ServerSlot() {
  if (listener_ >= 0) ::close(listener_);
}

void stop_server(ServerSlot::Lock& lock) {
  if (auto& child = lock.child()) child->kill_and_reap();
  lock.child().reset();
  lock.started_ahead() = false;
  lock.secret().clear();
  ++lock.generation();
}

}  // namespace merivane
