#include "platform/gtk/session_bus.h"

#include <gio/gio.h>

#include <cstdlib>

namespace merivane {

namespace {

enum class Answer { Connected, NoBus, Silent };

// What one try knows. Shared with the connection's callback, which may come
// after the try gave up: whichever of the two is last frees it.
struct Attempt {
  bool answered = false;
  bool abandoned = false;
  Answer answer = Answer::Silent;
};

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  auto* attempt = static_cast<Attempt*>(data);
  GError* error = nullptr;
  // Not released: the shared connection lives as long as the process.
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (bus)
    attempt->answer = Answer::Connected;
  else
    attempt->answer = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ? Answer::Silent : Answer::NoBus;
  g_clear_error(&error);
  attempt->answered = true;
  if (attempt->abandoned) delete attempt;
}

gboolean on_deadline(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

// Runs `context` until the attempt is answered or `limit` has passed.
void wait_for(GMainContext* context, const Attempt& attempt, std::chrono::milliseconds limit) {
  bool passed = false;
  GSource* deadline = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(deadline, on_deadline, &passed, nullptr);
  g_source_attach(deadline, context);
  while (!attempt.answered && !passed) g_main_context_iteration(context, TRUE);
  g_source_destroy(deadline);
  g_source_unref(deadline);
}

// One try: the process's shared connection, kept for its whole life, so that
// GTK, WebKit and the tray reuse it rather than connect again. Asked without
// a thread of ours: GIO connects on its own worker and answers in a context
// of this call's, which is run here until the answer or the limit.
Answer try_session_bus(std::chrono::milliseconds limit) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancel = g_cancellable_new();
  auto* attempt = new Attempt;
  g_bus_get(G_BUS_TYPE_SESSION, cancel, on_bus, attempt);
  wait_for(context, *attempt, limit);
  if (!attempt->answered) {
    // A cancelled read ends at once; a connection made just before counts.
    g_cancellable_cancel(cancel);
    wait_for(context, *attempt, std::chrono::seconds(1));
  }
  Answer answer = attempt->answered ? attempt->answer : Answer::Silent;
  // A connection that even the cancellation cannot end keeps GIO's worker
  // waiting; its answer, should it ever come, would be handed to this
  // context, which nothing runs any more. The attempt is left to it.
  if (attempt->answered)
    delete attempt;
  else
    attempt->abandoned = true;
  g_object_unref(cancel);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return answer;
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
