#pragma once
// Where a start spends its time: with the build's MERIVANE_START_MARKS on and
// MERIVANE_BENCH_MARK=1 in the environment, each step of the start writes
//   [merivane] start mark: <step> <ms since exec>
// to stderr (bench/startup.sh reads these). Release builds leave it out.
#include <string_view>

namespace merivane {

// Milliseconds since this process was started by exec, from the kernel's
// record of its start (10 ms resolution for the start itself; differences
// between two marks are exact to the microsecond).
double ms_since_exec();

// Whether the benchmark's lines are wanted (MERIVANE_BENCH_MARK=1).
bool bench_marks_wanted();

#if defined(MERIVANE_START_MARKS)
void start_mark(std::string_view step);
#else
inline void start_mark(std::string_view) {}
#endif

}  // namespace merivane
