"""The WebRTC stack's loss repair and congestion control with headless Chromium as the phone,
across a shaped link (shaping.py).

The harness streams 640x480 noise at 30 fps whose encoder follows the stack's bandwidth
estimate, which Chromium's own transport-wide feedback drives. The page (rtc_browser.py)
samples the inbound video's statistics every 100 ms and posts them while it runs, so that what
the browser decoded can be set against the harness's log and the moments the link changed.
"""

import json
import time

import pytest

from rtc_browser import browser_phone
from rtc_peer import VIDEO, harnesses
from shaping import Link

PAGE = r"""const result = {counters: [], frames: [], errors: []};

async function run() {
  const pc = new RTCPeerConnection();
  pc.addTransceiver('video', {direction: 'recvonly'});
  const video = document.getElementById('v');
  pc.ontrack = e => {
    video.srcObject = new MediaStream([e.track]);
    watchCounter(video, (value, now) => {
      result.counters.push(value);
      result.frames.push(now);
    });
  };
  await negotiate(pc);

  let stop = false, fresh = [];
  while (!stop) {
    await sleep(100);
    const stats = await pc.getStats();
    stats.forEach(s => {
      if (s.type !== 'inbound-rtp' || s.kind !== 'video') return;
      fresh.push({t: performance.now(), decoded: s.framesDecoded || 0,
                  freezes: s.freezeCount || 0, frozen: s.totalFreezesDuration || 0,
                  nacks: s.nackCount || 0, plis: s.pliCount || 0, lost: s.packetsLost || 0,
                  width: s.frameWidth || 0, codec: stats.get(s.codecId)?.mimeType});
    });
    if (fresh.length >= 5) {
      // Not awaited: a post held up behind a full link must not hold up the sampling.
      post('/progress', JSON.stringify({now: performance.now(), samples: fresh}))
          .then(r => r.text()).then(reply => { if (reply === 'stop') stop = true; });
      fresh = [];
    }
  }
  pc.close();
}

run().catch(e => result.errors.push(String(e)))
     .finally(() => post('/result', JSON.stringify(result)));
"""


class Seen:
    """What the page saw, its samples stamped with the test's clock (time.monotonic())."""

    def __init__(self, exchange, marks):
        progress = exchange.progress
        # The post that took least time to arrive ties the page's clock to ours.
        offset = min(arrived - report["now"] / 1000 for arrived, report in progress)
        self.samples = sorted(({**s, "at": s["t"] / 1000 + offset}
                               for _, report in progress for s in report["samples"]),
                              key=lambda s: s["at"])
        self.result = exchange.result or {}
        self.marks = marks
        self.end = self.samples[-1]["at"]

    def fps(self, since, until):
        inside = [s for s in self.samples if since <= s["at"] <= until]
        first, last = inside[0], inside[-1]
        return (last["decoded"] - first["decoded"]) / (last["at"] - first["at"])

    def longest_stall(self):
        """The longest time, to a sample's precision, in which no frame was decoded, from the
        first decoded frame to the end."""
        changed = [b["at"] for a, b in zip(self.samples, self.samples[1:])
                   if b["decoded"] > a["decoded"]] + [self.end]
        return max(b - a for a, b in zip(changed, changed[1:]))

    def longest_freeze(self):
        """Chromium's own count: the longest freeze it reported, or the sum of those reported
        within one sample."""
        grown = [b["frozen"] - a["frozen"] for a, b in zip(self.samples, self.samples[1:])
                 if b["freezes"] > a["freezes"]]
        return max(grown, default=0.0)

    def figures(self):
        last = self.samples[-1]
        frames = self.result.get("frames", [])
        return {"decoded": last["decoded"], "freezes": last["freezes"],
                "frozen": round(last["frozen"], 3), "nacks": last["nacks"],
                "plis": last["plis"], "lost": last["lost"],
                "longest_stall": round(self.longest_stall(), 3),
                "longest_freeze": round(self.longest_freeze(), 3),
                "longest_presented_gap": round(max(
                    (b - a for a, b in zip(frames, frames[1:])), default=0) / 1000, 3),
                "presented": len(frames)}


