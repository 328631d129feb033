"""The question dialog of the application, as the accessibility tree shows it.

  question_atspi.py PROGRAM          prints one JSON line: {"texts": [...],
                                     "buttons": [...], "default": NAME} for
                                     the dialog on screen, or {} when none is
  question_atspi.py PROGRAM NAME     presses the dialog's button NAME

Run with Debian's /usr/bin/python3, which has the AT-SPI bindings.
"""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

SKIP_ROLES = {Atspi.Role.DOCUMENT_WEB, Atspi.Role.DOCUMENT_FRAME}
DIALOG_ROLES = {Atspi.Role.ALERT, Atspi.Role.DIALOG}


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
    return states.contains(Atspi.StateType.SHOWING)


def dialog(program):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_name() != program:
            continue
        for j in range(app.get_child_count()):
            top = app.get_child_at_index(j)
            if top is not None and top.get_role() in DIALOG_ROLES and showing(top):
                return top
    return None


def main():
    program = sys.argv[1]
    top = dialog(program)
    if top is None:
        print("{}")
        return
    texts, buttons, default, wanted = [], [], "", None
    for node in walk(top):
        try:
            role, name = node.get_role(), node.get_name() or ""
        except Exception:
            continue
        if role == Atspi.Role.LABEL and name and showing(node):
            texts.append(name)
        if role == Atspi.Role.PUSH_BUTTON and showing(node):
            buttons.append(name)
            if node.get_state_set().contains(Atspi.StateType.IS_DEFAULT):
                default = name
            if len(sys.argv) > 2 and name == sys.argv[2]:
                wanted = node
    if len(sys.argv) > 2:
        if wanted is None:
            sys.exit("no button " + sys.argv[2])
        wanted.get_action_iface().do_action(0)
        return
    print(json.dumps({"texts": texts, "buttons": buttons, "default": default}))


main()
