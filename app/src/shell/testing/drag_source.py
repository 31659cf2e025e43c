#!/usr/bin/env python3
"""A window at the top left of the screen that drags one address as text/uri-list: the
desktop tests press on it, move the pointer onto the program's window and let go, with
xdotool. It prints one line, flushed, when its window is shown ("shown"), when a drag
begins ("begun"), when a drop target accepts or refuses the drag ("accepted", "refused")
and when the drag ends ("ended")."""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

uri = sys.argv[1]


def say(line):
    print(line, flush=True)


def on_begin(_widget, context):
    say("begun")
    context.connect("action-changed", lambda _c, action: say("accepted" if action else "refused"))


window = Gtk.Window(title="drag source")
window.set_default_size(80, 80)
window.move(0, 0)
box = Gtk.EventBox()
window.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)],
                    Gdk.DragAction.COPY)
box.connect("drag-data-get", lambda _w, _c, data, _i, _t: data.set_uris([uri]))
box.connect("drag-begin", on_begin)
box.connect("drag-end", lambda _w, _c: say("ended"))
window.connect("map-event", lambda *_: say("shown"))
window.show_all()
Gtk.main()
