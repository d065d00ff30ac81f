#!/usr/bin/python3
"""Owns the CLIPBOARD as a password manager or a plain application does: offers TARGETS,
UTF8_STRING and any extra targets given as NAME=VALUE arguments after the text, serves them
until killed, and prints "ready" once it owns the selection.

  clip_owner.py TEXT [x-kde-passwordManagerHint=secret ...]
"""

import sys

from Xlib import X, Xatom, display
from Xlib.protocol import event

d = display.Display()
w = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
CLIPBOARD = d.intern_atom("CLIPBOARD")
TARGETS = d.intern_atom("TARGETS")
UTF8 = d.intern_atom("UTF8_STRING")
items = {UTF8: sys.argv[1].encode()}
for arg in sys.argv[2:]:
    name, _, value = arg.partition("=")
    items[d.intern_atom(name)] = value.encode()
w.set_selection_owner(CLIPBOARD, X.CurrentTime)
d.sync()
print("ready", flush=True)
while True:
    e = d.next_event()
    if e.type != X.SelectionRequest:
        continue
    prop = e.property if e.property != X.NONE else e.target
    if e.target == TARGETS:
        e.requestor.change_property(prop, Xatom.ATOM, 32, [TARGETS] + list(items))
    elif e.target in items:
        e.requestor.change_property(prop, e.target, 8, items[e.target])
    else:
        prop = X.NONE
    e.requestor.send_event(event.SelectionNotify(time=e.time, requestor=e.requestor,
                                                 selection=e.selection, target=e.target,
                                                 property=prop), event_mask=0)
    d.flush()
