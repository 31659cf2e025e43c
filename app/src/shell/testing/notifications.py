#!/usr/bin/python3
# A notification server for tests: owns org.freedesktop.Notifications on the session bus
# and appends each notification it gets to RECORD as one JSON line (app, title, body).
# READY is created once the name is owned.
#   notifications.py RECORD READY
import json
import sys

from gi.repository import GLib

from bus_stand_in import serve

XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>
"""
record, ready = sys.argv[1], sys.argv[2]
count = 0


def on_call(_conn, _sender, _path, _iface, method, params, invocation):
    global count
    if method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body", "body-markup"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("recorder", "zorv", "1", "1.2")))
    elif method == "Notify":
        app, _replaces, _icon, title, body = params.unpack()[:5]
        with open(record, "a") as f:
            f.write(json.dumps({"app": app, "title": title, "body": body}) + "\n")
        count += 1
        invocation.return_value(GLib.Variant("(u)", (count,)))
    else:
        invocation.return_value(None)


serve("org.freedesktop.Notifications", "/org/freedesktop/Notifications", XML, on_call, ready)
