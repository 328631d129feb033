#!/usr/bin/python3
# A stand-in for the desktop's notification server on a private session bus.
# Writes each Notify call as one JSON line to the file named by argv[1]; with
# "--choose <action>" it then emits ActionInvoked for that action, as a
# person's click would, and NotificationClosed after it. "--markup" adds the
# body-markup capability. Prints "ready" once it owns the name.
import json
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>
"""

record = sys.argv[1]
choose = sys.argv[sys.argv.index("--choose") + 1] if "--choose" in sys.argv else None
capabilities = ["body", "actions"] + (["body-markup"] if "--markup" in sys.argv else [])
next_id = [41]
loop = GLib.MainLoop()


def emit(connection, sender, member, args):
    connection.emit_signal(sender, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", member, args)
    return False


def on_call(connection, sender, path, interface, method, params, invocation):
    if method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (capabilities,)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "tests", "1", "1.2")))
    elif method == "CloseNotification":
        invocation.return_value(None)
    elif method == "Notify":
        app_name, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
        next_id[0] += 1
        nid = next_id[0]
        with open(record, "a") as f:
            f.write(json.dumps({"id": nid, "app_name": app_name, "app_icon": icon, "summary": summary, "body": body,
                                "actions": actions, "hints": hints,
                                "expire_timeout": timeout}, default=str) + "\n")
        invocation.return_value(GLib.Variant("(u)", (nid,)))
        if choose and choose in actions[0::2]:
            # Another program's notification first: its id is not ours to act on.
            GLib.timeout_add(50, emit, connection, None, "ActionInvoked", GLib.Variant("(us)", (nid + 1000, choose)))
            GLib.timeout_add(100, emit, connection, sender, "ActionInvoked", GLib.Variant("(us)", (nid, choose)))
            GLib.timeout_add(150, emit, connection, sender, "NotificationClosed", GLib.Variant("(uu)", (nid, 2)))


def on_bus(connection, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    connection.register_object("/org/freedesktop/Notifications", info.interfaces[0], on_call, None, None)


def on_name(connection, name):
    print("ready", flush=True)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                 lambda *a: loop.quit())
loop.run()
