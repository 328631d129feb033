#include "notices/notify.h"

#include "shell/app.h"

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

void show_notification(App& app, std::string_view text, std::string_view title) {
  show_notification(app, text, title, {}, nullptr);
}

void show_notification(App& app, std::string_view text, std::string_view title,
                       std::vector<NotificationAction> actions, std::function<void(const std::string&)> on_action) {
  Notification n;
  n.title = std::string(title);
  n.text = std::string(text);
  n.actions = std::move(actions);
  n.on_action = std::move(on_action);
  app.shell().notify(std::move(n));
}

}  // namespace merivane
