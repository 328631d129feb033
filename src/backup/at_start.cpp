/*
 * Decides which copy of the practice data a start owes and takes it. A start owes at most one: a
 * copy before a version's first run, or else the day's copy. take_start_snapshots() works out
 * again for itself what is due, then records the running version, which the next start's decision
 * compares with. A copy that cannot be made is logged and told, and the start goes on.
 */
#include "backup/at_start.h"

#include "base/practice_data.h"
#include "base/snapshots.h"
#include "util/fs.h"
#include "util/log.h"

namespace merivane::backup {

namespace {

std::string utc_day(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

bool setup_done(const fs::path& data_dir) { return file_exists(data_dir / "setup_complete"); }

std::string recorded_version(const fs::path& data_dir) {
  std::string text = read_file_or_empty(data_dir / kLastRunVersionFile).value_or(std::string());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

StartSnapshots start_snapshots_due(const fs::path& data_dir, std::string_view version, std::time_t now) {
  StartSnapshots due;
  if (!setup_done(data_dir)) return due;
  // A record that is missing or cannot be read counts as empty, which differs from any named
  // version.
  due.before_update = recorded_version(data_dir) != version;
  std::string today = utc_day(now);
  bool taken_today = false;
  // Stamps are matched by their UTC day: on 2025-01-02 a stamp that begins 20250102 under either
  // label means the day has its copy. Snapshots with other labels do not count.
  for (const auto& s : list_snapshots(data_dir))
    if ((s.label == kDailyLabel || s.label.starts_with(kBeforeUpdatePrefix)) && s.stamp.starts_with(today))
      taken_today = true;
  // The copy before an update is as good as a daily one.
  due.daily = !taken_today && !due.before_update;
  return due;
}

std::vector<std::string> take_start_snapshots(const fs::path& data_dir, std::string_view version, std::time_t now) {
  std::vector<std::string> tell;
  StartSnapshots due = start_snapshots_due(data_dir, version, now);
  auto take = [&](std::string label, std::string_view prefix, size_t keep, std::string_view what) {
    if (!room_for_snapshot(data_dir)) {
      std::string text = "There is not enough free disk space for " + std::string(what) +
                         " of the practice data, so none was made. Merivane starts as usual; free some disk space "
                         "so that the next copy can be made.";
      log_line(data_dir, text);
      tell.push_back(std::move(text));
      return;
    }
    LeftOut left_out;
    auto made = take_snapshot(data_dir, label, &left_out);
    if (!made) {
      std::string text = "Merivane could not make " + std::string(what) + " of the practice data: " +
                         made.error().text + " Merivane starts as usual.";
      log_line(data_dir, text);
      tell.push_back(std::move(text));
      return;
    }
    log_line(data_dir, "took the snapshot " + made->filename().string());
    if (!left_out.items.empty()) {
      std::string text = "A copy of the practice data was made at this start. " + left_out.sentence();
      log_line(data_dir, text);
      tell.push_back(std::move(text));
    }
    // Reached only after a new copy was made, so a failed attempt never costs an older one.
    prune_snapshots(data_dir, prefix, keep);
  };
  if (due.before_update)
    take(std::string(kBeforeUpdatePrefix) + std::string(version), kBeforeUpdatePrefix, kKeepBeforeUpdate,
         "a copy before this version's first start");
  if (due.daily) take(std::string(kDailyLabel), kDailyLabel, kKeepDaily, "today's copy");
  // Comes after the copy: a start killed while copying leaves the old version on record, and the
  // copy is due again. The version is also recorded when the copy failed, so that one is not tried
  // again at the next start.
  if (recorded_version(data_dir) != version) {
    if (auto st = atomic_write(data_dir / kLastRunVersionFile, std::string(version) + "\n"); !st)
      log_line(data_dir, "could not record the version that runs: " + st.error().text);
  }
  return tell;
}

}  // namespace merivane::backup
