// What tells the lock that the person has gone, on a Linux desktop: the X
// server's idle time (MIT-SCREEN-SAVER), GNOME's idle monitor on Wayland,
// else input to our own windows; logind's session lock and suspend on the
// system bus; the screen savers on the session bus. Every source is
// optional: one that is missing is said once in the log.
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include "platform/gtk/glib_handles.h"
#include "platform/gtk/gtk_shell.h"
#include "util/log.h"

// Last: Xlib's macros (Status, Bool) would break the headers above.
#ifdef GDK_WINDOWING_X11
#include <X11/extensions/scrnsaver.h>
#include <gdk/gdkx.h>
#endif

namespace merivane::gtk {

namespace {

// A passed idle limit is noticed up to about this much late, since idleness is polled and no event
// announces it.
constexpr guint kIdleLookSeconds = 2;
// Longer than the two seconds between looks, so a second GetIdletime call can go out while the
// first still waits for its answer.
constexpr int kBusCallMs = 3000;

// Frees a failed bus step's error. True when the step was cancelled, which
// happens only as the sources are destroyed: the callback's data is gone then.
bool cancelled_error(GError* error) {
  // The error must not be null: callers come here only after a finish call returned nothing. They
  // also ask this before they touch their data pointer, which may be dangling after a cancel.
  bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  g_error_free(error);
  return cancelled;
}

void say_missing(std::initializer_list<LockSource> sources) {
  for (auto source : sources) diag(missing_source_line(source));
}

}  // namespace

// Gathers the signs of absence into one callback. start() picks an idle source and asks for both
// buses without waiting; the answers arrive on the main loop, where static callbacks get the
// object back from their data pointer, subscribe to signals and pass what they hear through
// tell(). Idleness is polled on a timer instead and goes through idle_is(). Those callbacks hold a
// plain pointer to this object, so stop() has to cancel or disconnect them before it goes.
class GtkLockSources final : public LockSources {
 public:
  ~GtkLockSources() override { stop(); }

  // A second call while started is ignored, and its callback with it. The idle source is chosen
  // before the buses are asked, because on_session_bus reads x_display_ to decide whether GNOME's
  // monitor is needed.
  void start(std::function<void(const LockSignal&)> heard) override {
    if (started_) return;
    started_ = true;
    heard_ = std::move(heard);
    cancel_ = ObjectRef<GCancellable>(g_cancellable_new());
    start_idle();
    g_bus_get(G_BUS_TYPE_SESSION, cancel_, on_session_bus, this);
    g_bus_get(G_BUS_TYPE_SYSTEM, cancel_, on_system_bus, this);
  }

  // Takes effect at the next look, since idle_is passes the current limit each time.
  void set_idle_limit(std::optional<milliseconds> limit) override { idle_limit_ = limit; }

  // May be called again or before start: started_ makes that a no-op, and the destructor relies on
  // it. Clearing heard_ first silences tell() while the rest is taken down.
  void stop() override {
    if (!started_) return;
    started_ = false;
    heard_ = nullptr;
    // Pending bus calls still run their callbacks after this, but with a cancelled error, on which
    // they return without using this object.
    if (cancel_) g_cancellable_cancel(cancel_);
    idle_look_.reset();
    // Must come before session_ and system_ are reset below: the list holds bare connection
    // pointers and no reference of its own.
    for (auto& [bus, id] : subscriptions_) g_dbus_connection_signal_unsubscribe(bus, id);
    subscriptions_.clear();
    for (guint watch : watches_) g_bus_unwatch_name(watch);
    watches_.clear();
    // A hook is removed by signal id and hook id together, so the lookup has to name the same
    // signal as in use_own_input.
    if (input_hook_) g_signal_remove_emission_hook(g_signal_lookup("event", GTK_TYPE_WIDGET), input_hook_);
    input_hook_ = 0;
    session_.reset();
    system_.reset();
    mutter_ = false;
  }

 private:
  void tell(LockSource source, bool active) {
    if (heard_) heard_({source, active});
  }

