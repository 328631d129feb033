// Placeholder until the updater lands.
#include "update/flow.h"

namespace merivane {
void run_update_check(App&, std::filesystem::path) {}
}  // namespace merivane
