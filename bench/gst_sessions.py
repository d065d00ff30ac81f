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
import pathlib
import shlex
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[1]
os.environ.setdefault("PLOVRANE_BIN", str(ROOT / "build" / "src" / "plovrane"))
sys.path.insert(0, str(ROOT / "tests" / "integration"))

from conftest import BIN, Netns, Process, env_for  # noqa: E402
from live_phone import NODE  # noqa: E402
from rtc_peer import add_tailnet_interface  # noqa: E402
from test_live_gstreamer import GstPhone, has_webrtcbin, near  # noqa: E402
from test_tailnet import FakeTailscale  # noqa: E402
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
    name = f"plovrane-bench-{uuid.uuid4().hex[:8]}"
    subprocess.run(["ip", "netns", "add", name], check=True)
    server = XServer(wm=True)
    tmp = pathlib.Path(tempfile.mkdtemp())
    daemon = app = None
    try:
        netns = Netns(name)
        subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)
        for addr in ("127.0.0.2/8", "127.0.0.3/8"):
            subprocess.run(["ip", "-n", name, "addr", "add", addr, "dev", "lo"], check=True)
        add_tailnet_interface(netns)
        fake = FakeTailscale(tmp, ip=NODE)
        (tmp / "fake-tailscale").write_text(fake.script)
        (tmp / "fake-tailscale").chmod(0o755)
        home = tmp / "home"
        home.mkdir()
        fake_cli = shlex.quote(str(tmp / "fake-tailscale"))
        script = "\n".join(["set -e", "mount -t tmpfs tmpfs /opt", "mkdir -p /opt/homebrew/bin",
                            f"cp {fake_cli} /opt/homebrew/bin/tailscale", 'exec "$@"'])
        daemon = Process(netns.popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
             str(BIN), "daemon"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=env_for(home, DISPLAY=server.display)))
        daemon.wait_line(f"tailnet API listening on {NODE}:8640")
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
        if daemon is not None and daemon.p.poll() is None:
            daemon.p.kill()
            daemon.p.wait()
        server.stop()
        subprocess.run(["ip", "netns", "del", name], check=False)


if __name__ == "__main__":
    main()
