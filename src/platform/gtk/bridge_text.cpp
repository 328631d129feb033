#include "platform/gtk/bridge_text.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/permissions.h"

namespace merivane::gtk {

namespace {

// Large enough for any form or wizard state a page sends; a bigger message is
// a fault, not a call.
constexpr size_t kMaxMessageBytes = 16 * 1024 * 1024;

std::string compact_json(const Json& value, bool ascii) {
  return value.dump(-1, ' ', ascii, Json::error_handler_t::replace);
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::string js_literal(const Json& value) {
  // JSON text is a JavaScript expression once every character outside ASCII
  // is escaped (U+2028 and U+2029 end lines in older engines). "<", ">" and
  // "&" can only occur inside strings in JSON text, where \u escapes mean the
  // same characters.
  std::string json = compact_json(value, true);
  std::string out;
  out.reserve(json.size() + 16);
  for (char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  if (text.size() > kMaxMessageBytes) return fail("malformed bridge message: too large");
  Json msg = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (msg.is_discarded() || !msg.is_object()) return fail("malformed bridge message: not a JSON object");
  for (const auto& [key, value] : msg.items()) {
    if (key != "id" && key != "name" && key != "args")
      return fail("malformed bridge message: unexpected member `" + key + "`");
  }
  if (auto id = msg.find("id"); id != msg.end() && !id->is_number())
    return fail("malformed bridge message: `id` is not a number");
  auto name = msg.find("name");
  if (name == msg.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
    return fail("malformed bridge message: `name` is not a command name");
  BridgeMessage out;
  out.name = name->get<std::string>();
  auto args = msg.find("args");
  if (args == msg.end() || args->is_null()) {
    out.args = Json::object();
  } else if (args->is_object()) {
    out.args = std::move(*args);
  } else {
    return fail("malformed bridge message: `args` is not an object");
  }
  return out;
}

std::string bridge_reply(const Result<Json>& outcome) {
  Json reply = outcome ? Json{{"ok", true}, {"value", *outcome}} : Json{{"ok", false}, {"error", outcome.error().text}};
  return compact_json(reply, false);
}

std::string event_script(const std::string& event, const Json& payload) {
  // The relay defines its delivery function only in application pages; in any
  // other page this script finds nothing and does nothing.
  std::string message = compact_json(Json{{"event", event}, {"payload", payload}}, false);
  return "(() => { const relay = window.__merivaneRelay; if (relay) relay.deliver(" + js_literal(Json(message)) +
         "); })(); undefined;";
}

std::string app_file_for_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return {};
  path.remove_prefix(1);
  if (path.empty()) return "index.html";
  // The pages are one flat folder; anything that looks like a folder or a
  // parent reference names nothing.
  if (path.find('/') != std::string_view::npos || path.find('\\') != std::string_view::npos ||
      path == "." || path == "..")
    return {};
  return std::string(path);
}

std::string_view mime_type_for(std::string_view name) {
  auto dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? std::string() : lower(name.substr(dot + 1));
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "json") return "application/json";
  if (ext == "ico") return "image/x-icon";
  return "application/octet-stream";
}

namespace {

std::string_view without_product(std::string_view title, std::string_view product) {
  // The whitespace and the dash web pages put between the two (" — ", " - ").
  for (std::string_view dash : {" \u2014 ", " \u2013 ", " - ", " | "}) {
    std::string suffix = std::string(dash) + std::string(product);
    if (title.size() > suffix.size() && title.ends_with(suffix)) return title.substr(0, title.size() - suffix.size());
  }
  return title;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string window_title_for(std::string_view page_title, std::string_view product) {
  std::string_view own = trimmed(without_product(trimmed(page_title), product));
  if (own.empty() || own == product) return std::string(product);
  return std::string(own) + " \u2014 " + std::string(product);
}

std::string tab_title_for(std::string_view page_title, std::string_view product) {
  std::string_view own = trimmed(without_product(trimmed(page_title), product));
  return std::string(own.empty() ? product : own);
}

std::vector<std::string> with_access_keys(const std::vector<std::string>& labels) {
  auto letter = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  auto key_of = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  std::string taken;
  std::vector<std::string> out;
  for (const auto& label : labels) {
    // A word's first letter reads best; any other letter is next best.
    size_t at = std::string::npos;
    for (int pass = 0; pass < 2 && at == std::string::npos; ++pass)
      for (size_t i = 0; i < label.size(); ++i) {
        bool word_start = i == 0 || label[i - 1] == ' ';
        if (letter(label[i]) && (pass == 1 || word_start) && taken.find(key_of(label[i])) == std::string::npos) {
          at = i;
          break;
        }
      }
    std::string keyed;
    for (size_t i = 0; i < label.size(); ++i) {
      if (i == at) keyed += '_';
      keyed += label[i];
      if (label[i] == '_') keyed += '_';  // an underscore of the label's own
    }
    if (at != std::string::npos) taken += key_of(label[at]);
    out.push_back(std::move(keyed));
  }
  return out;
}

}  // namespace merivane::gtk
