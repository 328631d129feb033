/*
 * Walks UTF-8 by hand, one sequence at a time, to repair, check or trim text. sequence_length
 * judges the bytes at a position, and the lossy decoder, the validator and both trimmers advance
 * by what it reports. decode_at checks nothing itself, so it may only follow a nonzero length for
 * the same position. The trimmers return views into the caller's bytes, which must outlive the
 * result.
 */
#include "util/text_utf8.h"

#include <cstdint>

namespace merivane {

namespace {

// Length of the well-formed sequence starting at `i`, or 0 with `bad` set to
// the number of bytes forming the maximal invalid subpart (at least 1).
size_t sequence_length(std::string_view s, size_t i, size_t& bad) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) return 1;
  size_t need;
  // These bounds apply to the second byte alone. Narrowing them after certain lead bytes shuts out
  // overlong forms, surrogates and values above U+10FFFF: E0 80 80 already fails at its second
  // byte, since E0 raises the lower bound to A0.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    need = 2, hi = 0x9F;  // no surrogates
  } else if (b == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    size_t at = i + k;
    bool ok = at < s.size() && byte(at) >= (k == 1 ? lo : 0x80) && byte(at) <= (k == 1 ? hi : 0xBF);
    if (!ok) {
      // Counts the lead and the good bytes after it, not the byte that failed, so that one is
      // judged afresh as a possible lead. E2 82 41 gives 2 here: utf8_lossy writes one U+FFFD and
      // keeps the "A".
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

uint32_t decode_at(std::string_view s, size_t i, size_t len) {
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t bad = 0;
    size_t len = sequence_length(s, i, bad);
    if (len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

bool utf8_valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t bad = 0;
    size_t len = sequence_length(s, i, bad);
    if (!len) return false;
    i += len;
  }
  return true;
}

std::string_view trim_unicode_space_start(std::string_view s) {
  // Walk forward one code point at a time.
  size_t start = 0;
  while (start < s.size()) {
    size_t bad = 0;
    size_t len = sequence_length(s, start, bad);
    if (!len || !is_white_space(decode_at(s, start, len))) break;
    start += len;
  }
  return s.substr(start);
}

std::string_view trim_unicode_space(std::string_view s) {
  s = trim_unicode_space_start(s);
  size_t start = 0;
  // Trailing: find the first byte of the last code point and step back.
  size_t end = s.size();
  while (end > start) {
    size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    size_t bad = 0;
    size_t len = sequence_length(s, lead, bad);
    // The length must reach exactly to the end. With a stray 0x80 after a space, the step back
    // lands on the space, whose length 1 is not the distance 2, so trimming stops. An invalid
    // sequence has length 0 and stops it too, before decode_at runs.
    if (len != end - lead || !is_white_space(decode_at(s, lead, len))) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace merivane
