#pragma once
// Copies of the practice data inside the data directory, so that an update,
// a restore or a going back never leaves the practice's data as its only
// copy.
//
// A snapshot is a folder `snapshots/<UTC yyyymmddTHHMMSSZ>-<label>/` in the
// data directory (0700) holding what is_practice_data() keeps. It is written
// under a temporary name, flushed and renamed when complete, so a folder
// with a snapshot's name is always whole.
//
// Putting a snapshot back first moves the current data aside into a
// snapshot of its own ("set-aside-<version>"), never deleting anything. The
// steps are journaled in the data directory; finish_interrupted(), called at
// start before anything reads the data, completes or undoes a put-back that
// a kill or a power cut interrupted.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace merivane::backup {

namespace fs = std::filesystem;

// The folder in the data directory that holds the snapshots.
inline constexpr std::string_view kSnapshotsDir = "snapshots";
// Label prefixes the application uses.
inline constexpr std::string_view kBeforeUpdatePrefix = "before-";
inline constexpr std::string_view kDailyLabel = "daily";
inline constexpr std::string_view kSetAsidePrefix = "set-aside-";
// How many of each kind are kept.
inline constexpr size_t kKeepBeforeUpdate = 3;
inline constexpr size_t kKeepDaily = 7;

// True when `relative` (a path relative to the data directory, any depth)
// is practice data: everything except the Python environment (venv,
// venv.new, ...), caches, __pycache__, WebKit's folders, logs (*.log,
// *.log.1, ...), snapshots/ itself and the journal. No I/O.
bool is_practice_data(const fs::path& relative);

// Copies the practice data into snapshots/<UTC time>-<label>/ (0700),
// written to a temporary name, flushed and renamed when complete. `label`
// is made of letters, digits, '.', '-' and '_' ("before-1.1", "daily",
// "set-aside-1.1"); anything else is refused. Returns the snapshot folder.
// A link that leads out of the practice data is left out, and named in
// `left_out` when given.
struct LeftOut;
[[nodiscard]] Result<fs::path> take_snapshot(const fs::path& data_dir, std::string_view label,
                                             LeftOut* left_out = nullptr);

// Removes all but the `keep` newest complete snapshots whose label starts
// with `label_prefix` ("before-", "daily"). Others are left alone.
void prune_snapshots(const fs::path& data_dir, std::string_view label_prefix, size_t keep);

// The newest complete snapshot whose label starts with `label_prefix`.
[[nodiscard]] std::optional<fs::path> newest_snapshot(const fs::path& data_dir, std::string_view label_prefix);

// One complete snapshot: its folder, its time (as in its name) and label.
struct SnapshotInfo {
  fs::path dir;
  std::string stamp;  // "20250102T030405Z"
  std::string label;
};
// Every complete snapshot, oldest first.
[[nodiscard]] std::vector<SnapshotInfo> list_snapshots(const fs::path& data_dir);

// Moves the current practice data (not the environment) into
// snapshots/<time>-set-aside-<current_version>/ - nothing is deleted - then
// puts a copy of `source` (a snapshot folder, or any folder holding practice
// data) in its place. Journaled: a kill at any step leaves the old or the
// new state once finish_interrupted() has run. Returns the set-aside folder.
// `source` is left as it was.
[[nodiscard]] Result<fs::path> set_aside_and_put_back(const fs::path& data_dir, const fs::path& source,
                                                      std::string_view current_version);

// Completes or undoes what an interrupted snapshot or put-back left: removes
// half-written snapshot folders, and finishes a journaled put-back. Called
// at start before anything reads the data. Never fails; what it does is
// logged.
void finish_interrupted(const fs::path& data_dir);

// An empty private folder in snapshots/ to unpack a backup into before it
// is put back; finish_interrupted() removes one a kill left behind.
[[nodiscard]] Result<fs::path> make_work_folder(const fs::path& data_dir, std::string_view purpose);
// Removes such a folder, or a snapshot, so that a kill halfway never leaves
// half a folder under a snapshot's name.
void remove_work_folder(const fs::path& dir);

// A file written outside the data directory that a kill must not leave
// behind for good (a backup's ".<name>.partial" in the chosen folder):
// recorded in snapshots/ before the write begins, forgotten once it ended.
// Only one at a time.
[[nodiscard]] Status note_unfinished_file(const fs::path& data_dir, const fs::path& file);
void forget_unfinished_file(const fs::path& data_dir);
// Removes the recorded file, if it is still there as a regular file (not a
// link) of this user whose name starts with '.' and ends with ".partial",
// and the record. finish_interrupted() calls it; so does a backup before
// it begins.
void remove_unfinished_file(const fs::path& data_dir);

// The label of the snapshot a backup is written from; it exists only while
// a backup is written, and finish_interrupted() removes one a kill left.
inline constexpr std::string_view kForBackupLabel = "for-backup";

// The bytes of practice data in `data_dir` (regular files' sizes).
[[nodiscard]] uint64_t practice_data_size(const fs::path& data_dir);

// True when the data directory's file system has room for one more
// snapshot of the current data, with a margin (statvfs) so that taking it
// never fills the disk.
[[nodiscard]] bool room_for_snapshot(const fs::path& data_dir);

// The room check on its own: `needed` bytes fit into `available` with the
// margin kept free. No I/O.
[[nodiscard]] bool fits_with_margin(uint64_t needed, uint64_t available, uint64_t total);
// The margin itself: what stays free on a disk of `total` bytes. No I/O.
[[nodiscard]] uint64_t free_space_margin(uint64_t total);

// The room on the file system of `dir` (statvfs); nothing when unknown.
struct DiskRoom {
  uint64_t available = 0;
  uint64_t total = 0;
};
[[nodiscard]] std::optional<DiskRoom> disk_room(const fs::path& dir);

}  // namespace merivane::backup
