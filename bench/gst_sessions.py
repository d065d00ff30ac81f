#!/usr/bin/python3
"""How many live sessions in a row GStreamer's webrtcbin gets its video in; prints the count,
nothing passes or fails.

One daemon on a private Xvfb with openbox streams one window redrawn at 30 fps; each session
is a new request and a new webrtcbin phone (tests/integration/gst_phone.py, through the
integration tests' GstPhone), and counts as having its video once the phone decodes a picture
of the window's colour within BENCH_WAIT seconds (15). BENCH_SESSIONS (50) sessions, one after
the other; the numbers of those without video are printed too.

Everything runs in a private network namespace with the tests' fake Tailscale. Needs root,
GStreamer's webrtcbin and avdec_h264, openbox, and a build of the daemon:

  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLOVRANE_SANITIZE=OFF
  ninja -C build plovrane
  sudo bench/gst_sessions.py

PLOVRANE_BIN=path picks another build.
"""

import json
import os
import sys
import time

from live_daemon import live_daemon
from test_live_gstreamer import GstPhone, has_webrtcbin, near  # noqa: E402
from xdesk import XServer  # noqa: E402

SESSIONS = int(os.environ.get("BENCH_SESSIONS", "50"))
WAIT = float(os.environ.get("BENCH_WAIT", "15"))
RED, RED_RGB = 0xFF0000, (255, 0, 0)


def session(netns, index):
    """Whether one new request's webrtcbin phone decodes the window's picture."""
    r = netns.http("POST", "/v1/requests",
                   json.dumps({"reason": "bench", "title": "Sign in", "silent": True}),
                   {"Content-Type": "application/json"})
    phone = GstPhone(netns, r.json()["id"], seconds=WAIT + 10)
    try:
        if phone.wait(lambda r: "answer" in r)["answer"] != 200:
            print(f"session {index}: the offer was refused", flush=True)
            return False
        phone.wait(lambda r: near(r.get("colour"), RED_RGB), timeout=WAIT)
        return True
    except TimeoutError as e:
        print(f"session {index}: no video; last report {e}", flush=True)
        return False
    finally:
        phone.stop()


def main():
    if not has_webrtcbin():
        sys.exit("GStreamer's webrtcbin or avdec_h264 is not installed")
    server = XServer(wm=True)
    app = None
    try:
        with live_daemon(server) as (netns, _, _):
            app = server.client()
            app.call("animate", id=app.create(title="Sign in", w=640, h=480, color=RED), fps=30)
            started = time.monotonic()
            without = [i for i in range(SESSIONS) if not session(netns, i)]
            print(f"webrtcbin sessions with video: {SESSIONS - len(without)} of {SESSIONS} "
                  f"({time.monotonic() - started:.0f} s)", flush=True)
            if without:
                print(f"without video: {without}", flush=True)
    finally:
        if app is not None:
            app.stop()
        server.stop()


if __name__ == "__main__":
    main()
