#pragma once
// Access tokens and API keys: cleaning what the user pasted, filing it under
// the right .env key, and pointing the ai: block of config.yaml at the
// provider that goes with it. Text rules only, no I/O: the files are read and
// written by setup/config_writer and the commands.
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/text_lines.h"

namespace merivane {

// Refusals shared by every path that stores a token.
inline constexpr const char* kTokenEmptyText = "Access token cannot be empty";
inline constexpr const char* kTokenNotSingleLineText = "Access token must be a single line";

// The three credential keys of .env, in the order in which they are scanned.
inline constexpr std::string_view kMerivaneTokenKey = "MERIVANE_TOKEN";
inline constexpr std::string_view kAnthropicKeyKey = "ANTHROPIC_API_KEY";
inline constexpr std::string_view kOpenaiKeyKey = "OPENAI_API_KEY";
inline constexpr std::string_view kCredentialKeys[] = {kMerivaneTokenKey, kAnthropicKeyKey, kOpenaiKeyKey};

// --- tokens ---

// The cleaned token: trimmed, a pasted "KEY=" prefix (any letter case) and
// surrounding quotes removed.
std::string clean_token(std::string_view pasted);

// The cleaned token, or the refusal: kTokenEmptyText when it cleans to
// nothing, kTokenNotSingleLineText when it holds a line break or another
// control character (it would otherwise add lines to .env).
[[nodiscard]] Result<std::string> accept_token(std::string_view pasted);

// "MERIVANE_TOKEN", "ANTHROPIC_API_KEY" or "OPENAI_API_KEY" for a cleaned token.
std::string_view token_env_key(std::string_view token);

// The new .env text with the token stored under its key and the other two
// credential keys blanked. A token that accept_token refuses leaves the text
// exactly as it was.
std::string env_with_token(std::string_view env_text, std::string_view token);

// True when one of the three credential keys has a non-blank value.
bool env_has_token(std::string_view env_text);

// The new config.yaml text with the ai: block's provider and model set for
// the token's kind (unchanged when the provider already matches).
std::string config_with_provider(std::string_view config_text, std::string_view token);

// The build's baked token, trimmed (empty in the shipped build).
std::string baked_token();

}  // namespace merivane
