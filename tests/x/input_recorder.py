#!/usr/bin/python3
"""A test X client that records the input it receives: one window (400 x 500 at 60, 40 unless
given as arguments W H), focused, printing one JSON line per event on standard output, each
with the monotonic time in nanoseconds at which the client handled it ("mono"). On Control-V
it asks for the CLIPBOARD's text as an application pastes, and prints what it got.

First line: {"ev": "ready", "id": N, "x": X, "y": Y, "w": W, "h": H} with the window's area in
root coordinates. Then "press"/"release" (button, x, y, state), "motion" (x, y, state),
"key" (keysym, char, state, down) and "pasted" (text).
"""

import json
import sys
import time

from Xlib import X, Xatom, display

W = int(sys.argv[1]) if len(sys.argv) > 2 else 400
H = int(sys.argv[2]) if len(sys.argv) > 2 else 500

d = display.Display()
root = d.screen().root
win = root.create_window(60, 40, W, H, 0, X.CopyFromParent, X.InputOutput, X.CopyFromParent,
                         background_pixel=d.screen().white_pixel,
                         event_mask=X.KeyPressMask | X.KeyReleaseMask | X.ButtonPressMask
                         | X.ButtonReleaseMask | X.PointerMotionMask | X.StructureNotifyMask
                         | X.FocusChangeMask)
win.set_wm_name("recorder")
win.set_wm_class("recorder", "Recorder")
win.map()
CLIPBOARD = d.intern_atom("CLIPBOARD")
UTF8 = d.intern_atom("UTF8_STRING")
PROP = d.intern_atom("RECORDER_PASTE")


def out(**kw):
    kw["mono"] = time.monotonic_ns()
    sys.stdout.write(json.dumps(kw) + "\n")
    sys.stdout.flush()


def char_of(keysym):
    if 0x20 <= keysym <= 0x7E or 0xA0 <= keysym <= 0xFF:
        return chr(keysym)
    if 0x01000100 <= keysym <= 0x0110FFFF:
        return chr(keysym - 0x01000000)
    return None


# Wait until mapped, then take the focus and say where the window is.
while True:
    e = d.next_event()
    if e.type == X.MapNotify:
        break
d.sync()
time.sleep(0.2)
win.set_input_focus(X.RevertToParent, X.CurrentTime)
d.sync()
geo = win.translate_coords(root, 0, 0)
out(ev="ready", id=win.id, x=-geo.x, y=-geo.y, w=W, h=H)

while True:
    e = d.next_event()
    if e.type == X.MappingNotify:
        d.refresh_keyboard_mapping(e)
    elif e.type in (X.ButtonPress, X.ButtonRelease):
        out(ev="press" if e.type == X.ButtonPress else "release", button=e.detail,
            x=e.event_x, y=e.event_y, rx=e.root_x, ry=e.root_y, state=e.state, time=e.time)
    elif e.type == X.MotionNotify:
        out(ev="motion", x=e.event_x, y=e.event_y, rx=e.root_x, ry=e.root_y, state=e.state)
    elif e.type in (X.KeyPress, X.KeyRelease):
        shift = 1 if e.state & X.ShiftMask else 0
        sym = d.keycode_to_keysym(e.detail, shift) or d.keycode_to_keysym(e.detail, 0)
        out(ev="key", down=e.type == X.KeyPress, keysym=sym, char=char_of(sym), state=e.state)
        if e.type == X.KeyPress and sym == ord("v") and e.state & X.ControlMask:
            win.convert_selection(CLIPBOARD, UTF8, PROP, X.CurrentTime)
            d.flush()
    elif e.type == X.SelectionNotify:
        text = None
        if e.property != X.NONE:
            p = win.get_full_property(PROP, X.AnyPropertyType)
            if p is not None:
                text = p.value.decode("utf-8", "replace") if isinstance(p.value, bytes) else str(p.value)
        out(ev="pasted", text=text)
