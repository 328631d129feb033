// Placeholder until the practice form and credential commands land.
#include "shell/commands.h"

namespace merivane {
void register_config_commands(Commands&) {}
}  // namespace merivane
