/*
 * Fills an update address template in one left-to-right pass, and separately checks that an
 * address is https with a host and holds no spaces or control characters. Both rest on one
 * case-insensitive match at a position, used for encoded braces in the first and for the scheme in
 * the second. Neither calls the other.
 */
#include "update/endpoint.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace merivane {

namespace {

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The unsigned loop variable keeps both indexes within 0 to 15, for bytes above 0x7F too;
      // '+' (0x2B) becomes "%2B".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool iequals_at(std::string_view s, size_t pos, std::string_view what) {
  if (pos + what.size() > s.size()) return false;
  for (size_t i = 0; i < what.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[pos + i])) != std::tolower(static_cast<unsigned char>(what[i])))
      return false;
  return true;
}

// The length of an opening (or closing) double brace at pos: 2 for "{{",
// 6 for "%7B%7B"; 0 when there is none.
size_t brace_at(std::string_view s, size_t pos, bool open) {
  std::string_view plain = open ? "{{" : "}}";
  std::string_view enc = open ? "%7B%7B" : "%7D%7D";
  if (s.substr(pos, 2) == plain) return 2;
  if (iequals_at(s, pos, enc)) return 6;
  return 0;
}

}  // namespace

std::string substitute_endpoint(std::string_view in, const EndpointVars& vars) {
  const std::array<std::pair<std::string_view, const std::string*>, 4> names = {{
      {"current_version", &vars.current_version},
      {"target", &vars.target},
      {"arch", &vars.arch},
      {"bundle_type", &vars.bundle_type},
  }};
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    if (size_t open = brace_at(in, i, true)) {
      bool replaced = false;
      for (const auto& [name, value] : names) {
        size_t after_name = i + open + name.size();
        if (in.substr(i + open, name.size()) != name) continue;
        // The name matched in full, so after_name is at most in.size(), which substr accepts. The
        // braces must follow at once: "{{arch2}}" is left alone.
        if (size_t close = brace_at(in, after_name, false)) {
          out += percent_encode(*value);
          // For "{{arch}}" at 0, after_name is 6 and i becomes 8, so the inserted value is not
          // scanned again.
          i = after_name + close;
          replaced = true;
          break;
        }
      }
      if (replaced) continue;
    }
    // Advancing by one character lets "{{{arch}}" keep its first brace and still match from the
    // second.
    out += in[i++];
  }
  return out;
}

Status require_https_url(std::string_view url, std::string_view what) {
  auto refuse = [&] { return fail(std::string(what) + " must be an https:// URL"); };
  if (!iequals_at(url, 0, "https://")) return refuse();
  std::string_view rest = url.substr(8);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':') return refuse();
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; }))
    return refuse();
  return {};
}

}  // namespace merivane
