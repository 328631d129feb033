/*
 * Turns the desktop's signals, the menu and the program's start into one locked state, which a
 * passphrase try from the lock page can end. Locking goes through lock_now, which covers the
 * windows and refreshes the menus. unlock compares the passphrase with mu_ released, then posts
 * the uncovering of the windows, since it may run on any thread. The back-off and the
 * one-check-at-a-time flag are shared under mu_.
 */
#include "lock/lock.h"

#include "lock/passphrase.h"
#include "util/log.h"

namespace merivane::lock {

namespace {

Json wait_json(std::chrono::milliseconds wait) { return Json(static_cast<long long>(wait.count())); }

}  // namespace

void AppLock::start() {
  auto settings = s_.settings.read();
  s_.sources.start([this](const LockSignal& signal) { heard(signal); });
  apply_idle_limit(settings);
  // A lock survives nothing: a new start is locked only when asked to be.
  if (settings.enabled && settings.lock_at_start && !settings.passphrase_hash.empty()) lock_now("Merivane started");
}

void AppLock::settings_changed() { apply_idle_limit(s_.settings.read()); }

// Clears the limit when the lock is off or has no passphrase, since heard would ignore an idle
// signal then.
void AppLock::apply_idle_limit(const LockSettings& settings) {
  if (settings.enabled && !settings.passphrase_hash.empty())
    s_.sources.set_idle_limit(std::chrono::minutes(settings.minutes));
  else
    s_.sources.set_idle_limit(std::nullopt);
}

void AppLock::heard(const LockSignal& signal) {
  if (!signal_locks(signal) || locked()) return;
  auto settings = s_.settings.read();
  if (!settings.enabled || settings.passphrase_hash.empty()) return;
  lock_now(lock_source_name(signal.source));
}

void AppLock::lock_now(std::string_view why) {
  if (locked()) return;
  if (s_.settings.read().passphrase_hash.empty()) {
    // Without a passphrase nobody could unlock it again.
    s_.notifier.show("Set a passphrase for the lock in Preferences first.", "Merivane cannot lock yet");
    return;
  }
  // Set before the windows show the lock page: a try arriving while this was still false would be
  // answered as already unlocked.
  locked_ = true;
  s_.shell.lock_windows(kLockPage, kLockedTitle);
  s_.menus.refresh();
  diag("locked: " + std::string(why));
}

Json AppLock::unlock(const std::string& passphrase) {
  {
    std::lock_guard lock(mu_);
    if (!locked_) return Json{{"unlocked", true}};
    auto wait = attempts_.wait_left(s_.now());
    // A try during a wait, or during another's check, is not checked and
    // not counted.
    if (wait.count() > 0 || checking_) return Json{{"unlocked", false}, {"wait_ms", wait_json(wait)}};
    // Claims the check under mu_, so the slow comparison can run with the mutex free and
    // page_state need not wait for it.
    checking_ = true;
  }
  auto settings = s_.settings.read();
  if (settings.passphrase_hash.empty()) {
    std::lock_guard lock(mu_);
    checking_ = false;
    diag("the lock's passphrase cannot be found: Merivane stays locked");
    return Json{{"unlocked", false}, {"passphrase_missing", true}};
  }
  bool right = passphrase_matches(settings.passphrase_hash, passphrase);
  std::lock_guard lock(mu_);
  checking_ = false;
  if (!right) {
    // The fifth wrong try in a row answers with a wait_ms of up to 2000; the first four answer 0.
    attempts_.wrong(s_.now());
    return Json{{"unlocked", false}, {"wrong", true}, {"wait_ms", wait_json(attempts_.wait_left(s_.now()))}};
  }
  attempts_.right();
  // Until the posted work runs, another try is answered as unlocked although the windows are still
  // covered.
  locked_ = false;
  (void)s_.shell.post([this] {
    s_.shell.unlock_windows();
    s_.menus.refresh();
    diag("unlocked");
  });
  return Json{{"unlocked", true}};
}

Json AppLock::page_state() const {
  std::chrono::milliseconds wait;
  {
    std::lock_guard lock(mu_);
    wait = attempts_.wait_left(s_.now());
  }
  bool missing = s_.settings.read().passphrase_hash.empty();
  return Json{{"wait_ms", wait_json(wait)}, {"passphrase_missing", missing}};
}

void register_lock_commands(Commands& commands, AppLock& lock) {
  // Both handlers keep a reference to lock, so it must outlive them.
  commands.add_waiting("unlock", {{"passphrase", ArgType::Text}},
                       [&lock](const CommandArgs& args, std::stop_token) -> Result<Json> {
                         return lock.unlock(args.text("passphrase"));
                       });
  commands.add("lock_state", {}, [&lock](const CommandArgs&) -> Result<Json> { return lock.page_state(); });
}

}  // namespace merivane::lock
