/*
 * Joins an AppleScript display notification command from two double-quoted strings; a text of say
 * "hi" goes in as say \"hi\".
 */
#include "notices/notify.h"

namespace merivane {

static std::string escape_quotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string applescript_notification(std::string_view text, std::string_view title) {
  return "display notification \"" + escape_quotes(text) + "\" with title \"" + escape_quotes(title) + "\"";
}

}  // namespace merivane
