#pragma once
// The practice data as archives see it: what goes into a backup and how,
// while the practice server may still run and hold its databases open.
//
// What counts as practice data is is_practice_data() (snapshots.h). Every
// SQLite database among it is copied with SQLite's online backup API, so the
// copy is one consistent state of the database whatever the server writes
// meanwhile (its -wal, -shm and -journal files are then not needed and stay
// out); every other file goes as it is. A link that leads out of the
// practice data (absolute, climbing, or into the Python environment) is
// left out and named, never making a backup impossible: a restore would
// refuse it.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/tar_archive.h"

namespace merivane::backup {

namespace fs = std::filesystem;

// What was left out of a copy, by relative path, with why.
struct LeftOut {
  std::vector<std::string> items;  // "uploads/scans (a link that leads out of the practice data)"
  // "1 item was left out: …" / "2 items were left out: …, …"; "" when none.
  std::string sentence() const;
};

// True when a link at `relative` (in the data directory) with `target`
// stays inside the practice data: it only descends from where it stands,
// and what it names is practice data (not the environment, not WebKit's
// folders, not the snapshots). The rule a restore applies. No I/O.
bool link_stays_in_practice_data(const fs::path& relative, std::string_view target);

// True when `file` starts as an SQLite 3 database does. Reads 16 bytes.
bool is_sqlite_database(const fs::path& file);

// Copies the SQLite database `from` to `to` (a new file, 0600) with the
// online backup API, a few pages at a time so that the server's writes
// wait at most a moment; whatever the server commits meanwhile, the copy is
// one consistent state. `to` is a work copy: it is not flushed to disk.
[[nodiscard]] Status copy_database(const fs::path& from, const fs::path& to);

// The first line `PRAGMA integrity_check` gives for the database at `path`
// ("ok" when it is whole); a failure when it cannot be opened or checked.
[[nodiscard]] Result<std::string> database_integrity(const fs::path& path);

// How databases go into an archive: as their files are (the data is not in
// use: a snapshot, a stopped server), or through copy_database() while a
// server may be writing them.
enum class Databases { AsFiles, OnlineCopy };

// Adds the practice data under `data_dir` to `out`, names relative, sorted;
// with OnlineCopy, databases through copy_database() into `staging` (a
// private folder on the data's file system, emptied again as each goes into
// the archive) and without their -wal, -shm and -journal files; other files
// as they are. `after_file` runs after each file (a kill point, a stop
// check). What was left out is added to `left_out`. With `checked`, every
// online copy is checked with database_integrity() while it goes in (a
// damaged one fails the whole), and `checked` is told its relative name
// before its first byte goes to `out`: the bytes in the archive are those
// checked, and the verdict is had before this returns.
[[nodiscard]] Status add_practice_data(tar::Writer& out, const fs::path& data_dir, Databases databases,
                                       const fs::path& staging, LeftOut& left_out,
                                       const std::function<void()>& after_file = {},
                                       const std::function<void(const std::string&)>& checked = {});

}  // namespace merivane::backup
