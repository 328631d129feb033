/*
 * Parses, prints and orders semantic versions. parse_semver cuts the text into core, pre-release
 * and build parts, and the helpers check and convert each piece, quoting the full text in their
 * errors. compare_precedence relies on what parsing enforced: numeric identifiers without leading
 * zeros can be ordered by length and then as text. The comparison operators rest on it, so build
 * metadata counts for nothing there.
 */
#include "update/version.h"

#include <algorithm>

namespace merivane {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// False for empty text, which makes parse_core_number refuse "1..3".
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

Result<uint64_t> parse_core_number(std::string_view part, std::string_view text) {
  if (!all_digits(part)) return fail("Invalid version \"" + std::string(text) + "\": expected a number, found \"" +
                                     std::string(part) + "\"");
  if (part.size() > 1 && part[0] == '0')
    return fail("Invalid version \"" + std::string(text) + "\": leading zero in \"" + std::string(part) + "\"");
  uint64_t v = 0;
  for (char c : part) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161, a next digit 5
    // gives exactly UINT64_MAX and passes; a 6 is refused.
    if (v > (UINT64_MAX - d) / 10)
      return fail("Invalid version \"" + std::string(text) + "\": number too large");
    v = v * 10 + d;
  }
  return v;
}

// Splits at dots: "alpha.1" gives "alpha" and "1". An empty part, or a dot at either end, yields
// an empty identifier and fails.
Result<std::vector<std::string>> parse_identifiers(std::string_view part, bool numeric_rules,
                                                   std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = part.find('.', start);
    std::string_view id = part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return fail("Invalid version \"" + std::string(text) + "\": empty identifier");
    if (!std::all_of(id.begin(), id.end(), is_ident_char))
      return fail("Invalid version \"" + std::string(text) + "\": unexpected character in \"" + std::string(id) +
                  "\"");
    // Numeric pre-release identifiers must not carry leading zeros; build
    // metadata has no such rule.
    if (numeric_rules && all_digits(id) && id.size() > 1 && id[0] == '0')
      return fail("Invalid version \"" + std::string(text) + "\": leading zero in \"" + std::string(id) + "\"");
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Numeric identifiers have no leading zeros, so the longer one is larger and
// equal lengths compare as text; this holds for any number of digits.
std::strong_ordering compare_numeric_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

}  // namespace

// Joins the fields without checking them: 1.2.3 with pre {"rc", "1"} and build {"5"} gives
// "1.2.3-rc.1+5".
std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  for (size_t i = 0; i < build.size(); ++i) s += (i == 0 ? "+" : ".") + build[i];
  return s;
}

std::string_view strip_leading_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

Result<SemVer> parse_semver(std::string_view text) {
  if (text.empty()) return fail("Invalid version \"\": empty");
  std::string_view rest = text;
  std::string_view build_part, pre_part;
  // These flags tell "1.0.0-", an error for its empty identifier, from "1.0.0", which has no
  // pre-release part.
  bool has_build = false, has_pre = false;
  // The plus is sought first because build metadata may contain hyphens: "1.2.3+a-b" has build
  // "a-b" and no pre-release.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    build_part = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    has_build = true;
  }
  // Only the first hyphen separates; "1.0.0-rc-1" has the single identifier "rc-1".
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    pre_part = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }
  SemVer v;
  uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t dot = rest.find('.', start);
    bool last = i == 2;
    if (last != (dot == std::string_view::npos))
      return fail("Invalid version \"" + std::string(text) + "\": expected MAJOR.MINOR.PATCH");
    std::string_view part = rest.substr(start, last ? std::string_view::npos : dot - start);
    auto n = parse_core_number(part, text);
    if (!n) return fail(n.error());
    *fields[i] = *n;
    // On the last pass dot is npos and this wraps to 0, which is not used again.
    start = dot + 1;
  }
  if (has_pre) {
    auto ids = parse_identifiers(pre_part, true, text);
    if (!ids) return fail(ids.error());
    v.pre = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_identifiers(build_part, false, text);
    if (!ids) return fail(ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

// The first difference decides, for example 1.0.0-alpha < 1.0.0-alpha.2 < 1.0.0-alpha.10 <
// 1.0.0-beta < 1.0.0.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above every pre-release of the same core version.
  if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
  if (a.pre.empty()) return std::strong_ordering::greater;
  if (b.pre.empty()) return std::strong_ordering::less;
  size_t n = std::min(a.pre.size(), b.pre.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    std::strong_ordering c = std::strong_ordering::equal;
    // Compared as digit strings, since an identifier may exceed uint64_t: "10" beats "2" by
    // length.
    if (xn && yn) {
      c = compare_numeric_text(x, y);
    } else if (xn != yn) {
      c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      // Case matters: "RC" sorts before "beta" because capitals come first in ASCII.
      c = x.compare(y) <=> 0;
    }
    if (c != 0) return c;
  }
  return a.pre.size() <=> b.pre.size();
}

}  // namespace merivane
