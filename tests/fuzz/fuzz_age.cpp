// age headers, keys and key files on arbitrary input, and a whole stream
// opened with a fixed key: every refusal is a value, never a crash, and
// nothing made up by the fuzzer opens.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "support/fuzz_support.h"
#include "util/age.h"

using namespace merivane;
using namespace merivane::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const age::Identity identity = *age::parse_identity(
      "AGE-SECRET-KEY-137HYXRQS99920AP486L4FA99FC8GVN8AL5KWSERQDHN4MCESNE2SLXDU2X");

  if (auto header = age::parse_header(text)) {
    check(!header->stanzas.empty());
    check(text.substr(0, header->mac_input.size()) == header->mac_input);
    check(header->mac_input.ends_with("\n---"));
  }
  // A key that parses is its own text again, in lower case and trimmed:
  // no second spelling of the same key gets through.
  if (auto recipient = age::parse_recipient(text)) {
    std::string seen(text);
    while (!seen.empty() && std::strchr(" \t\r\n", seen.back())) seen.pop_back();
    seen.erase(0, seen.find_first_not_of(" \t\r\n"));
    for (char& c : seen) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    check(age::encode_recipient(*recipient) == seen);
  }
  if (auto id = age::parse_identity(text)) check(age::parse_identity(age::encode_identity(*id)).has_value());
  (void)age::parse_identity_file(text);

  size_t at = 0;
  age::Source source = [&](std::span<uint8_t> into) -> Result<size_t> {
    const size_t n = std::min(into.size(), size - at);
    std::memcpy(into.data(), data + at, n);
    at += n;
    return n;
  };
  // Forging a stanza for this key needs its secret: nothing opens.
  auto reader = age::Reader::open(source, std::span(&identity, 1));
  check(!reader);
  return 0;
}
