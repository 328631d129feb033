#pragma once
// Automatic backups' files: the practice data as a tar archive, compressed
// with zstd and encrypted to the practice's age recipient, so that `age -d`
// and `zstd -dc | tar -x` open one without Merivane.
//
// The archive starts with kBackupInfoFile (what made it, when, in which
// format) and ends with kBackupManifestFile (every file's size and BLAKE2b
// hash). Every SQLite database is copied with SQLite's online backup, so a
// running server keeps working; its -wal and -shm files are left out, as the
// copy holds what they held.
//
// A backup is written under a hidden temporary name in the chosen folder
// and read back whole from that file as it grows, with the file key the
// writer holds (every database checked whole on its way in, every member's
// size and hash compared); flushed, and only once the reading is done and
// found it whole renamed to its final name: a file under a final name is
// always a whole backup that has been proven readable.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "util/age.h"
#include "util/result.h"

namespace merivane::backup {

namespace fs = std::filesystem;

inline constexpr std::string_view kBackupManifestFile = ".merivane-manifest.json";
// The layout written here; a backup with a higher number comes from a newer
// Merivane and is refused rather than half understood.
inline constexpr int kEncryptedBackupFormat = 1;

struct EncryptedBackupFacts {
  fs::path file;
  uint64_t entries = 0;   // members, the info file and the manifest included
  uint64_t bytes = 0;     // the regular files' sizes
  int databases = 0;      // SQLite databases, each checked whole
  std::string made_at;    // "2027-01-03 14:05:00Z"
  std::string version;    // the Merivane that made it
  std::string left_out;   // written: what was left out ("1 item was left out: …"), or empty
};

// Writes one backup of the practice data in `data_dir` into `folder` as
// backup_file_name(practice_name, local `now`), mode 0600, then proves it
// as above. An existing file is never replaced. Uses a private work folder
// in the data directory for the databases' copies. Any thread; the caller
// holds the practice data (one backup or restore at a time).
[[nodiscard]] Result<EncryptedBackupFacts> write_encrypted_backup(const fs::path& data_dir, const fs::path& folder,
                                                                  const age::Recipient& recipient,
                                                                  std::string_view practice_name,
                                                                  std::string_view version, std::time_t now);

// Reads a backup whole with the recovery key's identities: decrypts,
// decompresses, checks every member by the archive rules, every file's size
// and hash against the manifest, and every database with
// `PRAGMA integrity_check` (on a copy in a work folder of `data_dir`).
// With `unpack_to` (an existing empty folder) the members are written there
// too. Writes nothing else.
[[nodiscard]] Result<EncryptedBackupFacts> check_encrypted_backup(const fs::path& file,
                                                                  std::span<const age::Identity> identities,
                                                                  const fs::path& data_dir,
                                                                  const fs::path* unpack_to = nullptr);

}  // namespace merivane::backup
