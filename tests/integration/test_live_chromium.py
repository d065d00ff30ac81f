"""Headless Chromium as the phone of a live session: the real daemon on a real X desktop
(Xvfb with openbox) answers the browser's offer, and the page reports the colour at the centre
of each picture it presents, the ticks, the channels it opened and the first sequence set of
the stream it received."""

import json
import time

import pytest

from live_phone import NODE, answered_profile_level_id
from rtc_browser import browser_phone
from test_live_session import (BLUE, BLUE_RGB, RED, RED_RGB, desk, live, new_request,  # noqa: F401
                               target)
from test_tailnet import PHONE

PAGE = r"""
// profile_idc, the constraint flags and level_idc of the first sequence set in an Annex B
// access unit, as six hex digits; null when it holds none.
function spsOf(bytes) {
  for (let i = 0; i + 6 < bytes.length; ++i)
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1 && (bytes[i + 3] & 0x1f) === 7)
      return Array.from(bytes.subarray(i + 4, i + 7),
                        b => b.toString(16).padStart(2, '0')).join('');
  return null;
}

(async () => {
  // The encoded frames pass through the page on their way to the decoder, so that it sees the
  // stream's sequence sets.
  const pc = new RTCPeerConnection({encodedInsertableStreams: true});
  const opened = [];
  let ticks = 0, frames = 0, colour = null, sps = null;
  const input = pc.createDataChannel('input');
  const tick = pc.createDataChannel('tick');
  tick.binaryType = 'arraybuffer';
  input.onopen = () => opened.push('input');
  tick.onopen = () => opened.push('tick');
  tick.onmessage = () => { ticks++; };
  pc.addTransceiver('video', {direction: 'recvonly'});
  const video = document.getElementById('v');
  pc.ontrack = e => {
    video.srcObject = new MediaStream([e.track]);
    const {readable, writable} = e.receiver.createEncodedStreams();
    readable.pipeThrough(new TransformStream({transform(frame, out) {
      if (sps === null) sps = spsOf(new Uint8Array(frame.data));
      out.enqueue(frame);
    }})).pipeTo(writable);
  };
  await negotiate(pc);
  const canvas = document.createElement('canvas');
  const ctx = canvas.getContext('2d', {willReadFrequently: true});
  const onFrame = () => {
    frames++;
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    ctx.drawImage(video, 0, 0);
    const d = ctx.getImageData(video.videoWidth >> 1, video.videoHeight >> 1, 1, 1).data;
    colour = [d[0], d[1], d[2]];
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
  let sent = false;
  for (;;) {
    // Once the picture shows, a press at its centre and two letters, as a finger and the
    // keyboard would send them.
    if (!sent && frames > 0 && input.readyState === 'open') {
      for (const phase of ['down', 'up'])
        input.send(JSON.stringify({t: 'pointer', phase, x: 0.5, y: 0.5}));
      input.send(JSON.stringify({t: 'text', s: 'ok'}));
      sent = true;
    }
    const report = {colour, frames, ticks, opened, sps, width: video.videoWidth,
                    height: video.videoHeight, state: pc.connectionState};
    if (await (await post('/progress', JSON.stringify(report))).text() === 'stop') break;
    await sleep(100);
  }
  pc.close();
  await post('/result', JSON.stringify({frames, ticks}));
})();
"""


class DaemonAnswers:
    """The exchange's answering end: the page's offer goes to the daemon's session route from
    the owner's address, as the phone's would."""

    def __init__(self, netns, rid):
        self.netns = netns
        self.rid = rid
        self.sdp = None

    def answer(self, sdp):
        body = json.dumps({"type": "offer", "sdp": sdp})
        r = self.netns.http("POST", f"/v1/requests/{self.rid}/session", body,
                            {"Content-Type": "application/json",
                             "User-Agent": "Mozilla/5.0 (X11; Linux x86_64) Chrome"},
                            host=NODE, port=8640, source=PHONE)
        assert r.status == 200, r
        self.sdp = r.json()["sdp"]
        return self.sdp


def near(colour, wanted, tolerance=40):
    return colour is not None and all(abs(a - b) <= tolerance for a, b in zip(colour, wanted))


def test_chromium_sees_the_window_and_follows_a_switch(netns, tmp_path, desk, live):
    daemon, _ = live
    x = desk.client()
    red = x.create(title="Sign in", w=640, h=480, color=RED)
    x.call("record", id=red)
    blue = x.create(title="Other", x=300, y=200, w=600, h=400, color=BLUE)
    rid = new_request(netns, title="Sign in")
    answers = DaemonAnswers(netns, rid)
    with browser_phone(netns, tmp_path, answers, PAGE) as (exchange, browser):
        seen = exchange.wait_progress(lambda r: near(r["colour"], RED_RGB), 30)
        assert seen, (exchange.progress[-1:], browser.tail())
        # The first picture of a still window is shown at once; the tick keeps the link alive.
        assert seen[1]["width"] == 640 and seen[1]["height"] == 480
        # Chromium offers Main (and High, where it is built with it) beside Constrained
        # Baseline: the answer takes the richer profile, and the stream is what it names.
        answered = answered_profile_level_id(answers.sdp)
        assert answered[:2] in ("4d", "64"), answered
        assert seen[1]["sps"] == answered
        assert exchange.wait_progress(lambda r: r["ticks"] > 5 and len(r["opened"]) == 2, 10)
        daemon.wait_line("[session] app: Mozilla/5.0")
        # The page's press and letters land in the window it sees.
        daemon.wait_line("[input] typed 2 chars")
        got = []
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and len([e for e in got if e[0] == "key"]) < 2:
            got += x.events(red)
            time.sleep(0.1)
        presses = [e for e in got if e[0] == "press"]
        assert presses and abs(presses[0][2] - 320) <= 2 and abs(presses[0][3] - 240) <= 2, got
        assert [e[1] for e in got if e[0] == "key"] == [ord("o"), ord("k")], got
        assert target(netns, rid, {"window": blue}).status == 204
        assert exchange.wait_progress(lambda r: near(r["colour"], BLUE_RGB), 10), \
            exchange.progress[-1:]
        x.call("paint", id=blue, color=RED)
        assert exchange.wait_progress(lambda r: near(r["colour"], RED_RGB) and
                                      r["width"] == 600, 10), exchange.progress[-1:]
        exchange.stop()
        exchange.reported.wait(10)
