#!/usr/bin/python3
"""Asks a top-level window to close as the window system's close button does:
a WM_PROTOCOLS / WM_DELETE_WINDOW client message (with no window manager,
destroying the window would bypass the program's close request).

usage: x11_close_window.py TITLE     (DISPLAY names the X server)
Exit status 0 when a window with that title was found and asked, 1 if not.
"""
import sys

from Xlib import X, display, protocol
from Xlib.support import unix_connect

# python-xlib takes /tmp/.X11-unix/XN when that file exists, but the file is
# shared by every network namespace and may belong to another namespace's
# server with the same display number (servers in separate namespaces each
# get their own abstract socket). Try the abstract socket first, as libxcb
# (and so the programs under test) does.
_plain_unix_socket = unix_connect._get_unix_socket


def _abstract_first(address):
    if not address.startswith('\0'):
        try:
            return _plain_unix_socket('\0' + address)
        except OSError:
            pass
    return _plain_unix_socket(address)


unix_connect._get_unix_socket = _abstract_first


def find(window, title):
    try:
        if window.get_wm_name() == title:
            return window
        children = window.query_tree().children
    except Exception:  # a window that went away meanwhile
        return None
    for child in children:
        found = find(child, title)
        if found:
            return found
    return None


def main():
    title = sys.argv[1]
    d = display.Display()
    window = find(d.screen().root, title)
    if window is None:
        print(f"no window titled {title!r}", file=sys.stderr)
        return 1
    message = protocol.event.ClientMessage(
        window=window,
        client_type=d.intern_atom("WM_PROTOCOLS"),
        data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
    window.send_event(message, event_mask=X.NoEventMask)
    d.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
