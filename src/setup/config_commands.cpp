// The practice form's commands and the access-token command.
#include "setup/config_writer.h"
#include "base/credentials.h"
#include "base/commands.h"
#include "util/fs.h"
#include "util/text_utf8.h"

namespace merivane {

namespace {

// `save_api_key`: stores the token, points config.yaml at its provider,
// restarts the dashboard server and tells the user. Main thread.
Status save_api_key(const AppPaths& paths, ServerControl& server, Notifier& notifier,
                    std::string_view api_key) {
  std::string_view trimmed = trim_unicode_space(api_key);
  if (trimmed.empty()) return fail(kTokenEmptyText);
  if (auto accepted = accept_token(trimmed); !accepted) return fail(accepted.error());

  if (auto st = write_env_token(paths.data_dir, trimmed); !st) return st;

  std::filesystem::path config_path = paths.data_dir / "config.yaml";
  // An unreadable config.yaml only means the provider stays as it is; the
  // credential is stored and the server must still pick it up.
  if (auto config = read_file(config_path)) {
    std::string updated = config_with_provider(*config, trimmed);
    if (updated != *config) {
      if (auto st = atomic_write(config_path, updated); !st)
        return fail("Could not write config.yaml: ", st.error());
    }
  }

  // The back end reads .env only when it starts.
  server.restart_server();
  notifier.show("Your access token is saved. AI features are on.", "Merivane");
  return {};
}

}  // namespace

void register_config_commands(Commands& commands, const AppPaths& paths, ServerControl& server, Notifier& notifier,
                              AppFlags& flags) {
  commands.add("save_config",
               {{"name", ArgType::Text},
                {"business", ArgType::Text},
                {"email", ArgType::Text},
                {"apiKey", ArgType::Text},
                {"installTranscription", ArgType::OptFlag},
                {"enableProfileLearning", ArgType::OptFlag}},
               [&paths, &server, &flags](const CommandArgs& args) -> Result<Json> {
                 PracticeForm form;
                 form.practitioner = {args.text("name"), args.text("business"), args.text("email")};
                 form.api_key = args.text("apiKey");
                 form.install_transcription = args.flag("installTranscription");
                 form.enable_profile_learning = args.flag("enableProfileLearning");
                 // Saving the form is what the setup window was for: the
                 // dashboards take over from it.
                 flags.setup_window_wanted = false;
                 if (auto st = save_config(paths, server, form); !st) return fail(st.error());
                 return Json(nullptr);
               });

  commands.add("ai_already_configured", {}, [&paths](const CommandArgs&) -> Result<Json> {
    return Json(ai_already_configured(paths.data_dir));
  });

  commands.add("transcription_available", {}, [&paths](const CommandArgs&) -> Result<Json> {
    return transcription_available(paths.data_dir);
  });

  commands.add("save_api_key", {{"apiKey", ArgType::Text}},
               [&paths, &server, &notifier, &flags](const CommandArgs& args) -> Result<Json> {
    // Once the code is stored the request is done; the server restart that
    // follows may hide the window when the dashboards are back.
    if (auto st = save_api_key(paths, server, notifier, args.text("apiKey")); !st) return fail(st.error());
    flags.setup_window_wanted = false;
    return Json(nullptr);
  });
}

}  // namespace merivane
