"""Stay-awake on a real X server: pending requests and working agents keep the screensaver
from coming on, and without a display every create tries again and says why it could not."""

import ctypes
import json
import os
import select
import signal
import subprocess
import time

import pytest

from conftest import env_for

JSON = {"Content-Type": "application/json"}
NO_DEVICE_LINE = "[power] could not keep the display awake (-536870208)"
PR_SET_PDEATHSIG = 1


def _die_with_parent():
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


@pytest.fixture
def xvfb():
    """An Xvfb of this test's own on a display number it picks itself; gone afterwards."""
    r, w = os.pipe()
    p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp",
                          "-screen", "0", "320x240x24"],
                         pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, preexec_fn=_die_with_parent)
    os.close(w)
    number = b""
    try:
        deadline = time.monotonic() + 15
        while not number.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([r], [], [], left)[0]:
                raise TimeoutError("Xvfb did not report its display")
            chunk = os.read(r, 16)
            if not chunk:
                raise RuntimeError("Xvfb ended before it reported its display")
            number += chunk
        yield f":{number.decode().strip()}"
    finally:
        os.close(r)
        # Terminated, not killed, so that it removes its socket and lock file.
        p.terminate()
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(timeout=10)


class _Info(ctypes.Structure):
    _fields_ = [("window", ctypes.c_ulong), ("state", ctypes.c_int), ("kind", ctypes.c_int),
                ("til_or_since", ctypes.c_ulong), ("idle", ctypes.c_ulong),
                ("event_mask", ctypes.c_ulong)]


class Screensaver:
    """Watches the X screensaver from a connection of the test's own."""

    ON = 1

    def __init__(self, display):
        self.x = ctypes.CDLL("libX11.so.6")
        self.xss = ctypes.CDLL("libXss.so.1")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        for name in ("XSync", "XResetScreenSaver", "XCloseDisplay", "XDefaultRootWindow",
                     "XSetScreenSaver"):
            getattr(self.x, name).argtypes = None
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.xss.XScreenSaverAllocInfo.restype = ctypes.POINTER(_Info)
        self.xss.XScreenSaverQueryInfo.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                                   ctypes.POINTER(_Info)]
        self.dpy = ctypes.c_void_p(self.x.XOpenDisplay(display.encode()))
        assert self.dpy.value, f"cannot open {display}"
        # One idle second starts the saver, so a suspension shows within a test.
        self.x.XSetScreenSaver(self.dpy, 1, 0, 0, 1)
        self.x.XSync(self.dpy, 0)

    def comes_on_when_idle(self):
        self.x.XResetScreenSaver(self.dpy)
        self.x.XSync(self.dpy, 0)
        time.sleep(1.6)
        info = self.xss.XScreenSaverAllocInfo()
        self.xss.XScreenSaverQueryInfo(self.dpy, self.x.XDefaultRootWindow(self.dpy), info)
        on = info.contents.state == self.ON
        self.x.XFree(info)
        return on

    def close(self):
        self.x.XCloseDisplay(self.dpy)


@pytest.fixture
def screensaver(xvfb):
    s = Screensaver(xvfb)
    yield s
    s.close()


def create(netns):
    r = netns.http("POST", "/v1/requests", json.dumps({"reason": "sign in", "silent": True}),
                   JSON)
    assert r.status == 200, r
    return r.json()["id"]


def cancel(netns, rid):
    r = netns.http("POST", f"/v1/requests/{rid}/cancel")
    assert r.status == 200, r


def test_pending_requests_keep_the_screensaver_off(start_daemon, netns, home, xvfb,
                                                   screensaver):
    assert screensaver.comes_on_when_idle()  # the saver works before anything holds it
    d = start_daemon(env=env_for(home, DISPLAY=xvfb))

    first = create(netns)
    second = create(netns)
    assert not screensaver.comes_on_when_idle()
    cancel(netns, first)
    assert not screensaver.comes_on_when_idle()
    cancel(netns, second)
    assert screensaver.comes_on_when_idle()

    # Taken again by the next request after a release.
    third = create(netns)
    assert not screensaver.comes_on_when_idle()
    cancel(netns, third)
    assert screensaver.comes_on_when_idle()
    d.wait_line(f"[api] {third} \u2192 Cancelled")
    assert not [line for line in d.lines if line.startswith("[power]")]


def test_without_a_display_every_create_tries_again(start_daemon, netns):
    d = start_daemon()
    ids = [create(netns), create(netns)]
    d.wait_line(lambda line: line.startswith(f"[api] new request {ids[1]}"))
    power = [line for line in d.lines if line.startswith("[power]")]
    assert power == [NO_DEVICE_LINE, NO_DEVICE_LINE]
    # Each failure is printed before its request's line.
    for rid in ids:
        at = next(i for i, line in enumerate(d.lines) if line.startswith(f"[api] new request {rid}"))
        assert d.lines[at - 1] == NO_DEVICE_LINE
    # A close that leaves a request pending tries again; the last close wants nothing.
    cancel(netns, ids[0])
    d.wait_line(f"[api] {ids[0]} \u2192 Cancelled")
    cancel(netns, ids[1])
    d.wait_line(f"[api] {ids[1]} \u2192 Cancelled")
    assert [line for line in d.lines if line.startswith("[power]")] == [NO_DEVICE_LINE] * 3


def test_working_agents_keep_the_screensaver_off_when_the_flag_is_on(start_daemon, home, xvfb,
                                                                     screensaver):
    (home / ".plovrane").mkdir()
    (home / ".plovrane" / "flags").write_text("stay_awake_while_agents = 1\n")
    project = home / ".claude" / "projects" / "p"
    project.mkdir(parents=True)
    (project / "session.jsonl").write_text("{}\n")

    d = start_daemon(env=env_for(home, DISPLAY=xvfb))
    d.wait_line("[power] agents working: keeping the display awake")
    assert not screensaver.comes_on_when_idle()


def test_with_the_flag_off_no_folder_counts(start_daemon, home, xvfb, screensaver):
    project = home / ".claude" / "projects" / "p"
    project.mkdir(parents=True)
    (project / "session.jsonl").write_text("{}\n")

    d = start_daemon(env=env_for(home, DISPLAY=xvfb))
    time.sleep(1)  # the watcher's first pass runs at start
    assert screensaver.comes_on_when_idle()
    assert not [line for line in d.lines if line.startswith("[power]")]
