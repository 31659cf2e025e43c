# What the tests' stand-in desktop services share: own a name on the session bus, serve
# one interface there (with its properties when get_property is given), and create the
# READY file once the name is owned. Losing the name (another owner, no bus) ends the
# program with status 1.
import sys

from gi.repository import Gio, GLib


def serve(bus_name, object_path, xml, on_call, ready, get_property=None):
    node = Gio.DBusNodeInfo.new_for_xml(xml)

    def on_bus(conn, _name):
        if get_property is None:
            conn.register_object(object_path, node.interfaces[0], on_call)
        else:
            conn.register_object(object_path, node.interfaces[0], on_call, get_property)

    def on_name(_conn, _name):
        open(ready, "w").close()

    Gio.bus_own_name(Gio.BusType.SESSION, bus_name, Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                     lambda *a: sys.exit(1))
    GLib.MainLoop().run()
