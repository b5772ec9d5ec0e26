# A stand-in for logind's Manager on a private bus used as the system bus: Inhibit answers the write end of a
# pipe, as logind answers the write end of a FIFO, and the stand-in watches the read end to see the lock let
# go. Prints one JSON line per thing that happens: {"ready"}, {"inhibit": [what, who, why, mode]},
# {"released": n} (the n-th lock's descriptor was closed everywhere).
import json
import os
import sys

import gi
from gi.repository import Gio, GLib

MANAGER = '''<node><interface name="org.freedesktop.login1.Manager">
  <method name="Inhibit">
    <arg name="what" type="s" direction="in"/><arg name="who" type="s" direction="in"/>
    <arg name="why" type="s" direction="in"/><arg name="mode" type="s" direction="in"/>
    <arg name="pipe_fd" type="h" direction="out"/>
  </method>
</interface></node>'''

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
locks = []


def say(**what):
    print(json.dumps(what), flush=True)


def on_call(conn, sender, path, iface, method, params, invocation):
    if method != 'Inhibit':
        invocation.return_dbus_error('org.freedesktop.DBus.Error.UnknownMethod', method)
        return
    n = len(locks) + 1
    read_end, write_end = os.pipe()
    locks.append(read_end)

    def gone(fd, condition):
        say(released=n)
        os.close(fd)
        return False

    GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, read_end, GLib.IOCondition.HUP | GLib.IOCondition.ERR, gone)
    say(inhibit=list(params.unpack()))
    fds = Gio.UnixFDList.new_from_array([write_end])  # the list owns the write end from here on
    invocation.return_value_with_unix_fd_list(GLib.Variant('(h)', (0,)), fds)


info = Gio.DBusNodeInfo.new_for_xml(MANAGER).interfaces[0]
bus.register_object('/org/freedesktop/login1', info, on_call, None, None)
bus.call_sync('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'RequestName',
              GLib.Variant('(su)', ('org.freedesktop.login1', 4)), GLib.VariantType('(u)'), Gio.DBusCallFlags.NONE,
              -1, None)
say(ready=True)
GLib.MainLoop().run()
