#!/usr/bin/python3
# A stand-in for GNOME's screen saver on a private session bus: owns
# org.gnome.ScreenSaver, prints "ready", and on each SIGUSR1 emits
# ActiveChanged(true) as the desktop does when the screen locks (SIGUSR2:
# ActiveChanged(false)).
import signal

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.gnome.ScreenSaver">
    <method name="GetActive"><arg type="b" direction="out"/></method>
    <signal name="ActiveChanged"><arg type="b"/></signal>
  </interface>
</node>
"""

PATH = "/org/gnome/ScreenSaver"
loop = GLib.MainLoop()
active = [False]
bus = [None]


def on_call(connection, sender, path, interface, method, params, invocation):
    invocation.return_value(GLib.Variant("(b)", (active[0],)))


def say(value):
    active[0] = value
    bus[0].emit_signal(None, PATH, "org.gnome.ScreenSaver", "ActiveChanged", GLib.Variant("(b)", (value,)))
    return True


def on_bus(connection, name):
    bus[0] = connection
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    connection.register_object(PATH, info.interfaces[0], on_call, None, None)


def on_name(connection, name):
    print("ready", flush=True)


GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, lambda: say(True))
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR2, lambda: say(False))
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit() or False)
Gio.bus_own_name(Gio.BusType.SESSION, "org.gnome.ScreenSaver", Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                 lambda *a: loop.quit())
loop.run()
