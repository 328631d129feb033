/*
 * Holds the locking decisions that need no connection to the desktop: which idleness to follow,
 * whether a signal locks, when an idle limit counts as crossed and how a source is worded in the
 * log.
 */
#include "platform/lock_sources.h"

namespace merivane {

std::string_view lock_source_name(LockSource source) {
  switch (source) {
    case LockSource::X11Idle: return "the X server's idle time (MIT-SCREEN-SAVER)";
    case LockSource::MutterIdle: return "GNOME's idle monitor (org.gnome.Mutter.IdleMonitor)";
    case LockSource::OwnInput: return "input to Merivane's own windows";
    case LockSource::LogindLock: return "the session's Lock signal (org.freedesktop.login1)";
    case LockSource::LogindLockedHint: return "the session's LockedHint (org.freedesktop.login1)";
    case LockSource::GnomeScreenSaver: return "org.gnome.ScreenSaver";
    case LockSource::FreedesktopScreenSaver: return "org.freedesktop.ScreenSaver";
    case LockSource::PrepareForSleep: return "the computer's suspend (PrepareForSleep)";
  }
  return "an unknown source";
}

bool signal_locks(const LockSignal& signal) {
  switch (signal.source) {
    // logind's Lock signal carries no value: it always means "lock now".
    case LockSource::LogindLock: return true;
    case LockSource::X11Idle:
    case LockSource::MutterIdle:
    case LockSource::OwnInput:
    case LockSource::LogindLockedHint:
    case LockSource::GnomeScreenSaver:
    case LockSource::FreedesktopScreenSaver:
    case LockSource::PrepareForSleep: return signal.active;
  }
  // Reached for a value outside the enumeration, which does not lock.
  return false;
}

LockSource idle_source_for(bool x11_screen_saver, bool mutter_idle_monitor) {
  if (x11_screen_saver) return LockSource::X11Idle;
  if (mutter_idle_monitor) return LockSource::MutterIdle;
  return LockSource::OwnInput;
}

std::string missing_source_line(LockSource source) {
  std::string line = "the lock cannot use " + std::string(lock_source_name(source));
  // Own input is the last choice of idle_source_for, so its line names no others to follow.
  if (source == LockSource::OwnInput) return line;
  return line + " on this desktop; it follows the others";
}

// With a limit of 300 s, looks at 299, 300 and 301 s give false, true, false; a later look at 2 s
// clears the flag, and 300 s reports again. Raising the limit above the current idle time clears
// it too.
bool IdleCrossing::update(milliseconds idle, std::optional<milliseconds> limit) {
  if (!limit || idle < *limit) {
    // Input came (or no limit): the next stretch may lock again.
    reported_ = false;
    return false;
  }
  if (reported_) return false;
  reported_ = true;
  return true;
}

}  // namespace merivane
