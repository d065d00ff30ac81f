"""The live session when things go wrong under it: a lossy, rate-limited link, the streamed
window destroyed, the X server gone. The daemon, the desk and aiortc as the phone are those of
test_live_session."""

import re
import time

import pytest

from rtc_peer import nack_retries, transport_cc
from shaping import Link
from test_live_session import (BLUE, BLUE_RGB, RED, RED_RGB, desk, live, new_request,  # noqa: F401
                               session_active, tailnet, target)

SEND = re.compile(r"target_kbps=(\d+) nacks=(\d+) plis=(\d+)")


def start(netns, desk, live, color=RED, rgb=RED_RGB):
    daemon, make_phone = live
    x = desk.client()
    w = x.create(title="Sign in", w=640, h=480, color=color)
    x.call("animate", id=w, fps=30)
    rid = new_request(netns, title="Sign in")
    phone = make_phone()
    assert phone.connect(rid).status == 200
    phone.wait_colour(rgb, since=0)
    return daemon, phone, x, w, rid


def test_a_lossy_narrow_link_keeps_the_video_flowing(netns, desk, live):
    link = Link(netns)
    with transport_cc(), nack_retries():
        daemon, phone, x, w, rid = start(netns, desk, live)
        try:
            link.lose(5)
            if link.limit_missing() is None:
                link.limit()
            shaped = time.monotonic()
            # Pictures keep coming, and a change of colour gets through.
            time.sleep(4)
            x.call("paint", id=w, color=BLUE)
            phone.wait_colour(BLUE_RGB, timeout=10)
            assert len(phone.colours(shaped)) > 60
        finally:
            link.lift()
    sends = [SEND.search(line) for line in daemon.lines if line.startswith("[send]")]
    target_kbps = [int(m[1]) for m in sends if m]
    repairs = [int(m[2]) + int(m[3]) for m in sends if m]
    # The encoder follows the estimate, within its bounds; lost packets were asked for again.
    assert target_kbps and 500 <= target_kbps[-1] <= 12000, target_kbps
    assert repairs[-1] > 0, repairs


def test_the_streamed_window_destroyed_leaves_a_session_that_can_switch(netns, desk, live):
    daemon, phone, x, w, rid = start(netns, desk, live)
    x.call("destroy", id=w)
    ticks = len(phone.ticks)
    # No pictures, but the link stays alive and the phone may pick another target.
    phone.wait(lambda p: len(p.ticks) > ticks + 10, what="no ticks after the window went")
    other = desk.client()
    blue = other.create(title="Other", w=600, h=400, color=BLUE)
    other.call("animate", id=blue, fps=30)
    assert target(netns, rid, {"window": blue}).status == 204
    phone.wait_colour(BLUE_RGB)
    assert not any(line == "[session] ended" for line in daemon.lines)


def test_the_x_server_gone_under_a_session(netns, desk, live):
    daemon, phone, x, w, rid = start(netns, desk, live)
    desk.stop()
    # The daemon keeps serving every route; the session's switch says what a missing display
    # says; closing the request ends the session.
    r = target(netns, rid, {"screen": True})
    assert r.status == 422, r
    assert netns.http("GET", "/v1/requests").status == 200
    assert tailnet(netns, "GET", f"/v1/requests/{rid}").status == 200
    time.sleep(2)
    assert daemon.p.poll() is None
    assert netns.http("POST", f"/v1/requests/{rid}/cancel").status == 200
    daemon.wait_line("[session] ended")
    assert session_active(netns) is False
