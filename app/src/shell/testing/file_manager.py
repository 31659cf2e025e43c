#!/usr/bin/python3
# A file manager for tests: owns org.freedesktop.FileManager1 on the session bus and
# appends each URI that ShowItems receives to RECORD, one a line. READY is created once
# the name is owned.
#   file_manager.py RECORD READY
import sys

from bus_stand_in import serve

XML = """
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>
"""
record, ready = sys.argv[1], sys.argv[2]


def on_call(_conn, _sender, _path, _iface, method, params, invocation):
    uris, _startup = params.unpack()
    with open(record, "a") as f:
        for uri in uris:
            f.write(method + " " + uri + "\n")
    invocation.return_value(None)


serve("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", XML, on_call, ready)
