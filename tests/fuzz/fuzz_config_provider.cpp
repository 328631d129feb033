// config_with_provider on arbitrary config.yaml text and token (input: the
// text, a NUL byte, the token).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/credentials.h"
#include "support/fuzz_support.h"
#include "util/text_utf8.h"

using namespace merivane;
using namespace merivane::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first NUL byte separates the two inputs, and later ones belong to the token. Without one
  // the whole input is config and the token is empty.
  size_t cut = input.find('\0');
  std::string_view config = cut == std::string_view::npos ? input : input.substr(0, cut);
  std::string_view token = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  std::string out = config_with_provider(config, token);
  if (out == config) return 0;

  // The cleaned token alone picks the provider: either the OpenAI key or, for anything else,
  // anthropic. The name ollama occurs only in the trailing comment of the written line.
  bool openai = token_env_key(clean_token(token)) == kOpenaiKeyKey;
  std::string provider = std::string("provider: \"") + (openai ? "openai" : "anthropic") +
                         "\"          # anthropic | openai | ollama";
  std::string model = std::string("model: \"") + (openai ? "gpt-5.6" : "claude-sonnet-4-6") + "\"";

  auto before = split_lines(config);
  auto after = raw_lines(out);
  // The rewrite never adds or removes a line.
  check(after.size() == before.size());
  // One index serves both lists, which relies on the size check above.
  for (size_t i = 0; i < before.size(); ++i) {
    if (after[i] == before[i]) continue;
    // Only indented provider: and model: lines change, keeping their indentation.
    std::string_view line = before[i];
    check(!line.empty() && (line[0] == ' ' || line[0] == '\t'));
    std::string_view rest = trim_unicode_space_start(line);
    // rest is the tail of line, so the difference in length is the indentation: "  model: x" has
    // 10 bytes, rest has 8, and 2 are kept.
    std::string indent(line.substr(0, line.size() - rest.size()));
    if (rest.starts_with("provider:"))
      check(after[i] == indent + provider);
    else
      check(rest.starts_with("model:") && after[i] == indent + model);
  }
  return 0;
}
