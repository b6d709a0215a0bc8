#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Asks a top-level window to close as the window system's close button does:
a WM_PROTOCOLS / WM_DELETE_WINDOW client message (with no window manager,
destroying the window would bypass the program's close request).

usage: x11_close_window.py TITLE     (DISPLAY names the X server)
Waits up to ten seconds for the window to be mapped: a close message that
reaches a window still being shown is lost, as no user could click a window
before it appears.
Exit status 0 when a window with that title was found and asked, 1 if not.
It exits only after a round trip to the server that follows the message: one
only flushed before the helper hung up was lost now and then on a busy
machine, while the server answers a later request only once it has carried
out the message.
"""
import sys
import time

from Xlib import X, display, protocol
from Xlib.support import unix_connect

_socket_for = unix_connect.get_socket


def _abstract_socket(dname, protocol_name, host, dno):
    # Xvfb listens on an abstract socket, which belongs to its network
    # namespace, and on /tmp/.X11-unix/XN, which all namespaces share: an
    # Xvfb of the same number in another namespace may own that file.
    # python-xlib prefers the file, so reach this namespace's server the way
    # libxcb does, through the abstract socket, and fall back to the file.
    if not host and protocol_name in (None, "unix"):
        import socket
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect("\0/tmp/.X11-unix/X%d" % dno)
            unix_connect._ensure_not_inheritable(s)
            return s
        except OSError:
            s.close()
    return _socket_for(dname, protocol_name, host, dno)


unix_connect.get_socket = _abstract_socket


def find(window, title):
    try:
        if (window.get_wm_name() == title
                and window.get_attributes().map_state == X.IsViewable):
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
    deadline = time.monotonic() + 10
    window = find(d.screen().root, title)
    while window is None and time.monotonic() < deadline:
        time.sleep(0.05)
        window = find(d.screen().root, title)
    if window is None:
        print(f"no window titled {title!r}", file=sys.stderr)
        return 1
    message = protocol.event.ClientMessage(
        window=window,
        client_type=d.intern_atom("WM_PROTOCOLS"),
        data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
    window.send_event(message, event_mask=X.NoEventMask)
    d.sync()  # a round trip: the message has been delivered when it returns
    d.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
