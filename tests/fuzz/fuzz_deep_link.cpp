// extract_deep_link_token on arbitrary URL text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "notices/deep_link.h"
#include "base/credentials.h"
#include "support/fuzz_support.h"
#include "util/text_utf8.h"

using namespace merivane;
using namespace merivane::fuzz;

// Checks an extracted token against the raw URL: it must be the non-blank end of the trimmed text,
// and the bytes between the scheme and the token must reduce to nothing once the accepted pieces
// are removed. Input that yields no token passes unchecked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  auto token = extract_deep_link_token(url);
  if (!token) return 0;
  std::string_view trimmed = trim_unicode_space(url);
  constexpr std::string_view prefix = "merivane://";
  check(trimmed.starts_with(prefix));
  check(!token->empty() && trim_unicode_space(*token) == *token);
  // Nothing after the token is cut off...
  check(trimmed.ends_with(*token) && trimmed.size() - token->size() >= prefix.size());
  // ...and what precedes it is only the accepted lead-in.
  std::string_view lead = trimmed.substr(prefix.size(), trimmed.size() - token->size() - prefix.size());
  while (lead.starts_with('/')) lead.remove_prefix(1);
  if (lead.starts_with("token")) lead.remove_prefix(5);
  while (lead.starts_with('/') || lead.starts_with('?')) lead.remove_prefix(1);
  if (lead.starts_with("value=")) lead.remove_prefix(6);
  check(trim_unicode_space(lead).empty());
  return 0;
}