  // --- idleness ---
  void start_idle() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display)) {
      x_display_ = GDK_DISPLAY_XDISPLAY(display);
      int event_base = 0, error_base = 0;
      if (XScreenSaverQueryExtension(x_display_, &event_base, &error_base)) {
        idle_source_ = idle_source_for(true, false);
        start_looking();
        return;
      }
      // Null again, so that later looks skip the X query and on_session_bus goes on to try GNOME's
      // monitor.
      x_display_ = nullptr;
      diag(missing_source_line(LockSource::X11Idle));
    }
#endif
    // Wayland: GNOME's idle monitor, asked once the session bus is there;
    // until it answers, input to our own windows counts.
    use_own_input();
  }

  // Runs at the start and again if GNOME's monitor fails, so the hook and the timer are each added
  // only when absent.
  void use_own_input() {
    idle_source_ = LockSource::OwnInput;
    // Idleness counts from now. Left at 0, the first look would take the clock's whole running
    // time as idle and could cross the limit at once.
    last_input_ = g_get_monotonic_time();
    if (!input_hook_)
      input_hook_ = g_signal_add_emission_hook(g_signal_lookup("event", GTK_TYPE_WIDGET), 0, on_any_event, this,
                                               nullptr);
    start_looking();
  }

  void start_looking() {
    if (!idle_look_) idle_look_ = SourceId(g_timeout_add_seconds(kIdleLookSeconds, on_idle_look, this));
  }

  // An emission hook sees the "event" signal of all widgets in the process, so no window has to be
  // connected by itself. The values are the widget, then the event. One key press may pass here
  // several times as it travels through the widgets, which only rewrites the time.
  static gboolean on_any_event(GSignalInvocationHint*, guint n, const GValue* values, gpointer data) {
    if (n >= 2) {
      auto* event = static_cast<GdkEvent*>(g_value_get_boxed(&values[1]));
      // Only what a person does counts. Exposes, focus changes and the like also arrive here and
      // would keep an abandoned window looking used.
      switch (event ? event->type : GDK_NOTHING) {
        case GDK_KEY_PRESS:
        case GDK_BUTTON_PRESS:
        case GDK_MOTION_NOTIFY:
        case GDK_SCROLL:
        case GDK_TOUCH_BEGIN:
          static_cast<GtkLockSources*>(data)->last_input_ = g_get_monotonic_time();
          break;
        default:
          break;
      }
    }
    return TRUE;  // stay connected
  }

  static gboolean on_idle_look(gpointer data) {
    auto* self = static_cast<GtkLockSources*>(data);
    self->look_at_idleness();
    return G_SOURCE_CONTINUE;
  }

  // Uses the first source that applies: the X server, then GNOME's monitor, then our own input.
  // The monitor's branch only sends the question; its answer reaches idle_is later, through
  // on_mutter_idletime.
  void look_at_idleness() {
#ifdef GDK_WINDOWING_X11
    if (x_display_) {
      // If the query fails, this look reports nothing and the next one tries again.
      XScreenSaverInfo* info = XScreenSaverAllocInfo();
      if (info && XScreenSaverQueryInfo(x_display_, DefaultRootWindow(x_display_), info))
        idle_is(milliseconds(info->idle));
      if (info) XFree(info);
      return;
    }
#endif
    if (mutter_ && session_) {
      g_dbus_connection_call(session_, "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                             "org.gnome.Mutter.IdleMonitor", "GetIdletime", nullptr, G_VARIANT_TYPE("(t)"),
                             G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusCallMs, cancel_, on_mutter_idletime, this);
      return;
    }
    // The monotonic clock counts microseconds: input 5,000,000 of them ago gives 5000 milliseconds
    // idle.
    idle_is(milliseconds((g_get_monotonic_time() - last_input_) / 1000));
  }

  // Idleness is told only as active, when the crossing reports one; a return to the keyboard sends
  // nothing from here.
  void idle_is(milliseconds idle) {
    if (crossing_.update(idle, idle_limit_)) tell(idle_source_, true);
  }

  static void on_mutter_idletime(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
      if (cancelled_error(error)) return;
      auto* self = static_cast<GtkLockSources*>(data);
      // The monitor went away: our own windows' input counts from now on.
      if (self->mutter_) {
        self->mutter_ = false;
        diag(missing_source_line(LockSource::MutterIdle));
        self->use_own_input();
      }
      return;
    }
    guint64 idle = 0;
    // The call named "(t)" as its reply type, so GDBus turns any other reply into an error and
    // this unpacking fits.
    g_variant_get(reply, "(t)", &idle);
    g_variant_unref(reply);
    auto* self = static_cast<GtkLockSources*>(data);
    // An answer that comes after the fallback to our own input is dropped, so the two measures
    // don't mix.
    if (!self->mutter_) return;
    if (!self->said_mutter_) {
      self->said_mutter_ = true;
      diag("the lock follows " + std::string(lock_source_name(LockSource::MutterIdle)));
    }
    self->idle_is(milliseconds(idle));
  }

  // --- the session bus ---
  static void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
      if (cancelled_error(error)) return;
      say_missing({LockSource::GnomeScreenSaver, LockSource::FreedesktopScreenSaver});
      return;
    }
    auto* self = static_cast<GtkLockSources*>(data);
    // Set before the watches below, which subscribe through session_. It also keeps the connection
    // alive for the bare pointers in subscriptions_.
    self->session_ = ObjectRef<GDBusConnection>(bus);
    self->watch_screen_saver(LockSource::GnomeScreenSaver, "org.gnome.ScreenSaver");
    self->watch_screen_saver(LockSource::FreedesktopScreenSaver, "org.freedesktop.ScreenSaver");
