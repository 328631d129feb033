"""The find bar of the application's dashboard window as the accessibility
tree shows it: prints one JSON line {"entry": bool, "count": text} where
"entry" says whether the control named "Find in page" is on screen and
"count" is the text of the label beside it ("" when none).

Run with Debian's /usr/bin/python3, which has the AT-SPI bindings (GObject
introspection's Atspi, the library pyatspi wraps).
"""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# The pages' own trees are large and hold nothing of the window's controls.
SKIP_ROLES = {Atspi.Role.DOCUMENT_WEB, Atspi.Role.DOCUMENT_FRAME}


def walk(node, depth=0):
    if node is None or depth > 30:
        return
    yield node
    try:
        if node.get_role() in SKIP_ROLES:
            return
        count = node.get_child_count()
    except Exception:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def showing(node):
    states = node.get_state_set()
    return states.contains(Atspi.StateType.SHOWING) and states.contains(Atspi.StateType.VISIBLE)


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else "merivane"
    desktop = Atspi.get_desktop(0)
    result = {"entry": False, "count": ""}
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_name() != program:
            continue
        for node in walk(app):
            try:
                name = node.get_name() or ""
                role = node.get_role()
            except Exception:
                continue
            if name == "Find in page" and role in (Atspi.Role.ENTRY, Atspi.Role.TEXT) and showing(node):
                result["entry"] = True
            if role == Atspi.Role.LABEL and ("match" in name) and showing(node):
                result["count"] = name
    print(json.dumps(result))


main()
