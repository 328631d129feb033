#include "wizard/json_forms.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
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

  // The shortest text that reads back as the same double. A whole value
  // keeps a ".0" so that it reads back as a floating-point number, not as an
  // integer.
  Status write_double(double d) {
    if (!std::isfinite(d)) return fail("number is not finite");
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    if (ec != std::errc()) return fail("number could not be written");
    std::string_view text(buf, static_cast<size_t>(end - buf));
    out += text;
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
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

Status replace_json_file(const std::filesystem::path& target, std::string_view text) {
  std::filesystem::path tmp = target;
  tmp.replace_extension("json.tmp");

  struct stat st;
  bool keep_mode = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno_text(errno));
  auto fail_closing = [&](int err) {
    ::close(fd);
    return fail(errno_text(err));
  };
  if (keep_mode && ::fchmod(fd, st.st_mode & 07777) != 0) return fail_closing(errno);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_closing(errno);
    }
    off += static_cast<size_t>(n);
  }
  // Flushed before the rename: otherwise a crash soon after could leave the
  // renamed file empty, losing the user's whole configuration.
  if (::fsync(fd) != 0) return fail_closing(errno);
  if (::close(fd) != 0) return fail(errno_text(errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno_text(errno));
  return {};
}

}  // namespace merivane
