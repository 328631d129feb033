// config_with_practitioner on arbitrary config.yaml text and form values
// (input: text, name, business name and e-mail address separated by NUL bytes).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup/config_writer.h"
#include "base/credentials.h"
#include "support/fuzz_support.h"
#include "util/text_utf8.h"

using namespace merivane;
using namespace merivane::fuzz;

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads a YAML double-quoted scalar that must make up the whole of `text`,
// as a YAML reader would: nothing when it is not one.
std::optional<std::string> read_double_quoted(std::string_view text) {
  if (text.size() < 2 || text.front() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i + 1 == text.size() ? std::optional(out) : std::nullopt;
    // A YAML stream holds no raw control characters but tab, and a raw line
    // break would fold the value.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return std::nullopt;
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'L': out += "\xE2\x80\xA8"; break;
      case 'P': out += "\xE2\x80\xA9"; break;
      case 'x': {
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        unsigned code = static_cast<unsigned>(hi * 16 + lo);
        if (code < 0x80) {
          out += static_cast<char>(code);
        } else {  // U+0080..U+00FF in UTF-8
          out += static_cast<char>(0xC0 | (code >> 6));
          out += static_cast<char>(0x80 | (code & 0x3F));
        }
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t cut = input.find('\0', start);
    if (cut == std::string_view::npos || parts.size() == 3) {
      parts.push_back(input.substr(start));
      break;
    }
    parts.push_back(input.substr(start, cut - start));
    start = cut + 1;
  }
  parts.resize(4);
  PractitionerDetails details{std::string(parts[1]), std::string(parts[2]), std::string(parts[3])};

  std::string out = config_with_practitioner(parts[0], details);
  auto before = split_lines(parts[0]);
  if (before.empty()) {
    check(out.empty());
    return 0;
  }
  auto after = raw_lines(out);
  // Whatever the values hold, the file keeps its number of lines.
  check(after.size() == before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    if (after[i] == before[i]) continue;
    std::string_view key_text = trim_unicode_space_start(before[i]);
    std::string indent(before[i].substr(0, before[i].size() - key_text.size()));
    std::string key;
    const std::string* value = nullptr;
    if (key_text.starts_with("name:")) {
      key = "name: ";
      value = &details.name;
    } else if (key_text.starts_with("business_name:")) {
      key = "business_name: ";
      value = &details.business;
    } else {
      check(key_text.starts_with("email:"));
      key = "email: ";
      value = &details.email;
    }
    std::string_view line = after[i];
    check(line.starts_with(indent + key));
    // The value reads back exactly as it was given.
    auto read = read_double_quoted(line.substr(indent.size() + key.size()));
    check(read.has_value() && *read == *value);
  }
  return 0;
}
