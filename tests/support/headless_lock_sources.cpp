/*
 * Passes the signals a test makes up to the callback given to start(), and turns made-up idle
 * times into such signals when the limit is crossed.
 */
#include "support/headless_lock_sources.h"

namespace merivane {

void HeadlessLockSources::start(std::function<void(const LockSignal&)> heard) {
  std::lock_guard lock(mu_);
  heard_ = std::move(heard);
}

void HeadlessLockSources::set_idle_limit(std::optional<milliseconds> limit) {
  std::lock_guard lock(mu_);
  limit_ = limit;
}

void HeadlessLockSources::stop() {
  std::lock_guard lock(mu_);
  heard_ = nullptr;
}

// The callback is copied out and called with mu_ released, so it may itself call stop() or
// set_idle_limit().
void HeadlessLockSources::say(const LockSignal& signal) {
  std::function<void(const LockSignal&)> heard;
  {
    std::lock_guard lock(mu_);
    heard = heard_;
  }
  if (heard) heard(signal);
}

void HeadlessLockSources::look_at_idle(milliseconds idle, LockSource source) {
  bool crossed;
  {
    std::lock_guard lock(mu_);
    // The limit is read at each look, so a new one counts from the next look on.
    crossed = crossing_.update(idle, limit_);
  }
  if (crossed) say({source, true});
}

std::optional<milliseconds> HeadlessLockSources::idle_limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

bool HeadlessLockSources::started() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(heard_);
}

}  // namespace merivane
