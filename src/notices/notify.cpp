#include "notices/notify.h"

#include <memory>

#include "platform/process.h"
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
  SpawnOptions o;
  o.program = "notify-send";
  // "--" keeps a title or text that begins with "-" from being read as an option.
  o.args = {"--app-name=Merivane", "--", std::string(title), std::string(text)};
  auto child = spawn(o);
  if (!child) return;
  // Reap it off-thread so no zombie is left and the caller never waits. When
  // the application quits first, notify-send has long handed the message
  // over; it is ended rather than waited for.
  auto owned = std::make_shared<Child>(std::move(*child));
  if (auto st = app.start_thread("the notification reaper",
                                 [owned](std::stop_token stop) { (void)wait_child(*owned, stop); });
      !st)
    owned->kill_and_reap();
}

}  // namespace merivane
