/*
 * Each message goes to standard error first; log_line then also keeps a small rolling file by
 * reading it whole, adding a stamped entry, cutting it to the newest lines and replacing it.
 * Stamping and cutting depend on their arguments alone, so the clock, the file and the lock are
 * used only in log_line.
 */
#include "util/log.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "util/fs.h"
#include "util/text_lines.h"
#include "util/text_utf8.h"

namespace merivane {

// The line is built in one buffer so that tag, text and line feed normally leave in one write. A
// short write resumes at `off`, a signal retries, and other errors drop the rest, since there is
// nowhere left to report them.
static void write_stderr_line(std::string_view tag, std::string_view message) {
  std::string line;
  line.reserve(tag.size() + message.size() + 2);
  line.append(tag).append(" ").append(message).append("\n");
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(2, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

void diag(std::string_view message) { write_stderr_line("[merivane]", message); }
void shell_diag(std::string_view message) { write_stderr_line("[shell]", message); }

std::string utc_stamp(int64_t secs) {
  if (secs < 0) secs = 0;
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Civil-from-days: proleptic Gregorian, eras of 146097 days.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Years count from March here, which puts the leap day last. Day 0 gives era 4, doe 135080, yoe
  // 369, doy 306 and mp 10: January 1 of 1969, which the m <= 2 step turns into 1970.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[96];  // room for any int64 fields, so the compiler can see nothing is cut
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lldZ", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
                static_cast<long long>(rem % 3600 / 60), static_cast<long long>(rem % 60));
  return buf;
}

std::string append_log_entry(std::string_view existing, std::string_view entry, size_t cap) {
  std::vector<std::string_view> lines;
  if (utf8_valid(existing)) lines = split_lines(existing);
  lines.push_back(entry);
  // With 200 old lines and cap 200 the new entry makes 201, so `first` is 1 and the oldest line
  // goes.
  size_t first = lines.size() > cap ? lines.size() - cap : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) out.append(lines[i]).append("\n");
  return out;
}

void log_line(const std::optional<std::filesystem::path>& dir, std::string_view message) {
  diag(message);
  if (!dir) return;
  // One process-wide lock keeps concurrent callers from dropping each
  // other's entries between the read and the rewrite.
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  std::string entry = utc_stamp(secs) + "  " + std::string(message);
  auto path = *dir / "updater.log";
  auto existing = read_file(path);
  // A failed read counts as an empty log, and a failed write is ignored.
  std::string content = append_log_entry(existing ? *existing : std::string(), entry);
  (void)atomic_write(path, content);
}

}  // namespace merivane
