// The practice form's commands and the access-token command.
#include "setup/config_writer.h"
#include "setup/credentials.h"
#include "shell/app.h"
#include "shell/commands.h"

namespace merivane {

namespace {

std::filesystem::path data_dir_of(App& app) {
  auto state = app.state();
  return state ? state->data_dir : std::filesystem::path();
}

}  // namespace

void register_config_commands(Commands& commands) {
  commands.add("save_config",
               {{"name", ArgType::Text},
                {"business", ArgType::Text},
                {"email", ArgType::Text},
                {"apiKey", ArgType::Text},
                {"installTranscription", ArgType::OptFlag},
                {"enableProfileLearning", ArgType::OptFlag}},
               [](App& app, const CommandArgs& args) -> Result<Json> {
                 PracticeForm form;
                 form.practitioner = {args.text("name"), args.text("business"), args.text("email")};
                 form.api_key = args.text("apiKey");
                 form.install_transcription = args.flag("installTranscription");
                 form.enable_profile_learning = args.flag("enableProfileLearning");
                 // Saving the form is what the setup window was for: the
                 // dashboards take over from it.
                 app.want_setup_window(false);
                 if (auto st = save_config(app, form); !st) return fail(st.error());
                 return Json(nullptr);
               });

  commands.add("ai_already_configured", {}, [](App& app, const CommandArgs&) -> Result<Json> {
    return Json(ai_already_configured(data_dir_of(app)));
  });

  commands.add("transcription_available", {}, [](App& app, const CommandArgs&) -> Result<Json> {
    return transcription_available(data_dir_of(app));
  });

  commands.add("save_api_key", {{"apiKey", ArgType::Text}}, [](App& app, const CommandArgs& args) -> Result<Json> {
    // Once the code is stored the request is done; the server restart that
    // follows may hide the window when the dashboards are back.
    if (auto st = save_api_key(app, args.text("apiKey")); !st) return fail(st.error());
    app.want_setup_window(false);
    return Json(nullptr);
  });
}

}  // namespace merivane
