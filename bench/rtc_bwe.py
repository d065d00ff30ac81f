#!/usr/bin/python3
"""Benchmark of the WebRTC stack's bandwidth estimate against Chromium's own on the same link;
prints its figures. Not part of the test run, and nothing here passes or fails.

Each sender streams 1280x720 noise at 30 fps over a private network namespace's loopback,
first unshaped for BENCH_CLIMB_SECONDS (20), then limited to 2 Mbit/s with tbf for
BENCH_LIMITED_SECONDS (12). Printed for each: the estimate every second from the connection,
the time it first reached 12 Mbit/s (target: within 10 s) and the estimate 10 s after the limit
was applied (target: within 30 % of 2 Mbit/s). Below each row of estimates, what the sender
counted as sent each second: for ours the RTP bytes the video track handed to the pacer,
retransmissions included; for Chromium outbound-rtp's bytesSent plus headerBytesSent.

  ours:     the interop harness (tests/unit/rtc_peer_harness.cpp), whose encoder follows the
            stack's estimate, against aiortc taught transport-wide feedback; its log gives the
            estimate.
  chromium: one headless page with two RTCPeerConnections, the sender's video a
            canvas.captureStream() of the same kind of picture with maxBitrate 12 Mbit/s; the
            sender's selected candidate pair gives availableOutgoingBitrate once a second.

Both ends of each session share the namespace's address, so their traffic crosses the shaped
loopback and nothing leaves the namespace. The two senders run one after the other, each in a
fresh namespace.

Needs root, aiortc and chromium (scripts/install-deps) and a Release build of the harness:

  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLOVRANE_SANITIZE=OFF
  ninja -C build rtc_peer_harness
  sudo bench/rtc_bwe.py

PLOVRANE_RTC_HARNESS=path picks another build of the harness; BENCH_KEEP_LOGS=dir keeps the
harness's log and Chromium's log and samples there, times counted from the connection.

The send path's CPU cost and how a key frame leaves the pacer are measured in one process by
bench/rtc_send.cpp (target rtc_send_bench, -DPLOVRANE_BENCH=ON).
"""

import asyncio
import ctypes
import importlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[1]
os.environ.setdefault("PLOVRANE_RTC_HARNESS",
                      str(ROOT / "build" / "tests" / "unit" / "rtc_peer_harness"))
sys.path.insert(0, str(ROOT / "tests" / "integration"))

from conftest import Netns, _in_netns  # noqa: E402
from rtc_peer import (HARNESS, Harness, add_tailnet_interface, phone_session,  # noqa: E402
                      transport_cc)
from rtc_browser import CHROMIUM, Chromium, NamespaceServer  # noqa: E402
from shaping import Link  # noqa: E402

WIDTH, HEIGHT, FPS = 1280, 720, 30
WANTED = 12_000_000
LIMIT_BPS = 2_000_000
CLIMB = int(os.environ.get("BENCH_CLIMB_SECONDS", "20"))
LIMITED = int(os.environ.get("BENCH_LIMITED_SECONDS", "12"))
SETTLE = 10  # seconds after the limit at which the estimate is read
KEEP_LOGS = pathlib.Path(os.environ["BENCH_KEEP_LOGS"]) if os.environ.get("BENCH_KEEP_LOGS") else None


