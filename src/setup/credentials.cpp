// Placeholder until the credential functions land.
#include "setup/credentials.h"

namespace merivane {
std::string clean_token(std::string_view pasted) { return std::string(pasted); }
// The view points at a string literal, so it stays valid for the whole run.
std::string_view token_env_key(std::string_view) { return "MERIVANE_TOKEN"; }
std::string env_with_token(std::string_view env_text, std::string_view) { return std::string(env_text); }
bool env_has_token(std::string_view) { return false; }
// Returns an owned copy, so the result outlives the buffer behind config_text, and comparing it
// with the input finds them equal.
std::string config_with_provider(std::string_view config_text, std::string_view) { return std::string(config_text); }
Status write_env_token(const std::filesystem::path&, std::string_view) { return {}; }
std::string baked_token() { return {}; }
}  // namespace merivane
