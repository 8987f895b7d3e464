#!/usr/bin/python3
"""Prints how many characters each showing password entry of the keyring
prompter's windows holds, one count a line (in no fixed order), read
through the desktop's accessibility interface."""

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def password_entries(node, counts):
    try:
        role = node.get_role()
    except gi.repository.GLib.Error:
        return
    if role == Atspi.Role.PASSWORD_TEXT and node.get_state_set().contains(Atspi.StateType.SHOWING):
        counts.append(Atspi.Text.get_character_count(node))
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            password_entries(child, counts)


def main():
    desktop = Atspi.get_desktop(0)
    counts = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == "gcr-prompter":
            password_entries(app, counts)
    print("\n".join(str(n) for n in counts))


if __name__ == "__main__":
    main()
