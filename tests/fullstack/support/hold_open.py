#!/usr/bin/env python3
"""Holds a program at the moment it opens one file, until the test lets it go.

Usage: hold_open.py DIR NAME

Watches DIR with fanotify permission events. The first open of DIR/NAME (creating it included) is held:
the opening thread waits in the kernel until a line arrives on standard input. Every other open in DIR goes
on at once, and so does everything after the release. Prints "ready" once it watches, "held" when it holds
the open and "released" once it let it go. Needs CAP_SYS_ADMIN. Ending the helper lets any held open go.
"""
import ctypes
import os
import select
import struct
import sys

FAN_CLOEXEC = 0x1
FAN_CLASS_CONTENT = 0x4
FAN_MARK_ADD = 0x1
FAN_OPEN_PERM = 0x10000
FAN_EVENT_ON_CHILD = 0x08000000
FAN_ALLOW = 0x1
AT_FDCWD = -100
META = struct.Struct("=IBBHQii")  # event_len, vers, reserved, metadata_len, mask, fd, pid
RESPONSE = struct.Struct("=iI")   # fd, response

directory, name = sys.argv[1], sys.argv[2]
libc = ctypes.CDLL(None, use_errno=True)
libc.fanotify_init.argtypes = [ctypes.c_uint, ctypes.c_uint]
libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]
fan = libc.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, os.O_RDONLY | getattr(os, "O_LARGEFILE", 0))
if fan < 0:
    sys.exit(f"fanotify_init: {os.strerror(ctypes.get_errno())}")
if libc.fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, directory.encode()) != 0:
    sys.exit(f"fanotify_mark: {os.strerror(ctypes.get_errno())}")


def say(word):
    sys.stdout.write(word + "\n")
    sys.stdout.flush()


def allow(fd):
    os.write(fan, RESPONSE.pack(fd, FAN_ALLOW))
    os.close(fd)


say("ready")
held = None
done = False
while True:
    readable, _, _ = select.select([fan, sys.stdin], [], [])
    if sys.stdin in readable:
        line = sys.stdin.readline()
        if held is not None:
            allow(held)
            held = None
            say("released")
        done = True
        if not line:  # the test went away: nothing more to hold
            break
    if fan in readable:
        data = os.read(fan, 64 * 1024)
        at = 0
        while at + META.size <= len(data):
            length, _, _, _, mask, fd, _ = META.unpack_from(data, at)
            at += length
            if fd < 0:
                continue
            try:
                path = os.readlink(f"/proc/self/fd/{fd}")
            except OSError:
                path = ""
            if not done and held is None and os.path.basename(path) == name:
                held = fd
                say("held")
            else:
                allow(fd)
