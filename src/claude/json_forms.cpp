#include "claude/json_forms.h"

#include "util/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <algorithm>
#include <cstring>

namespace merivane {

namespace {

// Containers nested deeper than this are refused rather than risking the
// stack; no configuration file of a real tool comes near it.
constexpr int kMaxDepth = 2000;

struct Writer {
  int indent;  // spaces per level; negative for the compact form
  std::string out;

  Status write(const Json& v, int level) {
    if (level > kMaxDepth) return fail("JSON nesting is too deep to write");
    switch (v.type()) {
      case Json::value_t::object: return write_object(v, level);
      case Json::value_t::array: return write_array(v, level);
      case Json::value_t::number_float: return write_double(v.get<double>());
      case Json::value_t::binary:
      case Json::value_t::discarded: return fail("value cannot be written as JSON");
      default:
        // Strings, integers, booleans and null use the library's own
        // escaping and integer formatting.
        out += v.dump();
        return {};
    }
  }

  void newline(int level) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(level * indent), ' ');
  }

  Status write_object(const Json& v, int level) {
    if (v.empty()) {
      out += "{}";
      return {};
    }
    out += '{';
    bool first = true;
    for (const auto& [key, value] : v.items()) {
      if (!first) out += ',';
      first = false;
      newline(level + 1);
      out += Json(key).dump();
      out += indent < 0 ? ":" : ": ";
      if (auto st = write(value, level + 1); !st) return st;
    }
    newline(level);
    out += '}';
    return {};
  }

  Status write_array(const Json& v, int level) {
    if (v.empty()) {
      out += "[]";
      return {};
    }
    out += '[';
    bool first = true;
    for (const auto& value : v) {
      if (!first) out += ',';
      first = false;
      newline(level + 1);
      if (auto st = write(value, level + 1); !st) return st;
    }
    newline(level);
    out += ']';
    return {};
  }

  // The shortest digits that read back as the same double, laid out as the
  // JSON library lays out its own: fixed notation for decimal exponents from
  // -4 to 15, otherwise d.ddde+XX; whole values keep a ".0" so that they read
  // back as floating-point numbers, not integers. (The library's own printer
  // is not always shortest.)
  Status write_double(double d) {
    if (!std::isfinite(d)) return fail("number is not finite");
    char sci[64];
    auto [end, ec] = std::to_chars(sci, sci + sizeof sci, std::fabs(d), std::chars_format::scientific);
    if (ec != std::errc()) return fail("number could not be written");
    std::string_view text(sci, static_cast<size_t>(end - sci));
    size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e))
      if (c != '.') digits += c;
    int exp10 = 0;
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exp10);
    if (std::signbit(d)) out += '-';
    const int k = static_cast<int>(digits.size());
    const int n = exp10 + 1;  // position of the decimal point within the digits
    constexpr int kMinExp = -4, kMaxExp = 15;
    if (k <= n && n <= kMaxExp) {
      out += digits;
      out.append(static_cast<size_t>(n - k), '0');
      out += ".0";
    } else if (0 < n && n <= kMaxExp) {
      out += digits.substr(0, static_cast<size_t>(n));
      out += '.';
      out += digits.substr(static_cast<size_t>(n));
    } else if (kMinExp < n && n <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-n), '0');
      out += digits;
    } else {
      out += digits[0];
      if (k > 1) {
        out += '.';
        out += digits.substr(1);
      }
      int x = n - 1;
      out += x < 0 ? "e-" : "e+";
      std::string xs = std::to_string(x < 0 ? -x : x);
      if (xs.size() < 2) xs.insert(0, "0");
      out += xs;
    }
    return {};
  }
};

Result<std::string> write_json(const Json& value, int indent) {
  Writer w{indent, {}};
  try {
    if (auto st = w.write(value, 0); !st) return fail(st.error());
  } catch (const Json::exception& e) {
    return fail(json_error_text(e));
  }
  return std::move(w.out);
}

}  // namespace

Result<std::string> json_indented(const Json& value) { return write_json(value, 2); }
Result<std::string> json_compact(const Json& value) { return write_json(value, -1); }

std::string json_error_text(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    auto close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

std::string json_parse_error_text(const Json::parse_error& e, std::string_view text) {
  std::string message = json_error_text(e);
  constexpr std::string_view kLead = "parse error at line ";
  size_t colon = message.find(": ");
  if (!message.starts_with(kLead) || colon == std::string::npos) return message;
  // The library reports where its reader stopped, which after a line break
  // reads "column 0" of the line before; its byte count points at the last
  // character it took, which is where the user needs to look.
  size_t at = std::min<size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
  std::string_view before = text.substr(0, at);
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  size_t line_start = before.rfind('\n');
  size_t column = at - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
         message.substr(colon);
}

Status replace_json_file(const std::filesystem::path& target, std::string_view text) {
  WriteOptions o;
  o.mode = 0666;
  return atomic_write(target, text, o);
}

}  // namespace merivane
