// Placeholder until Claude Code registration lands.
#include "shell/commands.h"

namespace merivane {
void register_claude_config_commands(Commands&) {}
}  // namespace merivane
