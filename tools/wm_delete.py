#!/usr/bin/python3
"""Asks an X window to close the way a window manager's close button does: a
WM_DELETE_WINDOW client message (xdotool's windowclose destroys the window
instead, and Debian 12's xdotool cannot send the message).

Usage: /usr/bin/python3 tools/wm_delete.py WINDOW_ID
"""
import sys

from Xlib import X, display
from Xlib.protocol import event


def send(d, window_id):
    """Sends the message to the window over the open display `d`."""
    window = d.create_resource_object("window", window_id)
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    message = event.ClientMessage(window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    window.send_event(message, event_mask=X.NoEventMask)
    # A round trip, not a flush: a busy X server that sees the connection close
    # right behind the request may drop the request with it.
    d.sync()


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: wm_delete.py WINDOW_ID")
    d = display.Display()
    send(d, int(sys.argv[1], 0))
    d.close()


if __name__ == "__main__":
    main()
