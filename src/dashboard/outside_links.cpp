#include "dashboard/outside_links.h"

#include <algorithm>

#include "platform/page_origins.h"
#include "util/text_utf8.h"

namespace merivane {

namespace {

// Mail programs read a mailto:'s names and recipients percent-decoded, so
// they are compared as the mail program will read them.
std::string percent_decoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 && hex_digit_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The bytes after the first '?' or '#', less the delimiters themselves.
size_t query_and_fragment_bytes(std::string_view address) {
  size_t start = address.find_first_of("?#");
  if (start == std::string_view::npos) return 0;
  std::string_view tail = address.substr(start + 1);
  size_t hash = tail.find('#');
  return tail.size() - (hash == std::string_view::npos || address[start] == '#' ? 0 : 1);
}

bool listed(std::string_view host, const std::vector<std::string>& hosts) {
  std::string wanted = lower_ascii(host);
  return !wanted.empty() && std::find(hosts.begin(), hosts.end(), wanted) != hosts.end();
}

// The host of a web address, from its origin: user names dropped, no port.
std::string web_host(std::string_view address) {
  auto origin = web_origin(address);
  if (!origin) return {};
  std::string_view rest(*origin);
  rest.remove_prefix(rest.find("://") + 3);
  if (rest.starts_with("[")) return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

struct MailParts {
  std::vector<std::string> recipients;
  bool carries_content = false;  // a body or an attachment
};

MailParts mail_parts(std::string_view after_scheme) {
  MailParts parts;
  auto add_recipients = [&](std::string_view list) {
    std::string decoded = percent_decoded(list);
    std::string_view rest(decoded);
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view one = rest.substr(0, comma);
      if (!one.empty()) parts.recipients.emplace_back(one);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  };
  size_t q = after_scheme.find('?');
  add_recipients(after_scheme.substr(0, q));
  if (q == std::string_view::npos) return parts;
  std::string_view query = after_scheme.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view field = query.substr(0, amp);
    size_t eq = field.find('=');
    std::string name = lower_ascii(percent_decoded(field.substr(0, eq)));
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : field.substr(eq + 1);
    if (name == "body" || name == "attach" || name == "attachment") parts.carries_content = true;
    if (name == "to" || name == "cc" || name == "bcc") add_recipients(value);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return parts;
}

bool all_at(const std::vector<std::string>& recipients, const std::vector<std::string>& hosts) {
  if (recipients.empty()) return false;
  return std::all_of(recipients.begin(), recipients.end(), [&](const std::string& r) {
    size_t at = r.rfind('@');
    return at != std::string::npos && listed(std::string_view(r).substr(at + 1), hosts);
  });
}

}  // namespace

OutsideQuestion outside_question(std::string_view address, bool as_shown,
                                 const std::vector<std::string>& practice_hosts) {
  std::string scheme = lower_ascii(address.substr(0, std::min(address.find(':'), address.size())));
  bool mail = scheme == "mailto";
  OutsideQuestion ask = mail ? OutsideQuestion::Mail : OutsideQuestion::Browser;
  if (mail) {
    MailParts parts = mail_parts(address.substr(scheme.size() + 1));
    if (all_at(parts.recipients, practice_hosts)) return OutsideQuestion::None;
    if (parts.carries_content) return ask;
  } else if (listed(web_host(address), practice_hosts)) {
    return OutsideQuestion::None;
  }
  if (!as_shown || query_and_fragment_bytes(address) > kShortQueryBytes) return ask;
  return OutsideQuestion::None;
}

std::string outside_question_text(OutsideQuestion question) {
  return question == OutsideQuestion::Mail ? "Write this e-mail?" : "Open this address in your browser?";
}

std::string outside_question_button(OutsideQuestion question) {
  return question == OutsideQuestion::Mail ? "_Write" : "_Open";
}

}  // namespace merivane
