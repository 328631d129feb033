#pragma once
// Merivane locked while the person is away: the lock's state, what locks it
// (the desktop's sources, "Lock Merivane", the start) and the unlock with
// its back-off. The windows' part is the shell's (Shell::lock_windows).
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "base/commands.h"
#include "base/services.h"
#include "lock/lock_rules.h"
#include "lock/lock_settings.h"
#include "platform/lock_sources.h"
#include "platform/shell.h"

namespace merivane::lock {

struct LockServices {
  Shell& shell;
  MenuChanges& menus;
  Notifier& notifier;
  const LockSettingsStore& settings;
  LockSources& sources;
  // The clock the back-off counts on (tests move it by hand).
  std::function<LockClock::time_point()> now = [] { return LockClock::now(); };
};

// The lock's own page, shown in every window while locked.
inline constexpr const char* kLockPage = "lock.html";

class AppLock {
 public:
  explicit AppLock(LockServices services) : s_(std::move(services)) {}
  AppLock(const AppLock&) = delete;
  AppLock& operator=(const AppLock&) = delete;

  // Starts following the desktop, and locks at once when "Lock when
  // Merivane starts" is on. Main thread, once, before any dashboard window.
  void start();
  // The settings changed: idleness follows the new limit. Main thread.
  void settings_changed();
  // "Lock Merivane": locks at once when a passphrase is set; says how to
  // set one otherwise. Main thread.
  void lock_now(std::string_view why);
  // Main thread.
  bool locked() const { return s_.shell.locked(); }
  // Stops following the desktop. Main thread.
  void stop() { s_.sources.stop(); }

  // The lock page's commands. Any thread: the passphrase's check is slow.
  // {unlocked} or {unlocked: false, wrong, wait_ms, passphrase_missing}.
  Json unlock(const std::string& passphrase);
  // What the page shows when it opens: a wait still running, a passphrase
  // that cannot be found.
  Json page_state() const;

 private:
  void heard(const LockSignal& signal);
  void apply_idle_limit(const LockSettings& settings);

  LockServices s_;
  // The back-off, and whether a try is being checked now (one at a time,
  // so that no try slips past a wait). Any thread.
  mutable std::mutex mu_;
  UnlockAttempts attempts_;
  bool checking_ = false;
  // Mirrors locked(), for the checking thread.
  std::atomic<bool> locked_{false};
};

// unlock and lock_state, for the lock's pages.
void register_lock_commands(Commands& commands, AppLock& lock);

}  // namespace merivane::lock
