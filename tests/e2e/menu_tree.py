# The menu bars of a running application as assistive technology sees them,
# through the accessibility tree (AT-SPI), and their items activated the way
# a screen reader does it (the item's accessible action), not by a click.
#
#   menu_tree.py PID paths                 every window's menu items, one a
#                                          line: "window / menu bar / menu /
#                                          item [keys]"
#   menu_tree.py PID access_keys           every menu and item with its
#                                          access key, one a line: "window /
#                                          menu / item <key>" (<> for none),
#                                          items that can be chosen now only
#   menu_tree.py PID activate WINDOW MENU ITEM
#                                          runs ITEM of MENU in the window
#                                          named WINDOW
#   menu_tree.py - close X_WINDOW_ID       asks the window to close, as a
#                                          window manager's close button does
#                                          (WM_DELETE_WINDOW)
#
# Run with the system's Python (/usr/bin/python3), which has pyatspi.
import ctypes
import ctypes.util
import sys

import pyatspi


def application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.get_process_id() == pid:
            return app
    raise SystemExit(f"no application with pid {pid} in the accessibility tree")


def frames(app):
    for child in app:
        if child is not None and child.getRole() == pyatspi.ROLE_FRAME:
            yield child


def find_role(node, role, depth=0):
    if node is None or depth > 8:
        return None
    if node.getRole() == role:
        return node
    for child in node:
        found = find_role(child, role, depth + 1)
        if found is not None:
            return found
    return None


def items(menu):
    # GTK puts a submenu's items below its menu item, shown or not.
    for child in menu:
        if child is None:
            continue
        role = child.getRole()
        if role in (pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_CHECK_MENU_ITEM, pyatspi.ROLE_MENU):
            yield child
        elif role not in (pyatspi.ROLE_SEPARATOR,):
            yield from items(child)


def keys(item):
    try:
        action = item.queryAction()
        return action.getKeyBinding(0) if action.nActions else ""
    except NotImplementedError:
        return ""


def menu_bar(frame):
    bar = find_role(frame, pyatspi.ROLE_MENU_BAR)
    if bar is None:
        raise SystemExit(f"the window “{frame.name}” has no menu bar")
    return bar


def paths(pid):
    for frame in frames(application(pid)):
        bar = find_role(frame, pyatspi.ROLE_MENU_BAR)
        if bar is None:
            print(f"{frame.name} / (no menu bar)")
            continue
        for menu in items(bar):
            for item in items(menu):
                binding = keys(item)
                # Only the shortcut: the mnemonic part is empty for these items.
                shortcut = binding.split(";")[-1] if binding else ""
                print(f"{frame.name} / menu bar / {menu.name} / {item.name}" + (f" [{shortcut}]" if shortcut else ""))


def access_keys(pid):
    # GTK gives a menu item's keys as "access key;path;shortcut".
    for frame in frames(application(pid)):
        bar = find_role(frame, pyatspi.ROLE_MENU_BAR)
        if bar is None:
            continue
        for menu in items(bar):
            print(f"{frame.name} / {menu.name} <{keys(menu).split(';')[0]}>")
            for item in items(menu):
                # GTK names no access key for an item that cannot be chosen now.
                if item.getState().contains(pyatspi.STATE_SENSITIVE):
                    print(f"{frame.name} / {menu.name} / {item.name} <{keys(item).split(';')[0]}>")


def activate(pid, window, menu_name, item_name):
    for frame in frames(application(pid)):
        if frame.name != window:
            continue
        for menu in items(menu_bar(frame)):
            if menu.name != menu_name:
                continue
            for item in items(menu):
                if item.name == item_name:
                    action = item.queryAction()
                    names = [action.getName(i) for i in range(action.nActions)]
                    index = names.index("click") if "click" in names else 0
                    if not action.doAction(index):
                        raise SystemExit(f"the item “{item_name}” refused its action")
                    return
    raise SystemExit(f"no item “{menu_name} / {item_name}” in a window named “{window}”")


# --- a close request through X, as a window manager sends it -----------------------

class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def close(window_id):
    x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    display = x.XOpenDisplay(None)
    if not display:
        raise SystemExit("no X display")
    event = XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window_id
    event.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.xclient.data[1] = 0  # CurrentTime
    if not x.XSendEvent(display, window_id, 0, 0, ctypes.byref(event)):
        raise SystemExit("the close request could not be sent")
    x.XFlush(display)


def main():
    pid, command, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    pid = int(pid) if pid != "-" else 0
    if command == "paths":
        paths(pid)
    elif command == "access_keys":
        access_keys(pid)
    elif command == "activate":
        activate(pid, *args)
    elif command == "close":
        close(int(args[0]))
    else:
        raise SystemExit(f"unknown command {command}")


if __name__ == "__main__":
    main()
