#!/usr/bin/python3
"""Owns the CLIPBOARD as a password manager or a plain application does: offers TARGETS,
UTF8_STRING and any extra targets given as NAME=VALUE arguments after the text, serves them
until killed, and prints "ready" once it owns the selection.

  clip_owner.py [--incr=N | --incr-stall=N] TEXT [x-kde-passwordManagerHint=secret ...]

With --incr the text is handed out with the ICCCM INCR protocol in chunks of N bytes, as
large-text owners do (any owner may, for any size); --incr-stall hands out the first chunk
only and never ends the transfer.
"""

import sys

from Xlib import X, Xatom, display
from Xlib.protocol import event

args = sys.argv[1:]
chunk_size = None
stall = False
if args[0].startswith("--incr"):
    option, _, n = args.pop(0).partition("=")
    chunk_size = int(n)
    stall = option == "--incr-stall"

d = display.Display()
d.set_error_handler(lambda *_: None)  # a requestor that gave up and destroyed its window
w = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
CLIPBOARD = d.intern_atom("CLIPBOARD")
TARGETS = d.intern_atom("TARGETS")
UTF8 = d.intern_atom("UTF8_STRING")
INCR = d.intern_atom("INCR")
items = {UTF8: args[0].encode()}
for arg in args[1:]:
    name, _, value = arg.partition("=")
    items[d.intern_atom(name)] = value.encode()
# (requestor window, property) -> (window, target, chunks still to write)
transfers = {}
w.set_selection_owner(CLIPBOARD, X.CurrentTime)
d.sync()
print("ready", flush=True)


def start_incr(requestor, prop, target, data):
    chunks = [data[i:i + chunk_size] for i in range(0, len(data), chunk_size)]
    chunks = chunks[:1] if stall else chunks + [b""]
    requestor.change_attributes(event_mask=X.PropertyChangeMask)
    requestor.change_property(prop, INCR, 32, [len(data)])
    transfers[(requestor.id, prop)] = (requestor, target, chunks)


while True:
    e = d.next_event()
    if e.type == X.PropertyNotify:
        # The requestor took the last value: the next chunk, the empty one last.
        key = (e.window.id, e.atom)
        if e.state != X.PropertyDelete or key not in transfers:
            continue
        requestor, target, chunks = transfers[key]
        requestor.change_property(e.atom, target, 8, chunks.pop(0))
        if not chunks:
            del transfers[key]
        d.flush()
        continue
    if e.type != X.SelectionRequest:
        continue
    prop = e.property if e.property != X.NONE else e.target
    if e.target == TARGETS:
        e.requestor.change_property(prop, Xatom.ATOM, 32, [TARGETS] + list(items))
    elif e.target == UTF8 and chunk_size is not None:
        start_incr(e.requestor, prop, e.target, items[e.target])
    elif e.target in items:
        e.requestor.change_property(prop, e.target, 8, items[e.target])
    else:
        prop = X.NONE
    e.requestor.send_event(event.SelectionNotify(time=e.time, requestor=e.requestor,
                                                 selection=e.selection, target=e.target,
                                                 property=prop), event_mask=0)
    d.flush()
