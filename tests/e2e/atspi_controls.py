"""The application's own controls as the accessibility tree shows them.

  atspi_controls.py find-bar PROGRAM        prints one JSON line {"entry":
                                            bool, "text": text, "count":
                                            text}: whether the field named
                                            "Find in page" is on screen, what
                                            it holds, and the label beside it
                                            ("" when none)
  atspi_controls.py question PROGRAM        prints one JSON line {"texts":
                                            [...], "buttons": [...],
                                            "default": NAME} for the question
                                            dialog on screen, or {} when none
  atspi_controls.py question PROGRAM NAME   presses the dialog's button NAME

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


def showing(node, visible_too=False):
    states = node.get_state_set()
    on_screen = states.contains(Atspi.StateType.SHOWING)
    return on_screen and (not visible_too or states.contains(Atspi.StateType.VISIBLE))


def applications(program):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == program:
            yield app


def role_and_name(node):
    try:
        return node.get_role(), node.get_name() or ""
    except Exception:
        return None, ""


def text_of(node):
    try:
        return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
    except Exception:
        return ""


def find_bar(program):
    result = {"entry": False, "text": "", "count": ""}
    for app in applications(program):
        for node in walk(app):
            role, name = role_and_name(node)
            if name == "Find in page" and role in (Atspi.Role.ENTRY, Atspi.Role.TEXT) and showing(node, True):
                result["entry"] = True
                result["text"] = text_of(node)
            if role == Atspi.Role.LABEL and "match" in name and showing(node, True):
                result["count"] = name
    print(json.dumps(result))


def question_dialog(program):
    for app in applications(program):
        for j in range(app.get_child_count()):
            top = app.get_child_at_index(j)
            if top is not None and top.get_role() in DIALOG_ROLES and showing(top):
                return top
    return None


def question(program, press=None):
    top = question_dialog(program)
    if top is None:
        print("{}")
        return
    texts, buttons, default, wanted = [], [], "", None
    for node in walk(top):
        role, name = role_and_name(node)
        if role == Atspi.Role.LABEL and name and showing(node):
            texts.append(name)
        if role == Atspi.Role.PUSH_BUTTON and showing(node):
            buttons.append(name)
            if node.get_state_set().contains(Atspi.StateType.IS_DEFAULT):
                default = name
            if press is not None and name == press:
                wanted = node
    if press is not None:
        if wanted is None:
            sys.exit("no button " + press)
        wanted.get_action_iface().do_action(0)
        return
    print(json.dumps({"texts": texts, "buttons": buttons, "default": default}))


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("find-bar", "question"):
        sys.exit(__doc__)
    if sys.argv[1] == "find-bar":
        find_bar(sys.argv[2])
    else:
        question(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None)


main()
