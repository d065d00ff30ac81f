"""The WebRTC stack against headless Chromium playing the phone (rtc_browser.py).

The page does the phone's whole part in the browser: it offers a receive-only video transceiver
and the "input" and "tick" channels, hands the offer to the harness, then reports what crossed.
The test runs both with the browser's host addresses in its offer and with them hidden, as on a
phone.

PLOVRANE_CHROMIUM_OFFER=path keeps the offer with host candidates there, which is how the unit
tests' fixture tests/unit/fixtures/sdp/chromium-offer.sdp is refreshed.
"""

import json
import os
import pathlib

import pytest

from rtc_browser import browser_phone
from rtc_peer import ADDRESS, HARNESS, Harness, add_tailnet_interface

TEXTS = [f'{{"t":"text","s":"hello {i}"}}' for i in range(3)]
BIG_LEN = 256 * 20  # more than one SCTP packet, so it travels in fragments both ways
FRAMES_WANTED = 30

PAGE = r"""const TEXTS = %(texts)s, BIG_LEN = %(big_len)d, FRAMES_WANTED = %(frames)d;
const result = {opened: [], echoes: [], binaryEchoes: [], ticks: 0, framesDecoded: 0,
                counters: [], states: [], errors: []};
const big = new Uint8Array(BIG_LEN).map((_, i) => i & 255);

async function run() {
  const pc = new RTCPeerConnection();
  pc.onconnectionstatechange = () => result.states.push(pc.connectionState);
  pc.addTransceiver('video', {direction: 'recvonly'});
  const input = pc.createDataChannel('input');
  const tick = pc.createDataChannel('tick');
  input.binaryType = tick.binaryType = 'arraybuffer';
  input.onopen = () => {
    result.opened.push('input');
    for (const t of TEXTS) input.send(t);
    input.send(big);
  };
  input.onmessage = e => {
    if (typeof e.data === 'string') { result.echoes.push(e.data); return; }
    const got = new Uint8Array(e.data);
    result.binaryEchoes.push(got.length === big.length && got.every((b, i) => b === big[i]));
  };
  tick.onopen = () => { result.opened.push('tick'); tick.send('from the page'); };
  tick.onmessage = e => {
    if (e.data instanceof ArrayBuffer && e.data.byteLength === 1 &&
        new Uint8Array(e.data)[0] === 0) ++result.ticks;
  };
  const video = document.getElementById('v');
  pc.ontrack = e => {
    video.srcObject = new MediaStream([e.track]);
    watchCounter(video, value => result.counters.push(value));
  };
  await negotiate(pc);

  const deadline = performance.now() + 15000;
  const done = () => result.framesDecoded >= FRAMES_WANTED && result.ticks >= 1 &&
                     result.echoes.length >= TEXTS.length && result.binaryEchoes.length >= 1;
  while (performance.now() < deadline && !done()) {
    await sleep(200);
    const stats = await pc.getStats();
    stats.forEach(s => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        result.framesDecoded = s.framesDecoded || 0;
        result.codec = stats.get(s.codecId)?.mimeType;
      }
      if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') {
        const remote = stats.get(s.remoteCandidateId), local = stats.get(s.localCandidateId);
        result.pair = {local: local && [local.address, local.candidateType],
                       remote: remote && [remote.address, remote.port, remote.candidateType]};
      }
    });
  }
  pc.close();
}

run().catch(e => result.errors.push(String(e)))
     .finally(() => post('/result', JSON.stringify(result)));
"""


@pytest.fixture(params=[False, True], ids=["host_candidates", "hidden_addresses"])
def session(request, netns, tmp_path):
    if not HARNESS.exists():
        pytest.skip(f"no harness at {HARNESS}")
    add_tailnet_interface(netns)
    harness = Harness(netns)
    page = PAGE % {"texts": json.dumps(TEXTS), "big_len": BIG_LEN, "frames": FRAMES_WANTED}
    try:
        with browser_phone(netns, tmp_path, harness, page, request.param) as (exchange, browser):
            yield harness, exchange, browser, request.param
    finally:
        harness.stop()


def test_chromium_phone_gets_video_and_both_channels(session):
    harness, exchange, browser, hidden = session
    reported = exchange.reported.wait(25)
    log = "\n".join(harness.lines)
    assert reported, f"no report from the page\nharness:\n{log}\nchromium:\n{browser.tail()}"
    r = exchange.result
    context = f"{json.dumps({k: v for k, v in r.items() if k != 'counters'})}\n{log}"
    assert not r["errors"], context
    assert not exchange.answer.startswith("ERROR"), exchange.answer
    candidates = [line for line in exchange.offer.splitlines() if line.startswith("a=candidate:")]
    # Each variant has to reach the harness the way it claims to.
    if hidden:
        assert not any(ADDRESS in line for line in candidates), exchange.offer
    else:
        assert any(" udp " in line and f" {ADDRESS} " in line for line in candidates), \
            exchange.offer
    if os.environ.get("PLOVRANE_CHROMIUM_OFFER") and not hidden:
        pathlib.Path(os.environ["PLOVRANE_CHROMIUM_OFFER"]).write_bytes(
            exchange.offer.replace("\r\n", "\n").replace("\n", "\r\n").encode())
    assert sorted(r["opened"]) == ["input", "tick"], context
    assert sorted(r["echoes"]) == [f"echo:{t}" for t in TEXTS], context
    assert r["binaryEchoes"] == [True], context
    assert r["ticks"] >= 1, context
    # The page's own message on "tick" reached the harness.
    tick_id = next(line.split()[3] for line in harness.lines
                   if line.startswith("[harness] channel open") and line.endswith(" tick"))
    assert any(line.startswith(f"[harness] data on {tick_id} (text, 13 bytes): from the page")
               for line in harness.lines), context
    assert r["codec"] == "video/H264", context
    assert r["framesDecoded"] >= FRAMES_WANTED, context
    # The pictures Chromium shows carry what was drawn: a counter that only goes up.
    counters = r["counters"]
    assert len(counters) >= FRAMES_WANTED // 2, (counters, context)
    assert all(b >= a for a, b in zip(counters, counters[1:])), counters
    assert counters[-1] > counters[0], counters
    assert counters[-1] - counters[0] < 3 * len(counters), counters
