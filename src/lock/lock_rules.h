#pragma once
// The lock's rules, without I/O: how long a try waits after wrong ones,
// which menu items stay while Merivane is locked, and what a new passphrase
// must be.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace merivane::lock {

using std::chrono::milliseconds;
using LockClock = std::chrono::steady_clock;

// The wait before the try that follows `wrong_in_a_row` wrong passphrases:
// none for the first five, then 2 s, doubling with each further wrong try,
// at most 5 minutes.
milliseconds unlock_wait(int wrong_in_a_row);

// The tries at the passphrase since the last right one.
class UnlockAttempts {
 public:
  // How long the next try must still wait at `now`; zero when it may be
  // checked.
  milliseconds wait_left(LockClock::time_point now) const;
  // A try that was checked and was wrong. A try made during a wait is not
  // checked and not counted.
  void wrong(LockClock::time_point now);
  void right() { *this = {}; }
  int wrong_in_a_row() const { return wrong_; }

 private:
  int wrong_ = 0;
  LockClock::time_point next_allowed_{};
};

// The menu ids of the lock's own items.
inline constexpr const char* kLockItem = "lock";
inline constexpr const char* kUnlockItem = "unlock";

// Whether a menu or tray item stays while locked: "Unlock…", "Quit" and the
// items that show no practice data and act on no page (About, hiding,
// minimising, full screen). Every item that opens, shows, copies or acts on
// the practice's pages goes.
bool stays_while_locked(const MenuItem& item);
// `menu` with only those items, and without the separators and submenus
// that are left empty.
std::vector<MenuItem> menu_while_locked(const std::vector<MenuItem>& menu);

// Why a new passphrase cannot be set, or nothing when it can.
std::optional<std::string> passphrase_problem(std::string_view passphrase, std::string_view repeated);

// The page's texts.
inline constexpr const char* kWrongPassphrase = "That passphrase is not right.";
inline constexpr const char* kLockedTitle = "Merivane — Locked";

}  // namespace merivane::lock
