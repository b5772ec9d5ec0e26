#!/usr/bin/python3
"""A small X client that records what the keyboard gives it: one GTK window holding a text entry.

Writes one JSON object a line on standard output:
  {"window": <X window id>}          once the window is on screen
  {"focus": true|false}              the window gains or loses the keyboard focus
  {"key": <keyval name>, "ctrl": b, "shift": b, "alt": b}   every key press, before the entry handles it
  {"text": <the entry's text>}       every change of the entry's text (typed or pasted)
Reads commands on standard input: "clear" empties the entry (then {"cleared": true}); end of input quits.
"""
import json
import os
import sys

# The entry's own input method, whatever the desktop around the test would choose.
os.environ["GTK_IM_MODULE"] = "gtk-im-context-simple"

import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11, GLib, Gtk  # noqa: E402,F401  (GdkX11 gives get_xid)


def say(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def main():
    window = Gtk.Window(title="teko-registro-de-teclas")
    window.set_default_size(400, 80)
    entry = Gtk.Entry()
    window.add(entry)

    def on_key(_widget, event):
        state = event.get_state()
        say({
            "key": Gdk.keyval_name(event.keyval),
            "ctrl": bool(state & Gdk.ModifierType.CONTROL_MASK),
            "shift": bool(state & Gdk.ModifierType.SHIFT_MASK),
            "alt": bool(state & Gdk.ModifierType.MOD1_MASK),
        })
        return False

    window.connect("key-press-event", on_key)
    window.connect("focus-in-event", lambda *_: say({"focus": True}) or False)
    window.connect("focus-out-event", lambda *_: say({"focus": False}) or False)
    entry.connect("changed", lambda e: say({"text": e.get_text()}))
    window.connect("map-event", lambda w, _e: say({"window": w.get_window().get_xid()}) or False)
    window.connect("destroy", Gtk.main_quit)

    def on_input(source, _condition):
        line = source.readline()
        if not line:
            Gtk.main_quit()
            return False
        if line.strip() == "clear":
            entry.set_text("")
            say({"cleared": True})
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, lambda ch, cond: on_input(sys.stdin, cond))
    window.show_all()
    entry.grab_focus()
    Gtk.main()


if __name__ == "__main__":
    main()
