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

Result<std::string> gtk_accelerator_text(std::string_view accelerator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t plus = accelerator.find('+', start);
    // A trailing "+" after a separator is the plus key itself ("Ctrl++").
    if (plus == start && plus + 1 == accelerator.size()) {
      parts.emplace_back("+");
      break;
    }
    if (plus == std::string_view::npos) {
      parts.emplace_back(accelerator.substr(start));
      break;
    }
    parts.emplace_back(accelerator.substr(start, plus - start));
    start = plus + 1;
  }
  if (parts.empty() || parts.back().empty()) return fail("invalid accelerator `" + std::string(accelerator) + "`");
  std::string out;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = lower(parts[i]);
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "cmd" || m == "command" || m == "ctrl" ||
        m == "control")
      out += "<Primary>";
    else if (m == "shift")
      out += "<Shift>";
    else if (m == "alt" || m == "option")
      out += "<Alt>";
    else if (m == "super" || m == "meta")
      out += "<Super>";
    else
      return fail("invalid accelerator `" + std::string(accelerator) + "`: unknown modifier `" + parts[i] + "`");
  }
  const std::string& key = parts.back();
  std::string k = lower(key);
  if (key.size() == 1) {
    if (key == "+") out += "plus";
    else if (key == "-") out += "minus";
    else if (key == "=") out += "equal";
    else if (key == ",") out += "comma";
    else if (key == ".") out += "period";
    else if (key == "/") out += "slash";
    else out += k;
  } else if (k == "plus") out += "plus";
  else if (k == "space") out += "space";
  else if (k == "enter" || k == "return") out += "Return";
  else if (k == "esc" || k == "escape") out += "Escape";
  else if (k == "backspace") out += "BackSpace";
  else if (k == "delete" || k == "del") out += "Delete";
  else if (k == "tab") out += "Tab";
  else if (k == "up" || k == "down" || k == "left" || k == "right") {
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(k[0])));
    out += k.substr(1);
  } else if (k.size() >= 2 && k[0] == 'f' && std::all_of(k.begin() + 1, k.end(), ::isdigit)) {
    out += "F" + k.substr(1);
  } else {
    out += key;  // GTK's own key names ("Home", "Page_Up"); its parser decides
  }
  return out;
}

}  // namespace merivane::gtk
