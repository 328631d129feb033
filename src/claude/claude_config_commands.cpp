// Registration with Claude Code: the practice database server entry and the
// bundled skills. Both run on the main thread and hold it until done.
#include "claude/claude_config.h"
#include "claude/claude_commands.h"

namespace merivane {

void register_claude_config_commands(Commands& commands) {
  commands.add("register_practice_db_mcp", {{"workingDir", ArgType::Text}, {"pythonPath", ArgType::Text}},
               [](const CommandArgs& args) -> Result<Json> {
                 auto done = register_practice_db(args.text("workingDir"), args.text("pythonPath"));
                 if (!done) return fail(done.error());
                 return Json(nullptr);
               });
  commands.add("install_bundled_skills", {{"resourcesDir", ArgType::Text}},
               [](const CommandArgs& args) -> Result<Json> {
                 auto count = install_skills(args.text("resourcesDir"));
                 if (!count) return fail(count.error());
                 return Json(*count);
               });
}

}  // namespace merivane
