"""The WebRTC stack's loss repair and congestion control against aiortc across a shaped link
(shaping.py).

The harness streams 640x480 noise at 30 fps whose encoder follows the stack's bandwidth
estimate; aiortc, taught transport-wide feedback and to ask again for what stays missing, plays
the phone.
"""

import asyncio
import time

import pytest

from conftest import _in_netns

aiortc = pytest.importorskip("aiortc")

from rtc_peer import (VIDEO, harnesses, nack_retries, phone_session,  # noqa: E402
                      transport_cc)
from shaping import Link  # noqa: E402


@pytest.fixture
def bottleneck(netns):
    yield from harnesses(netns, *VIDEO)


def run_phone(netns, h, seconds, schedule=()):
    """Receives for `seconds` after the first decoded frame; each (after, action) of
    `schedule` runs once that many seconds into the stream."""
    pending = sorted(schedule, key=lambda s: s[0])
    marks = {}

    def on_frame(frame, result):
        start = result["times"][0]
        while pending and time.monotonic() - start >= pending[0][0]:
            after, action = pending.pop(0)
            marks[after] = time.monotonic()
            action()

    def until(result):
        return bool(result["times"]) and time.monotonic() - result["times"][0] >= seconds

    with transport_cc(), nack_retries():
        result = _in_netns(netns.path, lambda: asyncio.run(
            phone_session(h, until, on_frame=on_frame, timeout=seconds + 10)))
    result["marks"] = marks
    return result


def fps_between(result, since, until):
    return sum(1 for t in result["times"] if since <= t <= until) / (until - since)


def test_random_loss_is_repaired_by_retransmission_without_freezing(netns, bottleneck):
    h = bottleneck(*Link(netns).lose(5), seconds=30)
    result = run_phone(netns, h, seconds=15)
    log = "\n".join(h.lines)
    assert "rtx/90000" in result["answer"], result["answer"]
    times = result["times"]
    assert len(times) >= 15 * 15, (len(times), log)
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert max(gaps) < 1.0, (max(gaps), log)
    # Pictures come in order. aiortc may now and then decode a frame that a late
    # retransmission completed after a newer one (a browser's jitter buffer drops it): one
    # such step back in a hundred, and never by more than a few frames, is still our stream.
    counters = result["counters"]
    steps = list(zip(counters, counters[1:]))
    assert sum(b > a for a, b in steps) >= 0.99 * len(steps), counters
    highest = 0
    for c in counters:
        assert c > highest - 5, counters
        highest = max(highest, c)
    nacks, _, retransmitted, _ = h.last_stats()
    assert nacks > 0 and retransmitted > 0, log


def test_estimate_settles_under_a_rate_limit_and_video_keeps_flowing(netns, bottleneck):
    link = Link(netns)
    if reason := link.limit_missing():
        pytest.skip(f"the kernel cannot rate-limit: {reason}")
    h = bottleneck("--start-kbps", "4000", seconds=40)
    limit_at, seconds = 4, 26
    result = run_phone(netns, h, seconds, [(limit_at, link.limit)])
    log = "\n".join(h.lines)
    applied = result["marks"][limit_at]
    end = result["times"][-1]
    before = h.estimates(until=applied)
    assert before and max(b for _, b, _ in before) > 3_000_000, log
    late = h.estimates(since=end - 6, until=end)
    assert late and all(kind == "transport_cc" for _, _, kind in late), log
    assert h.resting(end - 6, end) < 2_500_000, late
    # Once the encoder has come down to the link, pictures arrive at a good part of the rate.
    assert fps_between(result, end - 6, end) >= 15, (fps_between(result, end - 6, end), log)


def test_estimate_climbs_again_once_the_limit_is_lifted(netns, bottleneck):
    link = Link(netns)
    if reason := link.limit_missing():
        pytest.skip(f"the kernel cannot rate-limit: {reason}")
    h = bottleneck("--start-kbps", "4000", seconds=45)
    limit_at, lift_at, seconds = 2, 16, 32
    result = run_phone(netns, h, seconds, [(limit_at, link.limit), (lift_at, link.lift)])
    log = "\n".join(h.lines)
    lifted = result["marks"][lift_at]
    limited = h.estimates(since=lifted - 4, until=lifted)
    assert limited, log
    floor = h.resting(lifted - 4, lifted)
    assert floor < 2_500_000, limited
    after = h.estimates(since=lifted)
    # The estimator climbs some 8 % a second: a quarter up within the remaining time is
    # plainly more than noise.
    assert after and max(b for _, b, _ in after) > 1.25 * floor, (floor, after)
    end = result["times"][-1]
    assert fps_between(result, end - 5, end) >= 15, log
