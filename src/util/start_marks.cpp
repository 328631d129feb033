#include "util/start_marks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <unistd.h>

namespace merivane {

namespace {

// The kernel's start time of this process, in milliseconds of the boot
// clock; read once, as the file is.
double exec_ms() {
  static const double at = [] {
    FILE* f = std::fopen("/proc/self/stat", "r");
    if (!f) return -1.0;
    char buf[4096];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // The command name may hold spaces; fields are counted after its ')'.
    const char* p = std::strrchr(buf, ')');
    if (!p) return -1.0;
    p += 2;
    unsigned long long start = 0;
    for (int field = 3; field <= 22 && p; ++field) {
      if (field == 22) start = std::strtoull(p, nullptr, 10);
      p = std::strchr(p, ' ');
      if (p) ++p;
    }
    return static_cast<double>(start) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  }();
  return at;
}

}  // namespace

double ms_since_exec() {
  double at = exec_ms();
  if (at < 0) return -1;
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6 - at;
}

// Only a build made for benchmarks or tests looks at the variable; a
// shipped one has nothing in its environment that changes what it prints.
bool bench_marks_wanted() {
#if defined(MERIVANE_BENCH_MARKS_ENABLED) || defined(MERIVANE_START_MARKS)
  static const bool wanted = [] {
    const char* v = std::getenv("MERIVANE_BENCH_MARK");
    return v && std::string(v) == "1";
  }();
  return wanted;
#else
  return false;
#endif
}

#if defined(MERIVANE_START_MARKS)
void start_mark(std::string_view step) {
  if (!bench_marks_wanted()) return;
  // One write per line, so that marks from two threads do not interleave.
  std::string line = "[merivane] start mark: " + std::string(step) + " ";
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.2f\n", ms_since_exec());
  line += ms;
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}
#endif

}  // namespace merivane
