#!/usr/bin/python3
"""A fake udisks2 on a D-Bus bus for tests: one removable USB drive with three FAT file systems (the
keyboard's bootloader unmounted, a stick labelled otherwise, the bootloader already mounted) and an internal
disk's bootloader-labelled one. Filesystem.Mount answers a mount point and is logged, one object path per
line, to the file given; with --refuse it fails with NotAuthorized. Prints "ready" once its name is owned."""
import sys
from gi.repository import Gio, GLib

log_path = sys.argv[1]
refuse = "--refuse" in sys.argv
BASE = "/org/freedesktop/UDisks2"
XML = """<node>
 <interface name="org.freedesktop.DBus.ObjectManager">
  <method name="GetManagedObjects"><arg type="a{oa{sa{sv}}}" direction="out"/></method>
 </interface>
 <interface name="org.freedesktop.UDisks2.Filesystem">
  <method name="Mount"><arg type="a{sv}" direction="in"/><arg type="s" direction="out"/></method>
 </interface>
</node>"""
node = Gio.DBusNodeInfo.new_for_xml(XML)

def ay(text):
    return GLib.Variant("ay", list(text.encode()) + [0])

def block(label, drive, mounted):
    return {
        "org.freedesktop.UDisks2.Block": {
            "IdType": GLib.Variant("s", "vfat"), "IdLabel": GLib.Variant("s", label),
            "Drive": GLib.Variant("o", drive)},
        "org.freedesktop.UDisks2.Filesystem": {
            "MountPoints": GLib.Variant("aay", [ay("/media/x/" + label)] if mounted else [])},
    }

usb = BASE + "/drives/Raspberry_Pi_RP2"
disk = BASE + "/drives/Internal"
objects = {
    usb: {"org.freedesktop.UDisks2.Drive": {"Removable": GLib.Variant("b", True), "ConnectionBus": GLib.Variant("s", "usb")}},
    disk: {"org.freedesktop.UDisks2.Drive": {"Removable": GLib.Variant("b", False), "ConnectionBus": GLib.Variant("s", "")}},
    BASE + "/block_devices/sdb1": block("RPI-RP2", usb, False),
    BASE + "/block_devices/sdb2": block("PENDRIVE", usb, False),
    BASE + "/block_devices/sdb3": block("RP2350", usb, True),
    BASE + "/block_devices/sda9": block("RPI-RP2", disk, False),
}

def call(conn, sender, path, iface, method, params, inv):
    if iface == "org.freedesktop.DBus.ObjectManager":
        inv.return_value(GLib.Variant("(a{oa{sa{sv}}})", (objects,)))
    elif method == "Mount":
        with open(log_path, "a") as f:
            f.write(path + "\n")
        if refuse:
            inv.return_dbus_error("org.freedesktop.UDisks2.Error.NotAuthorized", "Not authorized")
        else:
            inv.return_value(GLib.Variant("(s)", ("/media/x/mounted",)))

def on_bus(conn, name):
    conn.register_object(BASE, node.interfaces[0], call, None, None)
    for path in objects:
        if "block_devices" in path:
            conn.register_object(path, node.interfaces[1], call, None, None)

def on_name(conn, name):
    print("ready", flush=True)

address = sys.argv[2]
conn = Gio.DBusConnection.new_for_address_sync(
    address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
on_bus(conn, None)
Gio.bus_own_name_on_connection(conn, "org.freedesktop.UDisks2", Gio.BusNameOwnerFlags.NONE, on_name, None)
GLib.MainLoop().run()
