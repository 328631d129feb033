/*
 * Passes each service call on to what does the work: threads and pauses to one ThreadGroup, both
 * forms of show() to the virtual notify(), and the setup window's calls to the shell under one
 * label.
 */
#include "base/services.h"

#include "base/bundle_config.h"

namespace merivane {

OwnedThreads::OwnedThreads(std::function<std::chrono::milliseconds(std::chrono::milliseconds)> pause_length)
    : pause_length_(std::move(pause_length)) {}

Status OwnedThreads::start_thread(std::string name, std::function<void(std::stop_token)> fn) {
  return group_.start(std::move(name), std::move(fn));
}

bool OwnedThreads::pause(std::chrono::milliseconds d) {
  // The length is mapped before sleeping: if pause_length_ turns 60 seconds into 5 ms, the thread
  // sleeps 5 ms.
  return sleep_unless_stopped(pause_length(d), group_.token());
}

void Notifier::show(std::string_view text, std::string_view title) { show(text, title, {}, nullptr); }

void Notifier::show(std::string_view text, std::string_view title, std::vector<NotificationAction> actions,
                    std::function<void(const std::string&)> on_action) {
  Notification n;
  n.title = std::string(title);
  n.text = std::string(text);
  n.actions = std::move(actions);
  n.on_action = std::move(on_action);
  notify(std::move(n));
}

bool ShellSetupWindow::present() const { return shell_.has_window(kSetupLabel); }

// Shows the window before focusing it; both results are dropped, so a caller learns nothing of a
// failure.
void ShellSetupWindow::bring_forward() {
  (void)shell_.show_window(kSetupLabel);
  (void)shell_.focus_window(kSetupLabel);
}

void ShellSetupWindow::emit(const std::string& event, const Json& payload) {
  shell_.emit_to(kSetupLabel, event, payload);
}

}  // namespace merivane
