/*
 * Holds the lock's decisions apart from windows and threads: how long wrong tries must wait, which
 * menu items remain while locked, and whether a new passphrase is acceptable. Times are passed in
 * and menus are returned as filtered copies, so the caller's menu is left unchanged.
 * UnlockAttempts has no mutex of its own; its caller must serialize access.
 */
#include "lock/lock_rules.h"

#include <algorithm>
#include <array>

#include "util/text_utf8.h"

namespace merivane::lock {

namespace {

constexpr int kFreeTries = 5;
constexpr milliseconds kFirstWait{2000};
constexpr milliseconds kLongestWait{5 * 60 * 1000};

bool is_separator(const MenuItem& item) { return item.kind == MenuItem::Kind::Separator; }

// The separators a filtered list keeps: none first, last or twice in a row.
std::vector<MenuItem> tidy(std::vector<MenuItem> items) {
  // Separator, A, separator, separator, B, separator comes out as A, separator, B.
  std::vector<MenuItem> out;
  for (auto& item : items) {
    if (is_separator(item) && (out.empty() || is_separator(out.back()))) continue;
    out.push_back(std::move(item));
  }
  while (!out.empty() && is_separator(out.back())) out.pop_back();
  return out;
}

}  // namespace

// Four wrong tries cost nothing, the fifth 2 s, the sixth 4 s, the twelfth 256 s; the thirteenth
// would be 512 s and is cut to 300 s. The early return also keeps the shift small however high the
// count goes.
milliseconds unlock_wait(int wrong_in_a_row) {
  if (wrong_in_a_row < kFreeTries) return milliseconds(0);
  int doublings = wrong_in_a_row - kFreeTries;
  // 2 s doubled nine times is past the longest wait already.
  if (doublings >= 9) return kLongestWait;
  return std::min(kFirstWait * (1 << doublings), kLongestWait);
}

milliseconds UnlockAttempts::wait_left(LockClock::time_point now) const {
  if (now >= next_allowed_) return milliseconds(0);
  // Rounded up, so that a countdown never shows 0 while a try still waits.
  auto left = next_allowed_ - now;
  // The cast truncates: 1.2 ms left becomes 1 ms, which is less than what is left, so 2 ms is
  // returned.
  auto ms = std::chrono::duration_cast<milliseconds>(left);
  return ms < left ? ms + milliseconds(1) : ms;
}

void UnlockAttempts::wrong(LockClock::time_point now) {
  ++wrong_;
  next_allowed_ = now + unlock_wait(wrong_);
}

bool stays_while_locked(const MenuItem& item) {
  static constexpr std::array<std::string_view, 9> kStandard = {
      "about", "quit", "minimize", "maximize", "fullscreen"};
  switch (item.kind) {
    case MenuItem::Kind::Separator:
    case MenuItem::Kind::Submenu: return true;  // kept when something in it stays
    case MenuItem::Kind::Standard:
      return std::find(kStandard.begin(), kStandard.end(), item.id) != kStandard.end();
    case MenuItem::Kind::Custom:
      // The application menu's copies of tray items carry a "menu_" prefix.
      std::string_view id = item.id;
      // "menu_quit" is compared as "quit", so both copies of an item get the same answer.
      if (id.starts_with("menu_")) id.remove_prefix(5);
      return id == kUnlockItem || id == "quit";
  }
  return false;
}

std::vector<MenuItem> menu_while_locked(const std::vector<MenuItem>& menu) {
  std::vector<MenuItem> kept;
  for (const auto& item : menu) {
    if (!stays_while_locked(item)) continue;
    if (item.kind != MenuItem::Kind::Submenu) {
      kept.push_back(item);
      continue;
    }
    MenuItem sub = item;
    // Filtered at every depth, so a submenu left with nothing but separators disappears, and so
    // does a parent that held only such submenus.
    sub.children = menu_while_locked(item.children);
    bool has_items = std::any_of(sub.children.begin(), sub.children.end(),
                                 [](const MenuItem& child) { return !is_separator(child); });
    if (has_items) kept.push_back(std::move(sub));
  }
  return tidy(std::move(kept));
}

std::optional<std::string> passphrase_problem(std::string_view passphrase, std::string_view repeated) {
  if (!utf8_valid(passphrase)) return "The passphrase has characters that cannot be read.";
  // Counts the bytes that begin a character, which is why validity is checked first: eight
  // two-byte letters are 16 bytes but pass as 8 characters.
  size_t characters = std::count_if(passphrase.begin(), passphrase.end(),
                                    [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  if (characters < 8) return "Choose a passphrase of at least 8 characters.";
  if (passphrase.size() > 1024) return "Choose a passphrase of at most 1024 characters.";
  if (passphrase != repeated) return "The two passphrases are not the same.";
  return std::nullopt;
}

}  // namespace merivane::lock
