#include "platform/permissions.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>

#include "util/text_utf8.h"

namespace merivane {

std::string app_origin() { return std::string(kAppScheme) + "://" + std::string(kAppHost); }

std::string app_page_url(std::string_view page) { return app_origin() + "/" + std::string(page); }

bool is_app_uri(std::string_view uri) {
  std::string prefix = app_origin() + "/";
  return uri.size() >= prefix.size() && uri.substr(0, prefix.size()) == prefix;
}

static bool is_word_char(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

bool local_file_may_open(const std::filesystem::path& path) {
  struct stat st;
  return path.is_absolute() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {


// RFC 3986's unreserved characters.
bool unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Walks `text` as a run of allowed characters and "%HH" escapes. An escape
// must be complete; one that decodes to a control character passes only
// where `line_breaks` lets CR, LF and tab through.
bool escaped_run(std::string_view text, bool (*allowed)(char), bool line_breaks = false) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || hex_digit_value(text[i + 1]) < 0 || hex_digit_value(text[i + 2]) < 0) return false;
      int byte = hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]);
      bool control = byte < 0x20 || byte == 0x7f;
      if (control && !(line_breaks && (byte == '\r' || byte == '\n' || byte == '\t'))) return false;
      i += 2;
    } else if (!allowed(c)) {
      return false;
    }
  }
  return true;
}

// RFC 3966: an optional "+" (a global number), then digits and the visual
// separators "-", ".", "(", ")", with a space written as "%20"; a local
// number may also carry "*" and "#" ("%23"). Parameters such as ";ext=12"
// follow. At least one digit.
bool is_phone_address(std::string_view number) {
  std::string_view params;
  if (size_t semi = number.find(';'); semi != std::string_view::npos) {
    params = number.substr(semi);
    number = number.substr(0, semi);
  }
  bool global = number.starts_with('+');
  if (global) number.remove_prefix(1);
  // A number begins with a digit or a bracket, never with a dash or a dot.
  if (number.starts_with('-') || number.starts_with('.')) return false;
  bool digit = false;
  for (size_t i = 0; i < number.size(); ++i) {
    char c = number[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digit = true;
    } else if (number.substr(i).starts_with("%20")) {
      i += 2;
    } else if (!global && (number.substr(i).starts_with("%23") || number.substr(i).starts_with("%2A") ||
                           number.substr(i).starts_with("%2a"))) {
      i += 2;
    } else if (c == '-' || c == '.' || c == '(' || c == ')' || (!global && c == '*')) {
      continue;
    } else {
      return false;
    }
  }
  if (!digit) return false;
  // ";name=value" pairs (ext, isub, phone-context, ...), the value from the
  // URI's parameter characters.
  while (!params.empty()) {
    params.remove_prefix(1);  // ';'
    size_t next = params.find(';');
    std::string_view param = params.substr(0, next);
    params = next == std::string_view::npos ? std::string_view() : params.substr(next);
    size_t eq = param.find('=');
    std::string_view name = param.substr(0, eq);
    if (name.empty()) return false;
    for (char c : name)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    if (eq == std::string_view::npos) continue;
    auto value_char = [](char c) {
      return unreserved(c) || std::string_view("[]/:&+$!'()*").find(c) != std::string_view::npos;
    };
    std::string_view value = param.substr(eq + 1);
    if (value.empty() || !escaped_run(value, +value_char)) return false;
  }
  return true;
}

// RFC 6068's qchar without ",", which separates addresses: unreserved,
// escapes and the other "some-delims". A field's value also takes ",", and
// "/" and "?" as a URI's query does.
bool mail_char(char c) { return unreserved(c) || std::string_view("!$'()*+;:@").find(c) != std::string_view::npos; }

bool dot_atom(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.' || text.find("..") != std::string_view::npos)
    return false;
  return escaped_run(text, +[](char c) { return mail_char(c) && c != '@'; });
}

// One address of the "to" part: local-part "@" domain, the domain a dotted
// name or a bracketed literal.
bool mail_address(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = address.substr(0, at), domain = address.substr(at + 1);
  if (!dot_atom(local)) return false;
  if (domain.starts_with('[')) {
    return domain.size() > 2 && domain.ends_with(']') &&
           escaped_run(domain.substr(1, domain.size() - 2),
                       +[](char c) { return unreserved(c) || c == ':'; });
  }
  return dot_atom(domain);
}

// mailto: [to] ["?" name "=" value *("&" name "=" value)], something to
// address or a header to fill in, every part well formed.
bool is_mail_address(std::string_view rest) {
  std::string_view to = rest.substr(0, rest.find('?'));
  std::string_view fields = to.size() < rest.size() ? rest.substr(to.size() + 1) : std::string_view();
  bool has_fields = to.size() < rest.size();
  if (to.empty() && !has_fields) return false;
  while (!to.empty()) {
    size_t comma = to.find(',');
    if (!mail_address(to.substr(0, comma))) return false;
    if (comma == std::string_view::npos) break;
    to.remove_prefix(comma + 1);
    if (to.empty()) return false;  // a trailing comma
  }
  if (!has_fields) return true;
  if (fields.empty()) return false;
  for (;;) {
    size_t amp = fields.find('&');
    std::string_view field = fields.substr(0, amp);
    size_t eq = field.find('=');
    if (eq == 0 || eq == std::string_view::npos) return false;
    std::string_view name = field.substr(0, eq);
    if (!escaped_run(name, mail_char)) return false;
    // A message body may hold line breaks ("%0D%0A"); no header may.
    bool body = name.size() == 4 && std::tolower(name[0]) == 'b' && std::tolower(name[1]) == 'o' &&
                std::tolower(name[2]) == 'd' && std::tolower(name[3]) == 'y';
    auto value_char = [](char c) { return mail_char(c) || c == ',' || c == '/' || c == '?'; };
    if (!escaped_run(field.substr(eq + 1), +value_char, body)) return false;
    if (amp == std::string_view::npos) break;
    fields.remove_prefix(amp + 1);
  }
  return true;
}

}  // namespace

bool is_openable_address(std::string_view a) {
  for (unsigned char c : a)
    if (c < 0x20 || c == 0x7f) return false;
  for (std::string_view prefix : {"https://", "http://"}) {
    if (a.size() > prefix.size() + 1 && a.substr(0, prefix.size()) == prefix &&
        is_word_char(static_cast<unsigned char>(a[prefix.size()])))
      return true;
  }
  if (a.starts_with("tel:")) return is_phone_address(a.substr(4));
  if (a.starts_with("mailto:")) return is_mail_address(a.substr(7));
  return false;
}

std::string refused_origin_text(const PageCall& call) {
  return "command " + call.name + " not allowed: the calling page is not served by the application";
}

}  // namespace merivane
