#include "platform/gtk/session_bus.h"

#include <gio/gio.h>

#include <cstdlib>
#include <future>
#include <thread>

namespace merivane {

namespace {

enum class Answer { Connected, NoBus, Silent };

// One try: the process's shared connection, kept for its whole life, so that
// GTK, WebKit and the tray reuse it rather than connect again.
Answer try_session_bus(std::chrono::milliseconds limit) {
  GCancellable* cancel = g_cancellable_new();
  auto done = std::make_shared<std::promise<Answer>>();
  auto answer = done->get_future();
  // Detached, holding its own references: a try that even the cancellation
  // cannot end is left waiting, and the start goes on without it.
  std::thread([cancel = G_CANCELLABLE(g_object_ref(cancel)), done] {
    GError* error = nullptr;
    // Not released: the shared connection lives as long as the process.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel, &error);
    Answer result = Answer::Connected;
    if (!bus) result = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ? Answer::Silent : Answer::NoBus;
    g_clear_error(&error);
    g_object_unref(cancel);
    done->set_value(result);
  }).detach();
  if (answer.wait_for(limit) != std::future_status::ready) {
    g_cancellable_cancel(cancel);
    // A cancelled read ends at once; a connection made just before counts.
    if (answer.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
      g_object_unref(cancel);
      return Answer::Silent;
    }
  }
  g_object_unref(cancel);
  return answer.get();
}

}  // namespace

std::optional<std::string> leave_out_silent_session_bus(std::chrono::milliseconds limit) {
  for (int tries = 0; tries < 2; ++tries) {
    switch (try_session_bus(limit)) {
      case Answer::Connected:
      case Answer::NoBus:
        return std::nullopt;
      case Answer::Silent:
        break;
    }
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return "the desktop's session bus took the connection but did not answer within " + std::to_string(seconds) +
         " s, twice; starting without it: no tray icon or desktop notifications this time (the menus carry "
         "everything)";
}

}  // namespace merivane
