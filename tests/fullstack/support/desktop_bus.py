# The desktop's side of a private session bus: a StatusNotifier watcher (what a panel or a shell extension that
# shows tray icons provides) and a notification server. Prints one JSON line per thing it is asked; takes
# commands on standard input, one a line:
#   watcher   the watcher takes its name (a panel starting after the program)
#   host      a host registers with the watcher (the panel now shows tray icons)
#   unhost    the host goes
# Arguments: --watcher (the watcher is there from the start), --host (with a host from the start),
# --no-notifications (no notification server: a bare window manager's session).
import json
import sys

import gi
from gi.repository import Gio, GLib

WATCHER = '''<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
  <signal name="StatusNotifierHostUnregistered"/>
</interface></node>'''

NOTIFICATIONS = '''<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface></node>'''

WATCHER_PATH = '/StatusNotifierWatcher'
state = {'host': '--host' in sys.argv, 'items': [], 'notifications': 0}
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def say(**what):
    print(json.dumps(what), flush=True)


def watcher_call(conn, sender, path, iface, method, params, invocation):
    if method == 'RegisterStatusNotifierItem':
        state['items'].append(params.unpack()[0])
        say(item=params.unpack()[0], sender=sender)
    invocation.return_value(None)


def watcher_property(conn, sender, path, iface, prop):
    say(get=prop)
    if prop == 'IsStatusNotifierHostRegistered':
        return GLib.Variant('b', state['host'])
    if prop == 'RegisteredStatusNotifierItems':
        return GLib.Variant('as', state['items'])
    return GLib.Variant('i', 0)


def notifications_call(conn, sender, path, iface, method, params, invocation):
    if method == 'Notify':
        args = params.unpack()
        state['notifications'] += 1
        say(notify={'summary': args[3], 'body': args[4]})
        invocation.return_value(GLib.Variant('(u)', (state['notifications'],)))
    elif method == 'GetCapabilities':
        invocation.return_value(GLib.Variant('(as)', (['body'],)))
    elif method == 'GetServerInformation':
        invocation.return_value(GLib.Variant('(ssss)', ('prueba', 'teko', '1', '1.2')))
    else:
        invocation.return_value(None)


def own(name, xml, path, method_call, get_property=None):
    info = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
    bus.register_object(path, info, method_call, get_property, None)
    reply = bus.call_sync('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'RequestName',
                          GLib.Variant('(su)', (name, 4)), GLib.VariantType('(u)'), Gio.DBusCallFlags.NONE, -1, None)
    say(owned=name, reply=reply.unpack()[0])


def set_host(present):
    state['host'] = present
    signal = 'StatusNotifierHostRegistered' if present else 'StatusNotifierHostUnregistered'
    bus.emit_signal(None, WATCHER_PATH, 'org.kde.StatusNotifierWatcher', signal, None)
    bus.flush_sync(None)
    say(host=present)


def on_command(channel, condition):
    line = channel.readline()
    if not line:
        loop.quit()
        return False
    command = line.strip()
    if command == 'watcher':
        own('org.kde.StatusNotifierWatcher', WATCHER, WATCHER_PATH, watcher_call, watcher_property)
    elif command == 'host':
        set_host(True)
    elif command == 'unhost':
        set_host(False)
    return True


if '--no-notifications' not in sys.argv:
    own('org.freedesktop.Notifications', NOTIFICATIONS, '/org/freedesktop/Notifications', notifications_call)
if '--watcher' in sys.argv:
    own('org.kde.StatusNotifierWatcher', WATCHER, WATCHER_PATH, watcher_call, watcher_property)
loop = GLib.MainLoop()
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP,
                  on_command)
say(ready=True)
loop.run()
