#!/usr/bin/python3
"""A test X client: makes top-level windows as it is told, one command per line on standard
input, and answers each with one line on standard output ("ok" and the window id, or "error"
and why). Windows belong to this one connection; the process's end takes them all away.

Commands (JSON objects, one a line):
  {"op": "create", "title": "...", "title_bytes": "hex", "class": ["inst", "Class"], "pid": 4242,
   "x": 0, "y": 0, "w": 640, "h": 480, "override": false, "type": "DIALOG",
   "opacity": 0.5, "map": true, "above": false, "name_only": false, "color": 16711680}
  {"op": "paint", "id": N, "color": 255}   fills the window with another colour (0xRRGGBB)
  {"op": "record", "id": N}    keeps the pointer presses and key presses the window receives,
                               on a connection of its own
  {"op": "events", "id": N}    answers "ok 0" and a JSON list of what was kept since:
                               ["press", button, x, y] / ["release", ...] / ["key", keysym]
  {"op": "animate", "id": N, "fps": 30}     redraws the window that often, on a connection of
                                            its own, until the window or the client goes
  {"op": "retitle", "id": N, "title": "..."}
  {"op": "move", "id": N, "x": 10, "y": 20, "w": 100, "h": 100}
  {"op": "map", "id": N} / {"op": "unmap", "id": N} / {"op": "destroy", "id": N}
  {"op": "raise", "id": N} / {"op": "iconify", "id": N}
  {"op": "set_root", "name": "_NET_CLIENT_LIST_STACKING", "windows": [1, 2, 3]}
  {"op": "churn", "seconds": 2}   windows made and destroyed without pause, on a connection
                                  of their own, while the client goes on answering
  {"op": "sync"}
"""

import json
import sys
import threading
import time

from Xlib import X, Xatom, display
from Xlib.protocol import event as protocol_event


def churn(seconds):
    d = display.Display()
    root = d.screen().root
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        made = [root.create_window(0, 0, 500, 400, 0, X.CopyFromParent, X.InputOutput,
                                   X.CopyFromParent) for _ in range(20)]
        for w in made:
            w.change_property(d.intern_atom("_NET_WM_NAME"), d.intern_atom("UTF8_STRING"), 8,
                              b"churn")
            w.map()
        d.flush()
        for w in made:
            w.destroy()
        d.flush()
    d.close()


def animate(wid, fps):
    d = display.Display()
    w = d.create_resource_object("window", wid)
    try:
        while True:
            w.clear_area()
            d.sync()
            time.sleep(1 / fps)
    except Exception:  # the window is gone
        return


RECORDED = {}  # window id -> events kept by its recorder


def record(wid, ready):
    d = display.Display()
    w = d.create_resource_object("window", wid)
    w.change_attributes(event_mask=X.ButtonPressMask | X.ButtonReleaseMask | X.KeyPressMask)
    d.sync()
    kept = RECORDED.setdefault(wid, [])
    ready.set()
    try:
        while True:
            e = d.next_event()
            if e.type == X.ButtonPress:
                kept.append(["press", e.detail, e.event_x, e.event_y])
            elif e.type == X.ButtonRelease:
                kept.append(["release", e.detail, e.event_x, e.event_y])
            elif e.type == X.KeyPress:
                kept.append(["key", d.keycode_to_keysym(e.detail, 1 if e.state & 1 else 0)])
    except Exception:  # the window or the server is gone
        return


