#pragma once
// Access tokens and API keys: cleaning what the user pasted, filing it under
// the right .env key, and pointing the ai: block of config.yaml at the
// provider that goes with it. The text functions have no I/O.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace merivane {

// The cleaned token: trimmed, a pasted "KEY=" prefix (any letter case) and
// surrounding quotes removed.
std::string clean_token(std::string_view pasted);

// "MERIVANE_TOKEN", "ANTHROPIC_API_KEY" or "OPENAI_API_KEY" for a cleaned token.
std::string_view token_env_key(std::string_view token);

// The new .env text with the token stored under its key and the other two
// credential keys blanked.
std::string env_with_token(std::string_view env_text, std::string_view token);

// True when one of the three credential keys has a non-blank value.
bool env_has_token(std::string_view env_text);

// The new config.yaml text with the ai: block's provider and model set for
// the token's kind (unchanged when the provider already matches).
std::string config_with_provider(std::string_view config_text, std::string_view token);

// Reads .env in data_dir (missing counts as empty), stores the token, writes
// it back (mode 0600). Error: "Could not write .env: " + the system's text.
[[nodiscard]] Status write_env_token(const std::filesystem::path& data_dir, std::string_view token);

// The build's baked token, trimmed (empty in the shipped build).
std::string baked_token();

}  // namespace merivane