def receive(exchange, browser, h, seconds, schedule=()):
    """Lets the page receive for `seconds` after its first decoded frame; each (after, action)
    of `schedule` runs once that many seconds into the stream."""
    first = exchange.wait_progress(lambda r: any(s["decoded"] > 0 for s in r["samples"]), 20)
    log = "\n".join(h.lines)
    assert first, (f"nothing decoded; the page: {exchange.result}\nharness:\n{log}\n"
                   f"chromium:\n{browser.tail()}")
    start = first[0]
    marks = {}
    for after, action in sorted(schedule, key=lambda s: s[0]):
        time.sleep(max(0.0, start + after - time.monotonic()))
        action()
        marks[after] = time.monotonic()
    time.sleep(max(0.0, start + seconds - time.monotonic()))
    exchange.stop()
    assert exchange.reported.wait(10), f"no result from the page\n{browser.tail()}"
    assert not exchange.result["errors"], exchange.result["errors"]
    return Seen(exchange, marks)


@pytest.fixture
def harness(netns):
    yield from harnesses(netns, *VIDEO)


def test_random_loss_is_repaired_without_a_freeze(netns, tmp_path, harness):
    link = Link(netns)
    h = harness(*link.lose(5), seconds=30)
    with browser_phone(netns, tmp_path, h, PAGE) as (exchange, browser):
        seen = receive(exchange, browser, h, seconds=15)
    log = "\n".join(h.lines)
    figures = seen.figures()
    nacks, _, retransmitted, _ = h.last_stats()
    print(json.dumps({**figures, "dropped": link.dropped(), "harness_nacks": nacks,
                      "retransmitted": retransmitted}))
    context = f"{figures}\n{log}"
    last = seen.samples[-1]
    assert last["codec"] == "video/H264" and last["width"] == 640, context
    assert last["decoded"] >= 15 * 15, context
    assert seen.longest_stall() < 1.0, context
    assert seen.longest_freeze() < 1.0, context
    # What Chromium shows is what was drawn, in order: no picture rebuilt from a wrong packet.
    counters = seen.result["counters"]
    assert len(counters) >= 15 * 15, context
    assert all(b >= a for a, b in zip(counters, counters[1:])), counters
    assert counters[0] < counters[-1] < counters[0] + 3 * len(counters), counters
    assert last["nacks"] > 0, context
    assert nacks > 0 and retransmitted > 0, context


def test_estimate_follows_a_rate_limit_down_and_back_up(netns, tmp_path, harness):
    link = Link(netns)
    if reason := link.limit_missing():
        pytest.skip(f"the kernel cannot rate-limit: {reason}")
    h = harness("--start-kbps", "4000", seconds=45)
    # The lift may come just after a back-off, from as low as half the link's rate; without a
    # probe, some 8 % a second takes about 13 s from there to a quarter above where the estimate
    # rested, so the stream runs on for 18 s.
    limit_at, lift_at, seconds = 3, 16, 34
    with browser_phone(netns, tmp_path, h, PAGE) as (exchange, browser):
        seen = receive(exchange, browser, h, seconds,
                       [(limit_at, link.limit), (lift_at, link.lift)])
    log = "\n".join(h.lines)
    limited, lifted = seen.marks[limit_at], seen.marks[lift_at]
    before = h.estimates(until=limited)
    settled = h.estimates(since=lifted - 6, until=lifted)
    after = h.estimates(since=lifted)
    floor = h.resting(lifted - 6, lifted)
    over = [t for t, b, _ in h.estimates(since=limited, until=lifted) if b >= 2_500_000]
    figures = {"before": max((b for _, b, _ in before), default=None), "resting": floor,
               "last_over_2.5M": round(max(over, default=limited) - limited, 1),
               "after": max((b for _, b, _ in after), default=None),
               "climbed_in": next((round(t - lifted, 1) for t, b, _ in after
                                   if floor and b > 1.25 * floor), None),
               "fps_limited": round(seen.fps(lifted - 5, lifted), 1),
               "fps_end": round(seen.fps(seen.end - 5, seen.end), 1), **seen.figures()}
    print(json.dumps(figures))
    context = f"{figures}\n{log}"
    assert figures["before"] and figures["before"] > 3_000_000, context
    # Seven seconds into the limit, the estimate rests at the link's rate.
    assert settled and all(kind == "transport_cc" for _, _, kind in settled), context
    assert floor < 2_500_000, context
    # Once the encoder has come down to the link, pictures are decoded at a good part of the
    # rate.
    assert figures["fps_limited"] >= 15, context
    # A quarter above where it rested is plainly more than noise, and more than the limited
    # link ever let it reach for long.
    assert figures["after"] and figures["after"] > 1.25 * floor, context
    assert figures["fps_end"] >= 15, context
