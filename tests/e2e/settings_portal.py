#!/usr/bin/python3
# A stand-in for the desktop's settings portal on a private session bus: owns
# org.freedesktop.portal.Desktop and answers org.freedesktop.portal.Settings
# for org.freedesktop.appearance color-scheme with the value of argv[1]
# (0 no preference, 1 dark, 2 light). Each line on standard input that is a
# number changes the value and emits SettingChanged, as the desktop does when
# the user switches. Sandboxed web processes ask the same name for proxies:
# the answer is "none". Prints "ready" once it owns the name.
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadAll"><arg type="as" direction="in"/><arg type="a{sa{sv}}" direction="out"/></method>
    <method name="Read">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <method name="ReadOne">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ProxyResolver">
    <method name="Lookup"><arg type="s" direction="in"/><arg type="as" direction="out"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""
PATH = "/org/freedesktop/portal/desktop"
IFACE = "org.freedesktop.portal.Settings"
scheme = [int(sys.argv[1]) if len(sys.argv) > 1 else 0]
bus = [None]
loop = GLib.MainLoop()


def on_proxy_call(connection, sender, path, interface, method, params, invocation):
    invocation.return_value(GLib.Variant("(as)", (["direct://"],)))


def on_call(connection, sender, path, interface, method, params, invocation):
    namespace, key = params.unpack()[:2] if method != "ReadAll" else ("", "")
    if method == "ReadAll":
        invocation.return_value(GLib.Variant("(a{sa{sv}})", (
            {"org.freedesktop.appearance": {"color-scheme": GLib.Variant("u", scheme[0])}},)))
    elif (namespace, key) != ("org.freedesktop.appearance", "color-scheme"):
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "Requested setting not found")
    elif method == "ReadOne":
        invocation.return_value(GLib.Variant("(v)", (GLib.Variant("u", scheme[0]),)))
    else:  # Read wraps the value once more, as portals of version 1 did
        invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", GLib.Variant("u", scheme[0])),)))


def on_property(connection, sender, path, interface, name):
    return GLib.Variant("u", 2)


def on_input(source, condition):
    line = sys.stdin.readline()
    if not line:
        return False
    if line.strip().isdigit() and bus[0] is not None:
        scheme[0] = int(line.strip())
        bus[0].emit_signal(None, PATH, IFACE, "SettingChanged",
                           GLib.Variant("(ssv)", ("org.freedesktop.appearance", "color-scheme",
                                                  GLib.Variant("u", scheme[0]))))
    return True


def on_bus(connection, name):
    bus[0] = connection
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    connection.register_object(PATH, info.interfaces[0], on_call, on_property, None)
    connection.register_object(PATH, info.interfaces[1], on_proxy_call, lambda *a: GLib.Variant("u", 1), None)


def on_name(connection, name):
    print("ready", flush=True)


GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_input)
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                 lambda *a: loop.quit())
loop.run()
