"""Headless Chromium playing the phone against the harness (tests/unit/rtc_peer_harness.cpp).

A test hands `browser_phone` the script of its page. The page is served from inside the test's
network namespace by an `Exchange`, which passes the page's offer to the harness and keeps what
the page posts back: its progress while it runs, and its result at the end. Chromium, the
harness and the server share the namespace, so nothing the browser tries to reach on its own
gets anywhere.

Chromium shows its host addresses only to pages allowed to use the camera, which
--use-fake-ui-for-media-stream grants. Without it, as on a phone, they are hidden behind mDNS
names; inside the namespace those never make it into the offer, which then carries no candidate
at all, and the harness learns the browser's address from its connectivity checks alone.
"""

import contextlib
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

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")

# What every page shares: posting to the exchange, the offer and answer, and reading the frame
# counter the harness draws.
_PAGE = r"""<!doctype html>
<meta charset="utf-8">
<video id="v" autoplay muted playsinline></video>
<script>
const post = (path, body) => fetch(path, {method: 'POST', body});
const sleep = ms => new Promise(r => setTimeout(r, ms));

// Offers what `pc` was given, with every candidate it gathers, and applies the harness's answer.
async function negotiate(pc) {
  await pc.setLocalDescription(await pc.createOffer());
  if (pc.iceGatheringState !== 'complete') {
    await new Promise(resolve => pc.addEventListener('icegatheringstatechange', () => {
      if (pc.iceGatheringState === 'complete') resolve();
    }));
  }
  const answer = await (await post('/offer', pc.localDescription.sdp)).text();
  await pc.setRemoteDescription({type: 'answer', sdp: answer});
}

// The frame counter the harness draws: 16 blocks, each a sixteenth of the picture wide and 40
// rows high, across its top, most significant bit first. The picture is read at its own size:
// scaled, a block's middle row could land on its edge.
function readCounter(video, canvas, ctx) {
  const width = video.videoWidth;
  if (canvas.width !== width) canvas.width = width;
  ctx.drawImage(video, 0, 0);
  const row = ctx.getImageData(0, 20, width, 1).data;
  const block = width / 16;
  let value = 0;
  for (let bit = 0; bit < 16; ++bit) {
    const x = Math.floor(bit * block + block / 2);
    value = value * 2 + (row[x * 4] > 128 ? 1 : 0);
  }
  return value;
}

// Calls onCounter(value, now) for every picture the video element presents.
function watchCounter(video, onCounter) {
  const canvas = document.createElement('canvas');
  canvas.height = 40;
  const ctx = canvas.getContext('2d', {willReadFrequently: true});
  const onFrame = now => {
    onCounter(readCounter(video, canvas, ctx), now);
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
}
</script>
<script>
%s
</script>
"""


class NamespaceServer(http.server.ThreadingHTTPServer):
    """An HTTP server on a loopback port inside `netns`, serving from a thread of its own; a
    subclass sets its state up before calling this, and gives its Handler."""

    daemon_threads = True

    def __init__(self, netns):
        super().__init__(("127.0.0.1", 0), self.Handler, bind_and_activate=False)
        # The listening socket has to live in the namespace Chromium runs in.
        self.socket.close()
        self.socket = netns.socket()
        self.server_bind()
        self.server_activate()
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


class Exchange(NamespaceServer):
    """Serves the page, passes its offer to the harness and keeps what the page reports.

    The page posts JSON to /progress while it runs; each post is kept with the time it arrived
    (time.monotonic(), the clock of the harness's log), and the reply tells the page "stop"
    once `stop()` was called. The page's final JSON goes to /result."""

    def __init__(self, netns, harness, page):
        self.harness = harness
        self.page = _PAGE % page
        self.offer = None
        self.answer = None
        self.result = None
        self.progress = []
        self.progressed = threading.Condition()
        self.stopping = False
        self.reported = threading.Event()
        super().__init__(netns)

    def stop(self):
        self.stopping = True

    def wait_progress(self, pred, timeout):
        """The first progress report for which pred holds, or None after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self.progressed:
            while True:
                for arrived, report in self.progress:
                    if pred(report):
                        return arrived, report
                left = deadline - time.monotonic()
                if left <= 0 or self.reported.is_set():
                    return None
                self.progressed.wait(left)

    class Handler(NamespaceServer.Handler):
        def do_GET(self):
            if self.path != "/":
                self.send_error(404)
                return
            self.reply(self.server.page, "text/html")

        def do_POST(self):
            arrived = time.monotonic()
            body = self.rfile.read(int(self.headers["Content-Length"])).decode()
            server = self.server
            if self.path == "/offer":
                server.offer = body
                server.answer = server.harness.answer(body)
                self.reply(server.answer)
            elif self.path == "/progress":
                with server.progressed:
                    server.progress.append((arrived, json.loads(body)))
                    server.progressed.notify_all()
                self.reply("stop" if server.stopping else "go")
            elif self.path == "/result":
                server.result = json.loads(body)
                self.reply("ok")
                server.reported.set()
                with server.progressed:
                    server.progressed.notify_all()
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

    def tail(self, chars=4000):
        return self.log.read_text(errors="replace")[-chars:]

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


@contextlib.contextmanager
def browser_phone(netns, tmp_path, harness, page, hide_addresses=True):
    """Opens a page running `page`, a script, in Chromium against `harness`; yields the exchange
    and the browser, and leaves no Chromium process behind."""
    if CHROMIUM is None:
        pytest.skip("chromium is not installed")
    exchange = None
    browser = None
    try:
        exchange = Exchange(netns, harness, page)
        profile = tmp_path / "profile"
        profile.mkdir()
        browser = Chromium(netns, profile, exchange.url, hide_addresses)
        yield exchange, browser
    finally:
        if browser is not None:
            browser.stop()
            assert not browser.strays(), "chromium processes outlived the test"
        if exchange is not None:
            exchange.shutdown()
            exchange.server_close()