def sh(*args, **kw):
    r = subprocess.run(args, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        sys.exit(f"{' '.join(args)} failed ({r.returncode}): {r.stderr.strip() or r.stdout.strip()}")
    return r


class Namespace:
    def __init__(self):
        self.netns = Netns(f"plovrane-bench-{uuid.uuid4().hex[:8]}")

    def __enter__(self):
        sh("ip", "netns", "add", self.netns.name)
        sh("ip", "-n", self.netns.name, "link", "set", "lo", "up")
        add_tailnet_interface(self.netns)
        return self.netns

    def __exit__(self, *exc):
        subprocess.run(["ip", "netns", "del", self.netns.name], check=False)


def limit(netns):
    Link(netns).limit()
    return time.monotonic()


def at_each_second(points, start, seconds):
    """The value in effect at each whole second after `start`: the last point (time, value) at
    or before it."""
    out, i, current = [], 0, None
    for s in range(1, seconds + 1):
        while i < len(points) and points[i][0] <= start + s:
            current = points[i][1]
            i += 1
        out.append(current)
    return out


def quiet_libav():
    """The decoder's complaints about frames cut short once the limit drops packets would be
    interleaved with the figures: aiortc hands libav's messages straight to stderr, so only
    libav's own level can hold them back."""
    importlib.import_module("aiortc")  # which installs libav's default callback

    for line in pathlib.Path("/proc/self/maps").read_text().splitlines():
        if "libavutil.so" in line:
            ctypes.CDLL(line.split()[-1]).av_log_set_level(8)  # AV_LOG_FATAL
            return


def run_ours():
    """The harness against aiortc. Returns (estimate points, sent points, connected, limited)."""
    quiet_libav()
    with Namespace() as netns:
        h = Harness(netns, "--width", str(WIDTH), "--height", str(HEIGHT), "--fps", str(FPS),
                    "--max-kbps", str(WANTED // 1000), seconds=CLIMB + LIMITED + 30)
        marks = {}

        def shape():
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                found = [t for t, line in h.log if line.endswith("] connected")]
                if found:
                    marks["connected"] = found[0]
                    time.sleep(max(0.0, found[0] + CLIMB - time.monotonic()))
                    marks["limited"] = limit(netns)
                    return
                time.sleep(0.05)

        shaper = threading.Thread(target=shape, daemon=True)
        shaper.start()

        def until(result):
            return "limited" in marks and time.monotonic() >= marks["limited"] + LIMITED

        try:
            with transport_cc():
                _in_netns(netns.path, lambda: asyncio.run(
                    phone_session(h, until, timeout=CLIMB + LIMITED + 20)))
            shaper.join(timeout=5)
        finally:
            h.stop()
            if KEEP_LOGS:
                KEEP_LOGS.mkdir(parents=True, exist_ok=True)
                (KEEP_LOGS / "harness.log").write_text(
                    "".join(f"{t - marks.get('connected', t):9.3f} {line}\n" for t, line in h.log))
        if "limited" not in marks:
            sys.exit("ours: the session never connected\n" + "\n".join(h.lines[-30:]))
        estimates = [(t, int(line.split("bitrate estimate ")[1].split()[0])) for t, line in h.log
                     if "bitrate estimate " in line]
        sent, previous = [], None
        for t, line in h.log:
            if "] stats " in line:
                total = int(line.split(" bytes ")[1].split()[0])
                if previous:
                    sent.append((t, (total - previous[1]) * 8 / (t - previous[0])))
                previous = (t, total)
        return estimates, sent, marks["connected"], marks["limited"]


PAGE = r"""<!doctype html>
<meta charset="utf-8">
<canvas id="c" width="%(width)d" height="%(height)d"></canvas>
<video id="v" autoplay muted playsinline></video>
<script>
const W = %(width)d, H = %(height)d, FPS = %(fps)d, MAX = %(max)d;
const post = (path, body) => fetch(path, {method: 'POST', body: JSON.stringify(body)});

// The harness's picture: a still gradient above, grey noise in 8x8 squares below that changes
// every frame, so that the encoder can spend whatever the estimate allows.
function painter() {
  const ctx = document.getElementById('c').getContext('2d');
  const image = ctx.createImageData(W, H);
  const pixels = new Uint32Array(image.data.buffer);
  for (let y = 0; y < H / 2; ++y) {
    const v = 60 + (y >> 3);
    pixels.fill(0xff000000 | v << 16 | v << 8 | v, y * W, (y + 1) * W);
  }
  return () => {
    for (let by = H / 16; by < H / 8; ++by) {
      for (let bx = 0; bx < W / 8; ++bx) {
        const v = (Math.random() * 256) | 0;
        const c = 0xff000000 | v << 16 | v << 8 | v;
        for (let y = by * 8; y < by * 8 + 8; ++y) {
          pixels.fill(c, y * W + bx * 8, y * W + bx * 8 + 8);
        }
      }
    }
    ctx.putImageData(image, 0, 0);
  };
}

async function run() {
  const paint = painter();
  paint();
  setInterval(paint, 1000 / FPS);
  const track = document.getElementById('c').captureStream(FPS).getVideoTracks()[0];
  // Keep the resolution: the figure is about the estimate, not about how Chromium copes with
  // a busy CPU.
  track.contentHint = 'detail';
  const sender = new RTCPeerConnection(), receiver = new RTCPeerConnection();
  sender.onicecandidate = e => e.candidate && receiver.addIceCandidate(e.candidate);
  receiver.onicecandidate = e => e.candidate && sender.addIceCandidate(e.candidate);
  receiver.ontrack = e => { document.getElementById('v').srcObject = new MediaStream([e.track]); };
  const tx = sender.addTransceiver(track, {direction: 'sendonly',
                                           sendEncodings: [{maxBitrate: MAX}]});
  await sender.setLocalDescription(await sender.createOffer());
  await receiver.setRemoteDescription(sender.localDescription);
  await receiver.setLocalDescription(await receiver.createAnswer());
  // The receiver allows as much as the sender may send; without a ceiling in the answer
  // Chromium keeps its own default for the resolution.
  const sdp = receiver.localDescription.sdp.replace(
      /(m=video[^\r\n]*\r\n(?:[^m][^\r\n]*\r\n)*?c=[^\r\n]*\r\n)/, `$1b=AS:${MAX / 1000}\r\n`);
  await sender.setRemoteDescription({type: 'answer', sdp});
  const params = tx.sender.getParameters();
  params.degradationPreference = 'maintain-resolution';
  params.encodings[0].maxBitrate = MAX;
  await tx.sender.setParameters(params);

  let connected = false;
  sender.onconnectionstatechange = () => {
    if (sender.connectionState === 'connected' && !connected) {
      connected = true;
      post('/connected', {});
    }
  };
  setInterval(async () => {
    const stats = await sender.getStats();
    const sample = {state: sender.connectionState};
    stats.forEach(s => {
      if (s.type === 'transport' && s.selectedCandidatePairId) {
        sample.available = stats.get(s.selectedCandidatePairId)?.availableOutgoingBitrate;
      }
      if (s.type === 'outbound-rtp' && s.kind === 'video') {
        sample.bytes = s.bytesSent + (s.headerBytesSent || 0);
        sample.width = s.frameWidth;
        sample.fps = s.framesPerSecond;
        sample.limitation = s.qualityLimitationReason;
        sample.codec = stats.get(s.codecId)?.mimeType;
      }
    });
    post('/sample', sample);
  }, 1000);
}

run().catch(e => post('/error', {error: String(e)}));
</script>
"""


class Page(NamespaceServer):
    """Serves the page and timestamps what it reports."""

    def __init__(self, netns):
        self.samples = []
        self.errors = []
        self.connected = threading.Event()
        self.connected_at = None
        super().__init__(netns)

    class Handler(NamespaceServer.Handler):
        def do_GET(self):
            self.reply(PAGE % {"width": WIDTH, "height": HEIGHT, "fps": FPS, "max": WANTED},
                       "text/html")

        def do_POST(self):
            now = time.monotonic()
            body = json.loads(self.rfile.read(int(self.headers["Content-Length"])) or b"{}")
            server = self.server
            if self.path == "/connected":
                server.connected_at = now
                server.connected.set()
            elif self.path == "/sample":
                server.samples.append((now, body))
            else:
                server.errors.append(body)
            self.reply("ok")


def run_chromium():
    """Chromium sending to itself. Returns (estimate points, sent points, connected, limited,
    the last sample)."""
    with Namespace() as netns:
        home = pathlib.Path(tempfile.mkdtemp(prefix="plovrane-bench-"))
        page = Page(netns)
        browser = None
        try:
            profile = home / "profile"
            profile.mkdir()
            browser = Chromium(netns, profile, page.url, hide_addresses=False)
            if not page.connected.wait(30):
                log = browser.log.read_text(errors="replace")[-3000:]
                sys.exit(f"chromium: the two peer connections never connected {page.errors}\n{log}")
            time.sleep(max(0.0, page.connected_at + CLIMB - time.monotonic()))
            limited = limit(netns)
            time.sleep(LIMITED + 0.5)
        finally:
            if browser is not None:
                browser.stop()
                if KEEP_LOGS:
                    KEEP_LOGS.mkdir(parents=True, exist_ok=True)
                    shutil.copy(browser.log, KEEP_LOGS / "chromium.log")
                    (KEEP_LOGS / "chromium-samples.jsonl").write_text("".join(
                        json.dumps({"t": t - (page.connected_at or t), **s}) + "\n"
                        for t, s in page.samples))
            page.shutdown()
            page.server_close()
            shutil.rmtree(home, ignore_errors=True)
        if page.errors:
            sys.exit(f"chromium: the page failed: {page.errors}")
        estimates = [(t, s["available"]) for t, s in page.samples if s.get("available")]
        sent = []
        for (t0, a), (t1, b) in zip(page.samples, page.samples[1:]):
            if a.get("bytes") is not None and b.get("bytes") is not None:
                sent.append((t1, (b["bytes"] - a["bytes"]) * 8 / (t1 - t0)))
        return estimates, sent, page.connected_at, limited, page.samples[-1][1]


def mbit(values):
    return " ".join("-" if v is None else f"{v / 1e6:.1f}" for v in values)


def report(name, estimates, sent, connected, limited):
    climb = at_each_second(estimates, connected, CLIMB)
    after = at_each_second(estimates, limited, LIMITED)
    print(f"{name}: estimate in Mbit/s each second from the connection (sent below it)")
    print(f"  unlimited  {mbit(climb)}")
    print(f"       sent  {mbit(at_each_second(sent, connected, CLIMB))}")
    print(f"  2 Mbit/s   {mbit(after)}")
    print(f"       sent  {mbit(at_each_second(sent, limited, LIMITED))}")
    reached = next((t - connected for t, v in estimates if v >= WANTED and t <= limited), None)
    peak = max((v for t, v in estimates if t <= limited), default=0)
    if reached is None:
        print(f"  12 Mbit/s: not reached in {CLIMB} s, peak {peak / 1e6:.1f} Mbit/s "
              "(target: within 10 s)")
    else:
        print(f"  12 Mbit/s: reached after {reached:.1f} s (target: within 10 s)")
    settled = after[SETTLE - 1] if LIMITED >= SETTLE else None
    if settled is None:
        print(f"  {SETTLE} s after the 2 Mbit/s limit: no estimate (target: within 30 %)")
    else:
        off = (settled - LIMIT_BPS) / LIMIT_BPS * 100
        print(f"  {SETTLE} s after the 2 Mbit/s limit: {settled / 1e6:.2f} Mbit/s, "
              f"{off:+.0f} % from the limit (target: within 30 %)")


def main():
    if os.geteuid() != 0:
        sys.exit("needs root: it creates network namespaces and shapes their loopback")
    if not HARNESS.exists():
        sys.exit(f"{HARNESS} is missing: build rtc_peer_harness (Release) first")
    if CHROMIUM is None:
        sys.exit("chromium is missing: run scripts/install-deps")
    if LIMITED < SETTLE:
        sys.exit(f"BENCH_LIMITED_SECONDS must be at least {SETTLE}")
    print(f"{WIDTH}x{HEIGHT} at {FPS} fps; unlimited for {CLIMB} s, then tbf 2 Mbit/s for "
          f"{LIMITED} s")
    report("ours (the harness's H.264 to aiortc)", *run_ours())
    estimates, sent, connected, limited, last = run_chromium()
    report(f"chromium (to itself, {last.get('codec', '?')}; at the end {last.get('width')} wide "
           f"at {last.get('fps')} fps, quality limited by {last.get('limitation')})",
           estimates, sent, connected, limited)


if __name__ == "__main__":
    main()
