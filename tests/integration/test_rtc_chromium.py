"""The WebRTC stack against headless Chromium playing the phone.

A page served from inside the test's network namespace does the phone's whole part in the
browser: it offers a receive-only video transceiver and the "input" and "tick" channels, hands
the offer to the harness (tests/unit/rtc_peer_harness.cpp) through the test's server, then
reports what crossed back to that server. Chromium, the harness and the server share the
namespace, so nothing the browser tries to reach on its own gets anywhere.

Chromium shows its host addresses only to pages allowed to use the camera, which
--use-fake-ui-for-media-stream grants. Without it, as on a phone, they are hidden behind mDNS
names; inside the namespace those never make it into the offer, which then carries no candidate
at all, and the harness learns the browser's address from its connectivity checks alone. The test runs
both ways.

PLOVRANE_CHROMIUM_OFFER=path keeps the offer with host candidates there, which is how the unit
tests' fixture tests/unit/fixtures/sdp/chromium-offer.sdp is refreshed.
"""

import http.server
import json
import os
import pathlib
import shutil
import signal
import subprocess
import threading
import time

import pytest

from rtc_peer import ADDRESS, HARNESS, Harness, add_tailnet_interface

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")

TEXTS = [f'{{"t":"text","s":"hello {i}"}}' for i in range(3)]
BIG_LEN = 256 * 20  # more than one SCTP packet, so it travels in fragments both ways
FRAMES_WANTED = 30

PAGE = r"""<!doctype html>
<meta charset="utf-8">
<video id="v" autoplay muted playsinline></video>
<script>
const TEXTS = %(texts)s, BIG_LEN = %(big_len)d, FRAMES_WANTED = %(frames)d;
const result = {opened: [], echoes: [], binaryEchoes: [], ticks: 0, framesDecoded: 0,
                counters: [], states: [], errors: []};
const post = (path, body) => fetch(path, {method: 'POST', body});
const big = new Uint8Array(BIG_LEN).map((_, i) => i & 255);

// The frame counter the harness draws: 16 blocks of 20x40 pixels, most significant bit first.
function readCounter(video, ctx) {
  ctx.drawImage(video, 0, 0, 320, 240);
  const row = ctx.getImageData(0, 20, 320, 1).data;
  let value = 0;
  for (let bit = 0; bit < 16; ++bit) {
    const x = bit * 20 + 10;
    value = value * 2 + (row[x * 4] > 128 ? 1 : 0);
  }
  return value;
}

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
  const canvas = document.createElement('canvas');
  canvas.width = 320; canvas.height = 240;
  const ctx = canvas.getContext('2d', {willReadFrequently: true});
  pc.ontrack = e => {
    video.srcObject = new MediaStream([e.track]);
    const onFrame = () => {
      result.counters.push(readCounter(video, ctx));
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
  };

  await pc.setLocalDescription(await pc.createOffer());
  if (pc.iceGatheringState !== 'complete') {
    await new Promise(resolve => pc.addEventListener('icegatheringstatechange', () => {
      if (pc.iceGatheringState === 'complete') resolve();
    }));
  }
  const answer = await (await post('/offer', pc.localDescription.sdp)).text();
  await pc.setRemoteDescription({type: 'answer', sdp: answer});

  const deadline = performance.now() + 15000;
  const done = () => result.framesDecoded >= FRAMES_WANTED && result.ticks >= 1 &&
                     result.echoes.length >= TEXTS.length && result.binaryEchoes.length >= 1;
  while (performance.now() < deadline && !done()) {
    await new Promise(r => setTimeout(r, 200));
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
</script>
"""


class Exchange(http.server.ThreadingHTTPServer):
    """Serves the page, passes its offer to the harness and keeps what the page reports."""

    daemon_threads = True

    def __init__(self, netns, harness):
        super().__init__(("127.0.0.1", 0), self.Handler, bind_and_activate=False)
        # The listening socket has to live in the namespace Chromium runs in.
        self.socket.close()
        self.socket = netns.socket()
        self.server_bind()
        self.server_activate()
        self.harness = harness
        self.offer = None
        self.answer = None
        self.result = None
        self.reported = threading.Event()
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}/"

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def reply(self, body, kind="text/plain"):
            data = body.encode()
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path != "/":
                self.send_error(404)
                return
            self.reply(PAGE % {"texts": json.dumps(TEXTS), "big_len": BIG_LEN,
                               "frames": FRAMES_WANTED}, "text/html")

        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"])).decode()
            server = self.server
            if self.path == "/offer":
                server.offer = body
                server.answer = server.harness.answer(body)
                self.reply(server.answer)
            elif self.path == "/result":
                server.result = json.loads(body)
                self.reply("ok")
                server.reported.set()
            else:
                self.send_error(404)


class Chromium:
    def __init__(self, netns, profile, url, hide_addresses):
        self.profile = profile
        args = [CHROMIUM, f"--user-data-dir={profile}", "--headless=new", "--no-sandbox",
                "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-default-apps", "--disable-extensions",
                "--remote-debugging-port=0", url]
        if not hide_addresses:
            args.insert(-1, "--use-fake-ui-for-media-stream")
        self.log = profile.parent / "chromium.log"
        with open(self.log, "wb") as out:
            # Its own session, so the browser and every helper it forks go down together.
            self.p = netns.popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                 start_new_session=True,
                                 env={**os.environ, "HOME": str(profile.parent)})

    def stop(self):
        try:
            os.killpg(self.p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.p.wait(timeout=10)
        # The crash handlers start sessions of their own; they name the test's HOME, under which
        # the profile lies, on their command lines.
        for pid in self.strays():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        # Killed helpers linger until init reaps them; the group is empty only after that.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                os.killpg(self.p.pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)

    def strays(self):
        marker = str(self.profile.parent).encode()
        found = []
        for entry in pathlib.Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                if marker in (entry / "cmdline").read_bytes():
                    found.append(int(entry.name))
            except OSError:
                pass
        return found


@pytest.fixture(params=[False, True], ids=["host_candidates", "hidden_addresses"])
def session(request, netns, tmp_path):
    if CHROMIUM is None:
        pytest.skip("chromium is not installed")
    if not HARNESS.exists():
        pytest.skip(f"no harness at {HARNESS}")
    add_tailnet_interface(netns)
    harness = Harness(netns)
    exchange = None
    browser = None
    try:
        exchange = Exchange(netns, harness)
        profile = tmp_path / "profile"
        profile.mkdir()
        browser = Chromium(netns, profile, exchange.url, request.param)
        yield harness, exchange, browser, request.param
    finally:
        if browser is not None:
            browser.stop()
            assert not browser.strays(), "chromium processes outlived the test"
        if exchange is not None:
            exchange.shutdown()
            exchange.server_close()
        harness.stop()


def test_chromium_phone_gets_video_and_both_channels(session):
    harness, exchange, browser, hidden = session
    reported = exchange.reported.wait(25)
    log = "\n".join(harness.lines)
    assert reported, (f"no report from the page\nharness:\n{log}\nchromium:\n"
                      f"{browser.log.read_text(errors='replace')[-4000:]}")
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
