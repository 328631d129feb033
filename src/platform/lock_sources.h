#pragma once
// What tells the application that the person has gone: the computer's own
// idleness and the session's lock, read from the desktop. Each source is
// optional; a backend watches those it finds and says once which it lacks.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merivane {

using std::chrono::milliseconds;

enum class LockSource {
  // Idleness, one of three: the X server's screen-saver extension, GNOME's
  // idle monitor (Wayland), or input to the application's own windows.
  X11Idle,
  MutterIdle,
  OwnInput,
  // The session's lock on the system bus (logind): the Lock signal and the
  // LockedHint property.
  LogindLock,
  LogindLockedHint,
  // The screen savers on the session bus: ActiveChanged.
  GnomeScreenSaver,
  FreedesktopScreenSaver,
  // logind's PrepareForSleep: true before a suspend, false after it.
  PrepareForSleep,
};

// One thing a source said: the idle limit was reached (idle sources), the
// session was locked or unlocked, the screen saver came or went, the
// computer is about to sleep or has woken.
struct LockSignal {
  LockSource source;
  bool active = true;
};

// The name of a source in the log.
std::string_view lock_source_name(LockSource source);

// Whether what a source said means the application locks now: a signal that
// something began (locked, screen saver on, going to sleep, idle limit
// reached). Its end (unlocked, woken) never unlocks Merivane: only the
// passphrase does.
bool signal_locks(const LockSignal& signal);

// Which idleness the application follows on this desktop: the X server's
// when it has the extension, GNOME's idle monitor on Wayland when it answers,
// else input to its own windows.
LockSource idle_source_for(bool x11_screen_saver, bool mutter_idle_monitor);

// The log line for a source that this desktop lacks, said once.
std::string missing_source_line(LockSource source);

// Idleness as a limit crossed: update() is given the time since the last
// input, on each look, and says true once when the limit is reached; the
// next input starts a new idle stretch. No limit: never.
class IdleCrossing {
 public:
  bool update(milliseconds idle, std::optional<milliseconds> limit);

 private:
  bool reported_ = false;
};

// The desktop's sources. A backend's watch runs on the main thread.
class LockSources {
 public:
  virtual ~LockSources() = default;
  // Starts watching every source there is; `heard` runs on the main thread
  // with each signal. Sources that are missing are said once in the log.
  virtual void start(std::function<void(const LockSignal&)> heard) = 0;
  // After how long without input idleness locks; nothing: it does not.
  // Main thread.
  virtual void set_idle_limit(std::optional<milliseconds> limit) = 0;
  // Stops every watch; `heard` is not called after it returns.
  virtual void stop() = 0;
};

// Sources that never say anything: a desktop where none can be reached.
class NoLockSources final : public LockSources {
 public:
  void start(std::function<void(const LockSignal&)>) override {}
  void set_idle_limit(std::optional<milliseconds>) override {}
  void stop() override {}
};

}  // namespace merivane
