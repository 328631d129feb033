#pragma once
// The snapshots a start takes before the server reads the data: one before
// a version first runs ("before-<version>", the three newest kept) and one a
// day ("daily", the seven newest kept).
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merivane::backup {

namespace fs = std::filesystem;

// The file in the data directory naming the version that last ran.
inline constexpr std::string_view kLastRunVersionFile = "last_run_version";

struct StartSnapshots {
  bool before_update = false;
  bool daily = false;
  bool any() const { return before_update || daily; }
};

// What a start of `version` at `now` owes the practice. Nothing before setup
// is done (there is no practice data yet). The daily copy is owed when no
// snapshot was taken on this UTC day. Reads two small things; no writes.
[[nodiscard]] StartSnapshots start_snapshots_due(const fs::path& data_dir, std::string_view version, std::time_t now);

// Takes what is due, prunes, and records `version` as the one that last
// ran. Call before the server starts. Returns what the user must be told
// (a copy that did not fit on the disk, or failed); every such sentence is
// logged too. Never fills the disk: a copy that would is not taken.
[[nodiscard]] std::vector<std::string> take_start_snapshots(const fs::path& data_dir, std::string_view version,
                                                            std::time_t now);

}  // namespace merivane::backup