def main():
    d = display.Display()
    root = d.screen().root
    atom = d.intern_atom
    utf8 = atom("UTF8_STRING")
    windows = {}

    def set_title(w, cmd):
        if "title_bytes" in cmd:
            raw = bytes.fromhex(cmd["title_bytes"])
            w.change_property(atom("_NET_WM_NAME"), utf8, 8, raw)
            return
        title = cmd.get("title")
        if title is None:
            return
        if cmd.get("name_only"):
            w.change_property(Xatom.WM_NAME, Xatom.STRING, 8, title.encode("latin-1"))
        else:
            w.change_property(atom("_NET_WM_NAME"), utf8, 8, title.encode("utf-8"))
            w.change_property(Xatom.WM_NAME, Xatom.STRING, 8,
                              title.encode("latin-1", "replace"))

    def wait_mapped(w, viewable):
        # A manager maps the window when it takes it; wait until the server says so.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            state = w.get_attributes().map_state
            if (state == X.IsViewable) == viewable:
                return
            time.sleep(0.01)

    for line in sys.stdin:
        cmd = json.loads(line)
        op = cmd["op"]
        try:
            if op == "create":
                w = root.create_window(cmd.get("x", 0), cmd.get("y", 0), cmd.get("w", 640),
                                       cmd.get("h", 480), 0, X.CopyFromParent, X.InputOutput,
                                       X.CopyFromParent,
                                       background_pixel=cmd.get("color",
                                                                d.screen().white_pixel),
                                       override_redirect=bool(cmd.get("override", False)),
                                       event_mask=X.StructureNotifyMask)
                set_title(w, cmd)
                if "class" in cmd:
                    w.set_wm_class(*cmd["class"])
                if "pid" in cmd:
                    w.change_property(atom("_NET_WM_PID"), Xatom.CARDINAL, 32, [cmd["pid"]])
                if "type" in cmd:
                    w.change_property(atom("_NET_WM_WINDOW_TYPE"), Xatom.ATOM, 32,
                                      [atom("_NET_WM_WINDOW_TYPE_" + cmd["type"])])
                if "opacity" in cmd:
                    w.change_property(atom("_NET_WM_WINDOW_OPACITY"), Xatom.CARDINAL, 32,
                                      [int(cmd["opacity"] * 0xFFFFFFFF)])
                if cmd.get("above"):
                    w.change_property(atom("_NET_WM_STATE"), Xatom.ATOM, 32,
                                      [atom("_NET_WM_STATE_ABOVE")])
                # Placed where asked even under a manager.
                w.set_wm_normal_hints(flags=1 | 4 | 8, x=cmd.get("x", 0), y=cmd.get("y", 0),
                                      width=cmd.get("w", 640), height=cmd.get("h", 480))
                windows[w.id] = w
                if cmd.get("map", True):
                    w.map()
                    d.sync()
                    wait_mapped(w, True)
                d.sync()
                print("ok", w.id, flush=True)
                continue
            if op == "churn":
                threading.Thread(target=churn, args=(cmd["seconds"],), daemon=True).start()
            elif op == "record":
                ready = threading.Event()
                threading.Thread(target=record, args=(cmd["id"], ready), daemon=True).start()
                ready.wait(5)
            elif op == "events":
                kept = RECORDED.get(cmd["id"], [])
                taken, kept[:] = kept[:], []
                print("ok 0", json.dumps(taken), flush=True)
                continue
            elif op == "animate":
                threading.Thread(target=animate, args=(cmd["id"], cmd.get("fps", 30)),
                                 daemon=True).start()
            elif op == "set_root":
                # In pieces: a request without the big-requests extension holds 256 KiB.
                items = cmd["windows"]
                for start in range(0, max(len(items), 1), 30000):
                    root.change_property(atom(cmd["name"]), Xatom.WINDOW, 32,
                                         items[start:start + 30000],
                                         X.PropModeReplace if start == 0 else X.PropModeAppend)
            elif op == "sync":
                pass
            else:
                w = windows[cmd["id"]]
                if op == "retitle":
                    set_title(w, cmd)
                elif op == "move":
                    w.configure(x=cmd["x"], y=cmd["y"], width=cmd["w"], height=cmd["h"])
                elif op == "map":
                    w.map()
                    d.sync()
                    wait_mapped(w, True)
                elif op == "unmap":
                    w.unmap()
                    d.sync()
                    wait_mapped(w, False)
                elif op == "iconify":
                    # ICCCM: the manager unmaps it and keeps it as its client.
                    ev = protocol_event.ClientMessage(window=w, client_type=atom("WM_CHANGE_STATE"),
                                                      data=(32, [3, 0, 0, 0, 0]))
                    root.send_event(ev, event_mask=X.SubstructureRedirectMask |
                                    X.SubstructureNotifyMask)
                    d.sync()
                    wait_mapped(w, False)
                elif op == "paint":
                    w.change_attributes(background_pixel=cmd["color"])
                    w.clear_area()
                elif op == "raise":
                    w.configure(stack_mode=X.Above)
                elif op == "destroy":
                    w.destroy()
                    del windows[cmd["id"]]
            d.sync()
            print("ok", cmd.get("id", 0), flush=True)
        except Exception as e:  # told to the test, which decides
            print("error", repr(e).replace("\n", " "), flush=True)


if __name__ == "__main__":
    main()
