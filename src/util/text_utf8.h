#pragma once
// Text helpers for bytes that come from outside programs and files: decoding
// that never fails, and trimming by the Unicode white-space property.
#include <string>
#include <string_view>

namespace merivane {

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with
// U+FFFD, so every byte string becomes valid text.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
[[nodiscard]] bool utf8_valid(std::string_view bytes);

// Removes Unicode white space (the White_Space property) from both ends of
// valid UTF-8 text.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);
// The same at the start only.
[[nodiscard]] std::string_view trim_unicode_space_start(std::string_view text);

// ASCII letters made lower case, every other byte as it is: for scheme and
// host names, which compare without regard to case.
std::string lower_ascii(std::string_view s);

// The value of a hexadecimal digit of either case, or -1 for any other byte:
// for the "%HH" escapes of addresses.
[[nodiscard]] int hex_digit_value(char c);

}  // namespace merivane
