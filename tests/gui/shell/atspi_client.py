#!/usr/bin/python3
"""A screen reader's view of the window, for the X11 tier: finds, presses and fills accessible
objects of the application named "Ravik" through libatspi.

  atspi_client.py find ROLE NAME        prints the object's extents once it shows
  atspi_client.py press NAME            the button's first action
  atspi_client.py set NAME TEXT         the text field's whole content
  atspi_client.py text NAME             prints the text field's content
  atspi_client.py dump                  prints every object's role and name
Each waits up to the deadline (seconds, env ATSPI_DEADLINE, default 20) for the object to show;
exit status 1 when it never did.
"""
import os
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

ROLES = {
    "button": Atspi.Role.PUSH_BUTTON,
    "entry": Atspi.Role.ENTRY,
    "password": Atspi.Role.PASSWORD_TEXT,
    "label": Atspi.Role.LABEL,
    "frame": Atspi.Role.FRAME,
}


def application():
    desktop = Atspi.get_desktop(0)
    desktop.clear_cache()
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == "Ravik":
            app.clear_cache()
            return app
    return None


def walk(node):
    yield node
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from walk(child)


def find(name, roles):
    app = application()
    if app is None:
        return None
    for node in walk(app):
        if node.get_name() == name and node.get_role() in roles:
            return node
    return None


def wait_for(name, roles):
    deadline = time.monotonic() + float(os.environ.get("ATSPI_DEADLINE", "20"))
    while True:
        try:
            node = find(name, roles)
        except (GLib.Error, AttributeError):
            node = None  # the tree changed under the walk: look again
        if node is not None:
            return node
        if time.monotonic() > deadline:
            return None
        time.sleep(0.05)  # the tree has no change signal of its own that this client listens to


def main(argv):
    cmd = argv[1]
    if cmd == "find":
        node = wait_for(argv[3], [ROLES[argv[2]]])
        if node is None:
            return 1
        e = node.get_extents(Atspi.CoordType.WINDOW)
        states = node.get_state_set()
        enabled = states.contains(Atspi.StateType.ENABLED)
        print(f"{node.get_role_name()}|{node.get_name()}|{e.x},{e.y},{e.width},{e.height}|"
              f"{'enabled' if enabled else 'disabled'}|{','.join(node.get_interfaces())}")
        return 0
    if cmd == "press":
        node = wait_for(argv[2], [Atspi.Role.PUSH_BUTTON, Atspi.Role.LIST_ITEM, Atspi.Role.CHECK_BOX])
        if node is None:
            return 1
        action = node.get_action_iface()
        print(action.get_action_name(0))
        return 0 if action.do_action(0) else 2
    if cmd == "set":
        node = wait_for(argv[2], [Atspi.Role.ENTRY, Atspi.Role.PASSWORD_TEXT])
        if node is None:
            return 1
        if not node.get_editable_text_iface().set_text_contents(argv[3]):
            return 2
        print("ok")
        return 0
    if cmd == "text":
        node = wait_for(argv[2], [Atspi.Role.ENTRY])
        if node is None:
            return 1
        print(node.get_text_iface().get_text(0, -1))
        return 0
    if cmd == "dump":
        app = application()
        for node in walk(app) if app is not None else []:
            print(f"{node.get_role_name()}|{node.get_name()}")
        return 0
    return 3


if __name__ == "__main__":
    sys.exit(main(sys.argv))
