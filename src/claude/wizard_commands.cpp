// The wizard's native commands: the three checks, the test prompt and the
// saved progress. The two that run `claude` wait for it on a thread of their
// own and answer the page when it ends; the main thread never waits for them.
#include "claude/claude_tool.h"
#include "claude/wizard_state.h"
#include "claude/claude_commands.h"

namespace merivane {

void register_wizard_commands(Commands& commands, const Timings& timings) {
  commands.add_waiting("check_claude_installed", {},
                       [&timings](const CommandArgs&, std::stop_token stop) -> Result<Json> {
                         return check_claude_installed(timings.claude_version_limit, stop);
                       });
  commands.add("check_claude_auth", {}, [](const CommandArgs&) -> Result<Json> {
    return check_claude_auth();
  });
  commands.add("get_install_url", {}, [](const CommandArgs&) -> Result<Json> {
    return Json(kClaudeInstallUrl);
  });
  commands.add("wizard_save_state",
               {{"dataDir", ArgType::Text}, {"currentStep", ArgType::Text}, {"dataJson", ArgType::Text}},
               [](const CommandArgs& args) -> Result<Json> {
                 auto saved = save_wizard_state(args.text("dataDir"), args.text("currentStep"), args.text("dataJson"));
                 if (!saved) return fail(saved.error());
                 return Json(nullptr);
               });
  commands.add("wizard_load_state", {{"dataDir", ArgType::Text}}, [](const CommandArgs& args) -> Result<Json> {
    return load_wizard_state(args.text("dataDir"));
  });
  commands.add_waiting("run_validation_query", {{"prompt", ArgType::Text}},
                       [&timings](const CommandArgs& args, std::stop_token stop) -> Result<Json> {
                         return run_validation_query(args.text("prompt"), timings.claude_validation_limit, stop);
                       });
}

}  // namespace merivane
