#pragma once
// Test-only settings: named points where a test may have the process
// killed, to show that what it leaves behind is always a whole old or a
// whole new state, and values a test may put in place of the system's.
//
// Only a build configured with MERIVANE_TEST_HOOKS (the test builds; release
// and package builds turn it off) reads the MERIVANE_TEST_* variables; in any
// other build these do nothing and the variables mean nothing. The ones read:
//   MERIVANE_TEST_KILL_AT        a fault_point step name
//   MERIVANE_TEST_FREE_BYTES     the free space the disk rule sees
//   MERIVANE_TEST_CHOOSE_PATH_FROM  a file naming what the next file or folder
//                                chooser picks (empty: cancelled)
//   MERIVANE_TEST_CONFIRM        "yes" or "no" to every confirmation
//   MERIVANE_TEST_CURL_LIBRARY   the file opened in place of libcurl.so.4
#include <optional>
#include <string>
#include <string_view>

namespace merivane {

// SIGKILLs this process when MERIVANE_TEST_KILL_AT names `step` in a test
// build. Any thread.
void fault_point(std::string_view step);

// The value of MERIVANE_TEST_<name> in a test build; nothing otherwise.
std::optional<std::string> test_setting(std::string_view name);

}  // namespace merivane