#ifdef GDK_WINDOWING_X11
    if (self->x_display_) return;
#endif
    // Whether GNOME's idle monitor is there: its first answer says so.
    self->mutter_ = true;
    // Asks at once instead of waiting for the timer. If nobody answers, on_mutter_idletime clears
    // the flag and goes back to our own input.
    self->look_at_idleness();
  }

  // Data for one bus registration, freed by the function given with that registration. The
  // subscription and the name watch therefore each get their own; a shared one would be freed
  // twice.
  struct Watched {
    GtkLockSources* self;
    LockSource source;
    bool said = false;
  };

  void watch_screen_saver(LockSource source, const char* name) {
    // The name is passed twice below because each saver's bus name is also its interface name.
    auto* watched = new Watched{this, source};
    // Any object path: desktops publish the interface at more than one.
    subscriptions_.emplace_back(
        session_.get(), g_dbus_connection_signal_subscribe(session_, name, name, "ActiveChanged", nullptr, nullptr,
                                                           G_DBUS_SIGNAL_FLAGS_NONE, on_active_changed, watched,
                                                           [](gpointer w) { delete static_cast<Watched*>(w); }));
    // Said once: whether anyone owns the name when the lock starts.
    auto* first = new Watched{this, source};
    // GDBus first reports whether the name has an owner, then each change. An owner at the start
    // sets said, so its later exit isn't logged as a missing source; without one, the line is
    // logged once and later changes stay quiet.
    watches_.push_back(g_bus_watch_name_on_connection(
        session_, name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer w) { static_cast<Watched*>(w)->said = true; },
        [](GDBusConnection*, const gchar*, gpointer w) {
          auto* watched = static_cast<Watched*>(w);
          if (watched->said) return;
          watched->said = true;
          diag(missing_source_line(watched->source));
        },
        first, [](gpointer w) { delete static_cast<Watched*>(w); }));
  }

  static void on_active_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                GVariant* parameters, gpointer data) {
    auto* watched = static_cast<Watched*>(data);
    // A signal's sender decides its contents, and g_variant_get needs the exact type, so another
    // shape is ignored. The end of a screen saver is passed on too, as active false.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean active = FALSE;
    g_variant_get(parameters, "(b)", &active);
    watched->self->tell(watched->source, active);
  }

  // --- the system bus (logind) ---
  static void on_system_bus(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
      if (cancelled_error(error)) return;
      say_missing({LockSource::LogindLock, LockSource::LogindLockedHint, LockSource::PrepareForSleep});
      return;
    }
    auto* self = static_cast<GtkLockSources*>(data);
    self->system_ = ObjectRef<GDBusConnection>(bus);
    // Sleep is announced on logind's fixed manager path, so this needs no session. The lock
    // signals do, hence the question that follows.
    self->subscriptions_.emplace_back(
        bus, g_dbus_connection_signal_subscribe(bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                                "PrepareForSleep", "/org/freedesktop/login1", nullptr,
                                                G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep, self, nullptr));
    g_dbus_connection_call(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(getpid())),
                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusCallMs, self->cancel_,
                           on_session_path, self);
  }

  static void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GVariant* parameters, gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean going = FALSE;
    g_variant_get(parameters, "(b)", &going);
    static_cast<GtkLockSources*>(data)->tell(LockSource::PrepareForSleep, going);
  }

  static void on_session_path(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
      if (cancelled_error(error)) return;
      // No logind, or this process is in no session of it.
      say_missing({LockSource::LogindLock, LockSource::LogindLockedHint, LockSource::PrepareForSleep});
      return;
    }
    const gchar* path = nullptr;
    // The "&o" borrows the path from the reply, which is why the reply is released only after both
    // subscriptions have taken it.
    g_variant_get(reply, "(&o)", &path);
    auto* self = static_cast<GtkLockSources*>(data);
    GDBusConnection* bus = self->system_;
    self->subscriptions_.emplace_back(
        bus, g_dbus_connection_signal_subscribe(bus, "org.freedesktop.login1", "org.freedesktop.login1.Session",
                                                "Lock", path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_session_lock,
                                                self, nullptr));
    // The interface name is matched against the signal's first argument, so only changes to the
    // session's own properties arrive.
    self->subscriptions_.emplace_back(
        bus, g_dbus_connection_signal_subscribe(bus, "org.freedesktop.login1", "org.freedesktop.DBus.Properties",
                                                "PropertiesChanged", path, "org.freedesktop.login1.Session",
                                                G_DBUS_SIGNAL_FLAGS_NONE, on_session_properties, self, nullptr));
    g_variant_unref(reply);
  }

  static void on_session_lock(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                              gpointer data) {
    static_cast<GtkLockSources*>(data)->tell(LockSource::LogindLock, true);
  }

  static void on_session_properties(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                    GVariant* parameters, gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    GVariant* changed = g_variant_get_child_value(parameters, 1);
    gboolean hint = FALSE;
    // The dictionary holds just what changed. Without this check, a change to some other property
    // would be told as LockedHint false.
    bool has = g_variant_lookup(changed, "LockedHint", "b", &hint);
    g_variant_unref(changed);
    if (has) static_cast<GtkLockSources*>(data)->tell(LockSource::LogindLockedHint, hint);
  }

  bool started_ = false;
  std::function<void(const LockSignal&)> heard_;
  ObjectRef<GCancellable> cancel_;
  ObjectRef<GDBusConnection> session_;
  ObjectRef<GDBusConnection> system_;
  // The connection is kept beside each id because ids belong to one bus and the list mixes both.
  std::vector<std::pair<GDBusConnection*, guint>> subscriptions_;
  std::vector<guint> watches_;
  LockSource idle_source_ = LockSource::OwnInput;
  std::optional<milliseconds> idle_limit_;
  IdleCrossing crossing_;
  SourceId idle_look_;
  gulong input_hook_ = 0;
  // In microseconds of the monotonic clock, so setting the wall clock doesn't make anyone idle.
  gint64 last_input_ = 0;
  // True from the moment the monitor is first asked, not from its first answer; a failed call
  // clears it.
  bool mutter_ = false;
  bool said_mutter_ = false;
#ifdef GDK_WINDOWING_X11
  // GDK's own connection, borrowed and not closed here. Non-null means that the X server's idle
  // time is in use.
  Display* x_display_ = nullptr;
#endif
};

}  // namespace merivane::gtk

namespace merivane {

// The bus callbacks and the timer hold no share in this pointer, so the sources work only as long
// as the caller keeps it; letting go of the last one stops them.
std::shared_ptr<LockSources> make_gtk_lock_sources() { return std::make_shared<gtk::GtkLockSources>(); }

}  // namespace merivane
