#include "base/credentials.h"

#include <algorithm>
#include <optional>

#include "base/build_config.h"
#include "util/text_utf8.h"

namespace merivane {

namespace {

// A line break or other control character: C0, DEL, C1, and the Unicode line
// and paragraph separators that YAML and some .env readers treat as breaks.
bool holds_control_character(std::string_view t) {
  for (size_t i = 0; i < t.size(); ++i) {
    auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < t.size()) {
      auto n = static_cast<unsigned char>(t[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
    if (c == 0xE2 && i + 2 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x80) {
      auto n = static_cast<unsigned char>(t[i + 2]);
      if (n == 0xA8 || n == 0xA9) return true;
    }
  }
  return false;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

std::string_view strip_quote_runs(std::string_view t) {
  while (!t.empty() && is_quote(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_quote(t.back())) t.remove_suffix(1);
  return t;
}

bool is_indented(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// The providers' published key prefixes, tested in this order. Anthropic's
// prefix begins with OpenAI's, so it must come first; Groq keys are filed and
// configured like OpenAI keys.
struct VendorPrefix {
  std::string_view prefix;
  std::string_view env_key;
};
constexpr VendorPrefix kVendorPrefixes[] = {
    {"sk-ant-", kAnthropicKeyKey},
    {"sk-", kOpenaiKeyKey},
    {"gsk_", kOpenaiKeyKey},
};

struct ProviderChoice {
  std::string_view provider;
  std::string_view model;
};

ProviderChoice provider_for(std::string_view env_key) {
  if (env_key == kOpenaiKeyKey) return {"openai", "gpt-5.6"};
  return {"anthropic", "claude-sonnet-4-6"};
}

constexpr std::string_view kProviderComment = "# anthropic | openai | ollama";

}  // namespace

// --- tokens ---

std::string clean_token(std::string_view pasted) {
  std::string_view t = trim_unicode_space(pasted);
  // A whole .env line pasted in any letter case: keep only its value.
  for (std::string_view prefix : {"merivane_token=", "anthropic_api_key=", "openai_api_key="}) {
    if (starts_with_ascii_ci(t, prefix)) {
      t = trim_unicode_space(t.substr(prefix.size()));
      break;
    }
  }
  t = strip_quote_runs(t);
  return std::string(trim_unicode_space(t));
}

Result<std::string> accept_token(std::string_view pasted) {
  std::string token = clean_token(pasted);
  if (token.empty()) return fail(kTokenEmptyText);
  if (holds_control_character(token)) return fail(kTokenNotSingleLineText);
  return token;
}

std::string_view token_env_key(std::string_view token) {
  for (const auto& v : kVendorPrefixes)
    if (token.starts_with(v.prefix)) return v.env_key;
  return kMerivaneTokenKey;
}

std::string env_with_token(std::string_view env_text, std::string_view token) {
  auto accepted = accept_token(token);
  // Storing an empty value would blank every credential, and a line break
  // would write extra lines: such tokens never change the file.
  if (!accepted) return std::string(env_text);
  std::string_view own_key = token_env_key(*accepted);
  std::string new_line = std::string(own_key) + "=" + *accepted;

  std::vector<std::string> out;
  bool found = false;
  for (std::string_view line : split_lines(env_text)) {
    std::string replaced(line);
    for (std::string_view key : kCredentialKeys) {
      if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
        if (key == own_key) {
          replaced = new_line;
          found = true;
        } else {
          replaced = std::string(key) + "=";
        }
        break;
      }
    }
    out.push_back(std::move(replaced));
  }
  if (!found) out.push_back(new_line);
  return join_lines(out);
}

bool env_has_token(std::string_view env_text) {
  for (std::string_view line : split_lines(env_text)) {
    for (std::string_view key : kCredentialKeys) {
      if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=' &&
          !trim_unicode_space(line.substr(key.size() + 1)).empty())
        return true;
    }
  }
  return false;
}

std::string config_with_provider(std::string_view config_text, std::string_view token) {
  ProviderChoice choice = provider_for(token_env_key(clean_token(token)));
  auto lines = split_lines(config_text);

  // The ai: block starts at a top-level "ai:" line and ends at the next blank
  // or top-level line; the last provider: inside it is the one that counts.
  std::optional<std::string_view> current;
  bool in_ai = false;
  for (std::string_view line : lines) {
    if (!is_indented(line)) {
      in_ai = trim_unicode_space_start(line).starts_with("ai:");
      continue;
    }
    if (!in_ai) continue;
    std::string_view rest = trim_unicode_space_start(line);
    if (!rest.starts_with("provider:")) continue;
    std::string_view value = rest.substr(std::string_view("provider:").size());
    value = value.substr(0, value.find('#'));
    current = strip_quote_runs(trim_unicode_space(value));
  }
  // A matching provider keeps whatever model the user chose.
  if (current && *current == choice.provider) return std::string(config_text);

  std::vector<std::string> out;
  out.reserve(lines.size());
  in_ai = false;
  for (std::string_view line : lines) {
    if (!is_indented(line)) {
      in_ai = trim_unicode_space_start(line).starts_with("ai:");
      out.emplace_back(line);
      continue;
    }
    std::string_view rest = trim_unicode_space_start(line);
    std::string_view indent = line.substr(0, line.size() - rest.size());
    if (in_ai && rest.starts_with("provider:")) {
      out.push_back(std::string(indent) + "provider: \"" + std::string(choice.provider) + "\"" +
                    std::string(10, ' ') + std::string(kProviderComment));
    } else if (in_ai && rest.starts_with("model:")) {
      out.push_back(std::string(indent) + "model: \"" + std::string(choice.model) + "\"");
    } else {
      out.emplace_back(line);
    }
  }
  return join_lines(out);
}

std::string baked_token() { return std::string(trim_unicode_space(build::kBakedToken)); }

}  // namespace merivane
