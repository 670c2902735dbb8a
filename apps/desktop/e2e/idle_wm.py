#!/usr/bin/python3
"""A window manager that never shows a window: it takes the root window's map,
configure and state requests (substructure redirect) and does nothing with
them. Like a real one it names a check window and lists EWMH's fullscreen state
as supported, since the program asks for fullscreen that way when a window
manager offers it (and GLFW reads the offer when it starts). Prints "ready" once
in place, then holds its connection until it is killed."""
from Xlib import X, Xatom, display

d = display.Display()
root = d.screen().root
root.change_attributes(event_mask=X.SubstructureRedirectMask)
check = root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
for w in (root, check):
    w.change_property(d.intern_atom("_NET_SUPPORTING_WM_CHECK"), Xatom.WINDOW, 32, [check.id])
root.change_property(d.intern_atom("_NET_SUPPORTED"), Xatom.ATOM, 32,
                     [d.intern_atom("_NET_WM_STATE"), d.intern_atom("_NET_WM_STATE_FULLSCREEN")])
d.sync()  # a second window manager's selection would fail here
print("ready", flush=True)
while True:
    d.next_event()
