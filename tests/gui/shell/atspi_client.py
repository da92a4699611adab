#!/usr/bin/python3
"""A screen reader's view of the window, for the X11 tier: finds, presses, focuses and fills
accessible objects of the application named "Ravik" through libatspi, and reads them back.

  atspi_client.py find ROLE NAME        prints the object's extents once it shows
  atspi_client.py press NAME            the control's first action
  atspi_client.py focus NAME            Component.GrabFocus on the control
  atspi_client.py set NAME TEXT         the text field's whole content
  atspi_client.py text NAME             prints the text field's content
  atspi_client.py read NAME             prints what the Text interface tells of the field
  atspi_client.py states NAME           prints the control's role and states
  atspi_client.py screen                prints every object of the active window:
                                        role|name|states|description|labelled-by
  atspi_client.py focused               prints the focused object's role|name
  atspi_client.py listen EVENT SECONDS [PART]
                                        prints "ready", then the text of the first such event
                                        (the first whose text holds PART, when given)
  atspi_client.py dump                  prints every object's role and name
Each waits up to the deadline (seconds, env ATSPI_DEADLINE, default 20) for the object to show;
exit status 1 when it never did. With RAVIK_PID set, only the program of that process is read.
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
CONTROLS = [Atspi.Role.PUSH_BUTTON, Atspi.Role.LIST_ITEM, Atspi.Role.CHECK_BOX, Atspi.Role.RADIO_BUTTON,
            Atspi.Role.PAGE_TAB, Atspi.Role.TOGGLE_BUTTON, Atspi.Role.MENU_ITEM, Atspi.Role.MENU,
            Atspi.Role.COMBO_BOX, Atspi.Role.ENTRY, Atspi.Role.PASSWORD_TEXT, Atspi.Role.TEXT]
STATES = ["active", "checkable", "checked", "editable", "enabled", "expandable", "expanded", "focusable",
          "focused", "has_popup", "modal", "multi_line", "read_only", "selectable", "selected", "single_line"]


def application():
    desktop = Atspi.get_desktop(0)
    desktop.clear_cache()
    want = os.environ.get("RAVIK_PID")
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_name() != "Ravik":
            continue
        if want and str(app.get_process_id()) != want:
            continue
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


def states_of(node):
    s = node.get_state_set()
    return [n for n in STATES if s.contains(getattr(Atspi.StateType, n.upper()))]


def active_window(app):
    for i in range(app.get_child_count()):
        w = app.get_child_at_index(i)
        if w is not None and w.get_state_set().contains(Atspi.StateType.ACTIVE):
            return w
    return None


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
        node = wait_for(argv[2], CONTROLS)
        if node is None:
            return 1
        action = node.get_action_iface()
        print(action.get_action_name(0))
        return 0 if action.do_action(0) else 2
    if cmd == "focus":
        node = wait_for(argv[2], CONTROLS)
        if node is None:
            return 1
        print("ok" if node.get_component_iface().grab_focus() else "refused")
        return 0
    if cmd == "set":
        node = wait_for(argv[2], [Atspi.Role.ENTRY, Atspi.Role.PASSWORD_TEXT, Atspi.Role.TEXT])
        if node is None:
            return 1
        if not node.get_editable_text_iface().set_text_contents(argv[3]):
            return 2
        print("ok")
        return 0
    if cmd == "text":
        node = wait_for(argv[2], [Atspi.Role.ENTRY, Atspi.Role.TEXT])
        if node is None:
            return 1
        print(node.get_text_iface().get_text(0, -1))
        return 0
    if cmd == "read":
        # What a screen reader asks of a field when it lands on it.
        node = wait_for(argv[2], [Atspi.Role.ENTRY, Atspi.Role.TEXT, Atspi.Role.PASSWORD_TEXT])
        if node is None:
            return 1
        t = node.get_text_iface()
        count = t.get_character_count()
        caret = t.get_caret_offset()
        word = t.get_string_at_offset(0, Atspi.TextGranularity.WORD)
        line = t.get_text_at_offset(0, Atspi.TextBoundaryType.LINE_START)
        attrs = t.get_text_attributes(0)
        print(f"count={count}|caret={caret}|selections={t.get_n_selections()}|word={word.content}|"
              f"line={line.content}|attributes={len(attrs[0]) if attrs else 0}|"
              f"default={len(t.get_default_attributes())}")
        return 0
    if cmd == "states":
        node = wait_for(argv[2], CONTROLS + [Atspi.Role.LABEL])
        if node is None:
            return 1
        print(f"{node.get_role_name()}|{','.join(states_of(node))}")
        return 0
    if cmd == "screen":
        app = application()
        window = active_window(app) if app is not None else None
        if window is None:
            return 1
        print(f"window|{window.get_role_name()}|{window.get_name()}")
        for node in walk(window):
            if node is window:
                continue
            labelled = ""
            for r in node.get_relation_set():
                if r.get_relation_type() == Atspi.RelationType.LABELLED_BY and r.get_n_targets() > 0:
                    labelled = r.get_target(0).get_name()
            print(f"{node.get_role_name()}|{node.get_name()}|{','.join(states_of(node))}|"
                  f"{node.get_description()}|{labelled}")
        return 0
    if cmd == "focused":
        app = application()
        for node in walk(app) if app is not None else []:
            if node.get_state_set().contains(Atspi.StateType.FOCUSED):
                print(f"{node.get_role_name()}|{node.get_name()}")
                return 0
        return 1
    if cmd == "listen":
        got = []

        part = argv[4] if len(argv) > 4 else ""

        def on_event(event):
            text = event.any_data if isinstance(event.any_data, str) else event.source.get_name()
            if part not in text:
                return
            got.append(text)
            loop.quit()

        loop = GLib.MainLoop()
        listener = Atspi.EventListener.new(on_event)
        listener.register(argv[2])
        GLib.timeout_add(int(float(argv[3]) * 1000), loop.quit)
        print("ready", flush=True)
        loop.run()
        listener.deregister(argv[2])
        if not got:
            return 1
        print(got[0], flush=True)
        return 0
    if cmd == "dump":
        app = application()
        for node in walk(app) if app is not None else []:
            print(f"{node.get_role_name()}|{node.get_name()}")
        return 0
    return 3


if __name__ == "__main__":
    sys.exit(main(sys.argv))
