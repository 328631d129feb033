#include "backup/snapshots.h"

namespace merivane::backup {

bool is_practice_data(const fs::path&) { return true; }
Result<fs::path> take_snapshot(const fs::path&, std::string_view) { return fail("Snapshots are not built yet."); }
void prune_snapshots(const fs::path&, std::string_view, size_t) {}
std::optional<fs::path> newest_snapshot(const fs::path&, std::string_view) { return std::nullopt; }
std::vector<SnapshotInfo> list_snapshots(const fs::path&) { return {}; }
Result<fs::path> set_aside_and_put_back(const fs::path&, const fs::path&, std::string_view) {
  return fail("Putting a snapshot back is not built yet.");
}
void finish_interrupted(const fs::path&) {}
uint64_t practice_data_size(const fs::path&) { return 0; }
bool room_for_snapshot(const fs::path&) { return false; }
bool fits_with_margin(uint64_t, uint64_t, uint64_t) { return false; }

}  // namespace merivane::backup
