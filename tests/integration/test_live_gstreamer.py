"""GStreamer's webrtcbin as a third phone of a live session, sharing no code with aiortc or
Chromium: it negotiates with the real daemon, decodes its H.264 with libav and opens both
channels (tests/integration/gst_phone.py, run inside the test's namespace)."""

import json
import pathlib
import subprocess
import threading
import time

import pytest

from live_phone import NODE
from test_live_session import (BLUE, BLUE_RGB, RED, RED_RGB, desk, live, new_request,  # noqa: F401
                               target)

GST_PHONE = pathlib.Path(__file__).with_name("gst_phone.py")


def has_webrtcbin():
    probe = ("import gi; gi.require_version('Gst', '1.0'); gi.require_version('GstWebRTC', "
             "'1.0'); from gi.repository import Gst; Gst.init(None); "
             "assert Gst.ElementFactory.find('webrtcbin') and Gst.ElementFactory.find('avdec_h264')")
    return subprocess.run(["/usr/bin/python3", "-c", probe], capture_output=True).returncode == 0


class GstPhone:
    def __init__(self, netns, rid, seconds=25):
        self.p = netns.popen(["/usr/bin/python3", GST_PHONE, NODE, rid, seconds],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.reports = []
        self.cv = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.p.stdout:
            with self.cv:
                self.reports.append((time.monotonic(), json.loads(line)))
                self.cv.notify_all()

    def wait(self, pred, timeout=15, since=0.0):
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                for t, r in self.reports:
                    if t >= since and pred(r):
                        return r
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(self.reports[-1:])
                self.cv.wait(left)

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait(timeout=10)


def near(colour, wanted, tolerance=40):
    return colour is not None and all(abs(a - b) <= tolerance for a, b in zip(colour, wanted))


def test_webrtcbin_accepts_the_answer_decodes_and_opens_both_channels(netns, desk, live):
    if not has_webrtcbin():
        pytest.skip("GStreamer's webrtcbin or avdec_h264 is not installed")
    daemon, _ = live
    x = desk.client()
    x.call("animate", id=x.create(title="Sign in", w=640, h=480, color=RED), fps=30)
    blue = x.create(title="Other", x=300, y=200, w=600, h=400, color=BLUE)
    x.call("animate", id=blue, fps=30)
    rid = new_request(netns, title="Sign in")
    phone = GstPhone(netns, rid)
    try:
        answer = phone.wait(lambda r: "answer" in r)
        assert answer["answer"] == 200
        daemon.wait_line("[session] app: GStreamer/1.22")
        phone.wait(lambda r: r.get("pad"))
        seen = phone.wait(lambda r: near(r.get("colour"), RED_RGB), timeout=20)
        assert (seen["width"], seen["height"]) == (640, 480)
        # It offers Constrained Baseline at level 3.1, which holds 640x480 at 60 pictures a
        # second: the answer says so, and so does the stream.
        assert answer["profile_level_id"] == "42e01f"
        assert seen["sps"] == answer["profile_level_id"]
        phone.wait(lambda r: sorted(r.get("opened", [])) == ["input", "tick"])
        switched = time.monotonic()
        assert target(netns, rid, {"window": blue}).status == 204
        seen = phone.wait(lambda r: near(r.get("colour"), BLUE_RGB), since=switched)
        assert (seen["width"], seen["height"]) == (600, 400)
    finally:
        phone.stop()
