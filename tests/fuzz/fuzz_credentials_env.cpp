// clean_token, accept_token and env_with_token on arbitrary .env text and an
// arbitrary paste (input: env text, a NUL byte, the paste).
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

namespace {

std::string_view credential_key_of(std::string_view line) {
  for (std::string_view key : kCredentialKeys)
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') return key;
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t cut = input.find('\0');
  std::string_view env = cut == std::string_view::npos ? std::string_view() : input.substr(0, cut);
  std::string_view pasted = cut == std::string_view::npos ? input : input.substr(cut + 1);

  // The token is always a slice of the paste, with no white space at its ends.
  std::string token = clean_token(pasted);
  check(pasted.find(token) != std::string_view::npos);
  check(trim_unicode_space(token) == token);

  std::string out = env_with_token(env, pasted);
  auto accepted = accept_token(pasted);
  if (!accepted) {
    check(out == env);  // a refused token never changes the file
    return 0;
  }
  check(*accepted == token && !token.empty());

  std::string_view own = token_env_key(token);
  std::string own_line = std::string(own) + "=" + token;
  auto before = split_lines(env);
  auto after = raw_lines(out);

  // Every old line is still there in its place, and the only line that can
  // appear is the token's own, at the end.
  check(after.size() == before.size() || after.size() == before.size() + 1);
  bool own_seen = after.size() == before.size() + 1;
  if (own_seen) check(after.back() == own_line);
  for (size_t i = 0; i < before.size(); ++i) {
    std::string_view key = credential_key_of(before[i]);
    if (key.empty()) {
      check(after[i] == before[i]);  // lines not of the three keys survive byte for byte
    } else if (key == own) {
      check(after[i] == own_line);
      own_seen = true;
    } else {
      check(after[i] == std::string(key) + "=");
    }
  }
  check(own_seen);

  // At most one credential key holds a value, and it holds the token.
  for (std::string_view line : after) {
    std::string_view key = credential_key_of(line);
    if (key.empty()) continue;
    std::string_view value = line.substr(key.size() + 1);
    check(key == own ? value == token : value.empty());
  }
  check(env_has_token(out));
  return 0;
}
