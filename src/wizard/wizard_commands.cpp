// Placeholder until the Claude Code wizard commands land.
#include "shell/commands.h"

namespace merivane {
void register_wizard_commands(Commands&) {}
}  // namespace merivane
