// Notifications through the session bus. The server may be missing (a bare
// window manager), may show no buttons, and may read the text as markup: each
// is asked once, and what it cannot do is left out rather than failing.
#include "platform/gtk/desktop_notifications.h"

#include <functional>
#include <map>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "platform/gtk/glib_handles.h"
#include "util/log.h"

namespace merivane {

using gtk::ObjectRef;

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// A server that has not answered by then is not coming.
constexpr int kCallTimeoutMs = 5000;

// A null error counts as not cancelled. The callbacks ask this before they touch their State,
// because a cancelled call may finish after the State is gone.
bool cancelled(const GError* error) { return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

std::string error_text(const GError* error) {
  if (!error) return "no answer";
  // A D-Bus error's text begins with its remote name in brackets; the name
  // alone says enough ("org.freedesktop.DBus.Error.ServiceUnknown").
  if (gchar* remote = g_dbus_error_get_remote_error(error)) {
    std::string name = remote;
    g_free(remote);
    return name;
  }
  // An error that did not come over the bus has no remote name, so its own message is used.
  return error->message;
}

// The Notify call's parameters: (app_name, replaces_id, app_icon, summary,
// body, actions, hints, expire_timeout).
GVariant* notify_parameters(const NotificationSender& sender, const std::string& title, const std::string& text,
                            const std::vector<NotificationAction>& actions, bool markup) {
  GVariantBuilder action_list;
  g_variant_builder_init(&action_list, G_VARIANT_TYPE("as"));
  // The list is flat, with id and label alternating: two actions give four strings.
  for (const auto& a : actions) {
    g_variant_builder_add(&action_list, "s", a.id.c_str());
    g_variant_builder_add(&action_list, "s", a.label.c_str());
  }
  GVariantBuilder hints;
  // The dictionary is built even without a desktop entry, since the call's signature needs a value
  // there; it is then empty.
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (!sender.desktop_entry.empty())
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(sender.desktop_entry.c_str()));
  // A server that reads the body as markup must show our text as written.
  gchar* body = markup ? g_markup_escape_text(text.c_str(), -1) : g_strdup(text.c_str());
  // Both builders are consumed here and the strings are copied, so body can be freed right after.
  // Replaces id 0 asks for a new notification, and -1 leaves the display time to the server. The
  // result is a floating reference, which the D-Bus call that receives it takes over.
  GVariant* params = g_variant_new("(susssasa{sv}i)", sender.app_name.c_str(), 0u, sender.icon.c_str(), title.c_str(),
                                   body, &action_list, &hints, -1);
  g_free(body);
  return params;
}

}  // namespace

// Phase moves from Idle to Connecting, then to Ready or NoBus, and never back. The asynchronous
// callbacks hold plain pointers to this object, so its destruction relies on the cancellable and
// on ending the signal subscription.
struct DesktopNotifications::State {
  enum class Phase { Idle, Connecting, Ready, NoBus };

  NotificationSender sender;
  ObjectRef<GCancellable> cancel{g_cancellable_new()};
  ObjectRef<GDBusConnection> bus;
  Phase phase = Phase::Idle;
  bool buttons = false;
  bool markup = false;
  // Filled while the phase is Idle or Connecting; sent in order once the capabilities are settled,
  // or cleared when there is no bus.
  std::vector<Notification> waiting;
  guint subscription = 0;
  // The shown notifications that have buttons, by the server's id.
  std::map<guint32, std::function<void(const std::string&)>> on_action;
  bool told = false;

  // Once per process run: a desktop without notifications is a fact, not a
  // new problem each time.
  void unavailable(const std::string& why) {
    if (told) return;
    told = true;
    shell_diag("notifications are not shown: " + why);
  }

  void connect();
  void connected(GDBusConnection* connection);
  void capabilities_known(GVariant* reply);
  void flush();
  void notify(Notification n);
  void signal(const gchar* member, GVariant* parameters);
};

// Reached from send() in the Idle phase alone, and the phase changes at once, so later sends queue
// instead of starting a second connection.
void DesktopNotifications::State::connect() {
  phase = Phase::Connecting;
  g_bus_get(
      G_BUS_TYPE_SESSION, cancel,
      [](GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GDBusConnection* connection = g_bus_get_finish(result, &error);
        if (cancelled(error)) {
          g_error_free(error);
          if (connection) g_object_unref(connection);
          return;
        }
        auto* self = static_cast<State*>(data);
        if (!connection) {
          // This is final: send() drops everything from now on, and no new connection is tried.
          self->phase = Phase::NoBus;
          self->waiting.clear();
          self->unavailable("no session bus (" + error_text(error) + ")");
          g_clear_error(&error);
          return;
        }
        self->connected(connection);
      },
      this);
}

void DesktopNotifications::State::connected(GDBusConnection* connection) {
  bus.reset(connection);
  // Subscribing comes before the first Notify, so a button press cannot arrive unheard. No member
  // is filtered here; signal() sorts them by name.
  subscription = g_dbus_connection_signal_subscribe(
      bus, nullptr, kInterface, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant* parameters,
         gpointer data) { static_cast<State*>(data)->signal(member, parameters); },
      this, nullptr);
  g_dbus_connection_call(
      bus, kService, kPath, kInterface, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancel,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (cancelled(error)) {
          g_error_free(error);
          return;
        }
        auto* self = static_cast<State*>(data);
        // Without an answer the notifications still go out, plain; the
        // Notify call then says whether anyone is there.
        if (error) g_error_free(error);
        // A null reply is passed on deliberately: it leaves buttons and markup false and still
        // releases the queue.
        self->capabilities_known(reply);
        if (reply) g_variant_unref(reply);
      },
      this);
}

