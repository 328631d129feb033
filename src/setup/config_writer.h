#pragma once
// The practice form's answers: the practitioner lines of config.yaml, the
// optional credential, the setup-complete marker and the server start; and
// the .env file behind the credentials.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/services.h"
#include "platform/shell.h"
#include "base/commands.h"
#include "util/result.h"

namespace merivane {

struct PractitionerDetails {
  std::string name;
  std::string business;
  std::string email;
};

struct PracticeForm {
  PractitionerDetails practitioner;
  std::string api_key;  // blank: no credential typed
  std::optional<bool> install_transcription;
  std::optional<bool> enable_profile_learning;
};

// The value in YAML double quotes: backslash and double quote escaped, and
// line breaks and other control characters written as YAML escapes, so the
// value reads back as typed and always stays on its own line.
std::string yaml_double_quoted(std::string_view value);

// Rewrites the name:, business_name: and email: lines of the top-level
// practitioner: section (which a blank or top-level line ends); every other
// line is kept. The number of lines never changes.
std::string config_with_practitioner(std::string_view config_text, const PractitionerDetails& details);

// `save_config`: writes the form's answers into the data directory of
// `paths`, then starts the server through `server`. The first failure ends
// it; what was written before stays. Main thread.
[[nodiscard]] Status save_config(const AppPaths& paths, ServerControl& server, const PracticeForm& form);

// `transcription_available`: {"supported": false, "ready": <transcription_ready exists>}.
Json transcription_available(const std::filesystem::path& data_dir);

// Reads .env in data_dir (a missing one counts as empty), stores the token,
// writes it back (mode 0600). Errors: the refusal of accept_token, "Could not
// read .env: " or "Could not write .env: " + the system's text.
[[nodiscard]] Status write_env_token(const std::filesystem::path& data_dir, std::string_view token);

// First-run seeding: when the build carries a token and .env holds no
// credential yet, stores the baked token. A failure is reported on standard
// error (never with the token) and otherwise ignored. Setup thread.
void seed_baked_token(const std::filesystem::path& data_dir);

// `ai_already_configured`: a baked token, or a credential in .env.
bool ai_already_configured(const std::filesystem::path& data_dir);

// The practice form's commands and the access-token command: they write
// into the data directory of `paths`, (re)start the server through `server`,
// tell the user through `notifier`, and clear `flags.setup_window_wanted`
// once the setup window's request is done.
void register_config_commands(Commands& commands, const AppPaths& paths, ServerControl& server, Notifier& notifier,
                              AppFlags& flags);

}  // namespace merivane
