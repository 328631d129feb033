// Dark mode as the desktop sets it. GNOME 42 and later say "prefer dark"
// through the settings portal (org.freedesktop.appearance color-scheme),
// which GTK 3 does not read; WebKit gives pages prefers-color-scheme from
// GTK's own preference. So the portal's answer, and every change of it, is
// copied there. Nothing here waits: the start goes on while the bus answers.
#include <string>

#include "platform/gtk/gtk_shell_impl.h"
#include "util/log.h"

namespace merivane::gtk {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";

struct ColorSchemeWatch {
  GCancellable* cancel = nullptr;
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
  // GTK's own preference before the portal spoke (a settings.ini may set
  // it): what "no preference" goes back to.
  gboolean initial_prefer_dark = FALSE;
};

ColorSchemeWatch& watch() {
  static ColorSchemeWatch w;
  return w;
}

// The portal's value: 0 no preference, 1 prefer dark, 2 prefer light. Old
// portals' Read wraps it in one more variant.
void apply_color_scheme(GVariant* value) {
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  if (!value) return;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    guint32 scheme = g_variant_get_uint32(value);
    gboolean dark = scheme == 1 ? TRUE : scheme == 2 ? FALSE : watch().initial_prefer_dark;
    if (GtkSettings* settings = gtk_settings_get_default())
      g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
  }
  g_variant_unref(value);
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer) {
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  if (g_strcmp0(ns, kAppearance) == 0 && g_strcmp0(key, kColorScheme) == 0)
    apply_color_scheme(value);
  else
    g_variant_unref(value);
}

void on_read(GObject* source, GAsyncResult* result, gpointer);

void on_read_one(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    apply_color_scheme(value);
    return;
  }
  // A desktop without the portal is common (no GNOME, a bare session):
  // GTK's theme decides there, and nothing is worth a line.
  bool quiet = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
               g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
               g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
  bool old_portal = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
  g_clear_error(&error);
  // Portals before version 2 know only Read.
  if (old_portal)
    g_dbus_connection_call(G_DBUS_CONNECTION(source), kPortal, kPortalPath, kSettings, "Read",
                           g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, watch().cancel, on_read, nullptr);
  else if (!quiet)
    shell_diag("the desktop's settings portal does not say whether it prefers dark pages; following GTK's theme");
}

void on_read(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  g_clear_error(&error);
  if (!reply) return;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  apply_color_scheme(value);
}

void on_bus(GObject*, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus) {
    g_clear_error(&error);  // no session bus: GTK's theme decides alone
    return;
  }
  ColorSchemeWatch& w = watch();
  w.bus = bus;
  // Subscribed first, so that a change between the read and its answer is
  // not missed.
  w.subscription = g_dbus_connection_signal_subscribe(bus, kPortal, kSettings, "SettingChanged", kPortalPath,
                                                      kAppearance, G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed,
                                                      nullptr, nullptr);
  // No auto-start: a desktop without the portal answers at once that there
  // is none, rather than starting one.
  g_dbus_connection_call(bus, kPortal, kPortalPath, kSettings, "ReadOne",
                         g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, w.cancel, on_read_one, nullptr);
}

}  // namespace

void GtkShell::follow_desktop_color_scheme() {
  ColorSchemeWatch& w = watch();
  if (w.cancel) return;
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_get(settings, "gtk-application-prefer-dark-theme", &w.initial_prefer_dark, nullptr);
  w.cancel = g_cancellable_new();
  g_bus_get(G_BUS_TYPE_SESSION, w.cancel, on_bus, nullptr);
}

void GtkShell::stop_following_color_scheme() {
  ColorSchemeWatch& w = watch();
  if (w.cancel) {
    g_cancellable_cancel(w.cancel);
    g_clear_object(&w.cancel);
  }
  if (w.bus) {
    if (w.subscription) g_dbus_connection_signal_unsubscribe(w.bus, w.subscription);
    w.subscription = 0;
    g_clear_object(&w.bus);
  }
}

}  // namespace merivane::gtk
