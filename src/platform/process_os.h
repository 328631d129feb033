#pragma once
// What process_posix.cpp needs from the system beyond POSIX, one file per
// system (process_linux.cpp); process.h declares the rest of that file's
// functions.

namespace merivane {

// In a child between fork and exec: the system kills it with SIGKILL when
// the thread that forked it ends. 0 when set, otherwise the errno.
// Async-signal-safe.
int kill_when_parent_ends();

}  // namespace merivane