// Turns the server's list into the two flags. For example, "body" and "actions" set buttons and
// leave markup false, so the text is then sent unescaped.
void DesktopNotifications::State::capabilities_known(GVariant* reply) {
  if (reply) {
    GVariantIter* iter = nullptr;
    const gchar* capability = nullptr;
    g_variant_get(reply, "(as)", &iter);
    // "&s" lends a pointer into reply rather than a copy, so nothing is freed per item and reply
    // must outlive the loop.
    while (g_variant_iter_next(iter, "&s", &capability)) {
      std::string_view c = capability;
      if (c == "actions") buttons = true;
      if (c == "body-markup") markup = true;
    }
    g_variant_iter_free(iter);
  }
  phase = Phase::Ready;
  flush();
}

void DesktopNotifications::State::flush() {
  // The queue is emptied before the loop, which then walks a list that nothing else can change.
  auto list = std::exchange(waiting, {});
  for (auto& n : list) notify(std::move(n));
}

void DesktopNotifications::State::notify(Notification n) {
  // Without button support the notification still goes out, with an empty action list.
  std::vector<NotificationAction> actions = buttons ? n.actions : std::vector<NotificationAction>{};
  // The id reaches the reply's callback with the action's handler.
  struct Sent {
    State* self;
    std::function<void(const std::string&)> on_action;
  };
  // Lives on the heap because the reply arrives after this function has returned. The handler is
  // taken along only when buttons are really sent.
  auto* sent = new Sent{this, actions.empty() ? nullptr : std::move(n.on_action)};
  g_dbus_connection_call(
      bus, kService, kPath, kInterface, "Notify", notify_parameters(sender, n.title, n.text, actions, markup),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancel,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Taking ownership first frees the record on every path, including cancellation, where
        // self must not be used.
        std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (cancelled(error)) {
          g_error_free(error);
          return;
        }
        if (!reply) {
          sent->self->unavailable("the notification server did not take one (" + error_text(error) + ")");
          g_clear_error(&error);
          return;
        }
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        // The server's id is first known here. If it answers 7, the handler is kept under 7 until
        // ActionInvoked or NotificationClosed names 7.
        if (sent->on_action) sent->self->on_action[id] = std::move(sent->on_action);
      },
      sent);
}

void DesktopNotifications::State::signal(const gchar* member, GVariant* parameters) {
  std::string_view name = member;
  // The type is checked before unpacking because g_variant_get requires a format that matches the
  // value.
  if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    auto it = on_action.find(id);
    if (it == on_action.end()) return;  // another program's, or one without buttons
    // One choice per notification; the handler may send another.
    auto handler = std::move(it->second);
    // Removed before the call, so a repeated signal for this id finds nothing and the handler runs
    // once.
    on_action.erase(it);
    std::string chosen = action;
    handler(chosen);
  } else if (name == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    // Drops the handler of a notification closed without a choice; an id that is not in the map
    // changes nothing.
    on_action.erase(id);
  }
}

// No bus traffic happens here; the first send() starts it.
DesktopNotifications::DesktopNotifications(NotificationSender sender) : state_(std::make_unique<State>()) {
  state_->sender = std::move(sender);
}

DesktopNotifications::~DesktopNotifications() {
  // Callbacks still on their way find the cancellation and touch nothing.
  g_cancellable_cancel(state_->cancel);
  // Zero means the bus was never reached, so there is nothing to end. Otherwise the subscription
  // must go before state_ is freed, as its callback points there.
  if (state_->subscription) g_dbus_connection_signal_unsubscribe(state_->bus, state_->subscription);
}

void DesktopNotifications::send(Notification notification) {
  switch (state_->phase) {
    case State::Phase::NoBus:
      return;
    case State::Phase::Ready:
      state_->notify(std::move(notification));
      return;
    case State::Phase::Idle:
      // Queued before connecting, so the notification is already waiting when the capabilities
      // arrive.
      state_->waiting.push_back(std::move(notification));
      state_->connect();
      return;
    case State::Phase::Connecting:
      state_->waiting.push_back(std::move(notification));
      return;
  }
}

// Shares no state with DesktopNotifications: it opens its own bus reference and blocks. It does
// not ask for capabilities, so the text goes out unescaped.
bool send_notification_now(const NotificationSender& sender, const std::string& title, const std::string& text) {
  GError* error = nullptr;
  ObjectRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, kService, kPath, kInterface, "Notify",
                                                notify_parameters(sender, title, text, {}, /*markup=*/false),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                nullptr, &error);
  // Clearing a null error does nothing, so this serves both outcomes; the reply alone decides the
  // result.
  g_clear_error(&error);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

std::string notification_icon(const std::map<int, std::filesystem::path>& files, const std::string& fallback) {
  if (files.empty()) return fallback;
  // The map is sorted by size, so its last entry is the largest: with keys 32 and 256, the file
  // under 256 is taken.
  const auto& largest = files.rbegin()->second;
  gchar* uri = g_filename_to_uri(largest.c_str(), nullptr, nullptr);
  // The conversion fails for a path that is not absolute, for instance, and the theme icon is used
  // instead.
  if (!uri) return fallback;
  std::string out = uri;
  g_free(uri);
  return out;
}

}  // namespace merivane
