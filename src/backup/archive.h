#pragma once
// A backup of the practice data by hand: one gzip tar of a snapshot's
// contents, written where the user chooses, and read back before anything
// of it is trusted.
//
// The archive's members are the practice data's paths, relative, with one
// more small file at the top (kBackupInfoFile) naming when the backup was
// made, by which version. Restoring follows the updater's rules for
// archives: no absolute names, no "..", no links that lead out, regular
// files, folders and links only, and caps on size and count.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/practice_data.h"
#include "util/result.h"

namespace merivane::backup {

namespace fs = std::filesystem;

inline constexpr std::string_view kBackupInfoFile = ".merivane-backup";
// Larger backups are refused before anything is unpacked.
inline constexpr uint64_t kMaxBackupBytes = uint64_t(64) << 30;
inline constexpr uint64_t kMaxBackupEntries = 1'000'000;

struct BackupContents {
  uint64_t entries = 0;        // members, the info file included
  uint64_t bytes = 0;          // the regular files' sizes
  std::string made_at;         // "2025-01-02 03:04:05Z", or empty when unknown
  std::string practice_name;   // from its config.yaml, or empty
  std::string left_out;        // written: what was left out ("1 item was left out: …"), or empty
};

// The practice's name in config.yaml: the practitioner block's
// business_name, else the practitioner's name; empty when neither is set.
// No I/O.
[[nodiscard]] std::string practice_name_from_config(std::string_view yaml);

// "<practice> backup <YYYY-MM-DD>.tar.gz" with the practice name made safe
// for every file system (no '/', no control characters, no leading dot,
// shortened at a word with "…" as practice_name_for_file does);
// "Merivane backup <date>.tar.gz" without a name.
// The date is `now`'s UTC day. No I/O.
[[nodiscard]] std::string backup_file_name(std::string_view practice_name, std::time_t now);

// The user's Documents folder (XDG_DOCUMENTS_DIR in user-dirs.dirs), else
// the home folder. Reads one small file.
[[nodiscard]] fs::path documents_folder(const fs::path& home);

// Writes the practice data under `from` (a snapshot, or the data directory
// itself) as a gzip tar at `dest`: 0600, under a temporary name in the same
// folder, flushed and renamed when complete. With OnlineCopy, databases go
// through SQLite's online backup (add_practice_data, base/practice_data.h),
// copied first into `staging`, a private folder (empty: one made in the
// temporary directory); otherwise every file goes as it is. A link that
// leads out of the practice data is left out and named.
// Then reads it back whole and checks that it holds the entries and the
// sizes that were written. An existing `dest` is never replaced.
[[nodiscard]] Result<BackupContents> write_backup(const fs::path& from, const fs::path& dest,
                                                  std::string_view version, std::time_t now,
                                                  Databases databases = Databases::AsFiles,
                                                  const fs::path& staging = {});

// The temporary name write_backup() writes `dest` under, in its folder.
// No I/O.
[[nodiscard]] fs::path partial_backup_path(const fs::path& dest);

// Reads a backup whole and checks every member by the rules above, without
// writing anything. Tells what it holds.
[[nodiscard]] Result<BackupContents> inspect_backup(const fs::path& archive);

// The shell's own records in the data directory, which belong to the
// install that wrote them: never taken from a backup. No I/O.
bool is_shell_record(const fs::path& relative);

// The same two from any source of a backup's bytes (what an encryption
// layer gives as it decrypts), gzip or zstd; `shown_as` names the backup in
// messages.
[[nodiscard]] Result<BackupContents> inspect_backup(tar::Source source, const fs::path& shown_as);
[[nodiscard]] Status unpack_backup(tar::Source source, const fs::path& shown_as, const fs::path& dest);

// Unpacks a backup into `dest`, an existing empty folder, by the same rules
// checked again member by member: only practice data and none of the
// shell's records, files 0600 and folders 0700 whatever the archive says,
// no owners, links only within the practice data and outside the
// environment. Every file is flushed to disk.
[[nodiscard]] Status unpack_backup(const fs::path& archive, const fs::path& dest);

}  // namespace merivane::backup
