#pragma once
// The Claude Code wizard's commands and the registration with Claude Code.
#include "base/timings.h"
#include "base/commands.h"

namespace merivane {

// Detection, the test prompt and the wizard's saved progress; the two that
// run `claude` wait at most the timings' limits.
void register_wizard_commands(Commands& commands, const Timings& timings);
// The practice database server entry and the bundled skills.
void register_claude_config_commands(Commands& commands);

}  // namespace merivane
