#!/usr/bin/python3
# A tray host for tests: owns org.kde.StatusNotifierWatcher on the session bus, says that
# a host is registered, and appends "{sender} {path}" to RECORD for each item that
# registers, one a line. READY is created once the name is owned.
#   sni_watcher.py RECORD READY
import sys

from gi.repository import GLib

from bus_stand_in import serve

XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""
record, ready = sys.argv[1], sys.argv[2]
items = []


def on_call(conn, sender, path, iface, method, params, invocation):
    (arg,) = params.unpack()
    if method == "RegisterStatusNotifierItem":
        # An item names its object path (or its bus name, then at the usual path).
        item_path = arg if arg.startswith("/") else "/StatusNotifierItem"
        bus = sender if arg.startswith("/") else arg
        items.append(bus + item_path)
        with open(record, "a") as f:
            f.write(bus + " " + item_path + "\n")
        conn.emit_signal(None, path, iface, "StatusNotifierItemRegistered",
                         GLib.Variant("(s)", (bus + item_path,)))
    invocation.return_value(None)


def get_property(_conn, _sender, _path, _iface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


serve("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", XML, on_call, ready, get_property)
