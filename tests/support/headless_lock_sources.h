#pragma once
// The desktop's lock sources for tests: a test says what a source would
// have said, and how long the computer has been idle.
#include <mutex>

#include "platform/lock_sources.h"

namespace merivane {

class HeadlessLockSources final : public LockSources {
 public:
  void start(std::function<void(const LockSignal&)> heard) override;
  void set_idle_limit(std::optional<milliseconds> limit) override;
  void stop() override;

  // --- test controls (the shell's main thread, as the real watches run) ---
  // A source says `signal`; nothing when not started.
  void say(const LockSignal& signal);
  // One look at the computer's idleness, as the real watch takes every few
  // seconds: `idle` since the last input, told as `source`.
  void look_at_idle(milliseconds idle, LockSource source = LockSource::X11Idle);
  std::optional<milliseconds> idle_limit() const;
  bool started() const;

 private:
  mutable std::mutex mu_;
  std::function<void(const LockSignal&)> heard_;
  std::optional<milliseconds> limit_;
  IdleCrossing crossing_;
};

}  // namespace merivane
