#!/usr/bin/python3
"""Benchmark of session starts in bursts and in a row; prints its figures, nothing passes or
fails.

The daemon runs on a private Xvfb with openbox and one window redrawn at 30 Hz; the offers are
valid aiortc offers from the owner's address with no phone behind them. Printed: the daemon's
resident memory and threads at rest and while one session runs; then for each of BURSTS (5)
bursts of OFFERS (100) concurrent offers for one request: the peak threads and peak memory
during the burst and the memory once the request is closed and the session's threads are
gone; then the memory after SESSIONS (100) sessions one after another (offer, answer, close).
Memory is VmRSS in MB; the peaks are sampled from /proc every 2 ms, the peak memory also read
from VmHWM.

Everything runs in a private network namespace with the tests' fake Tailscale. Needs root,
openbox and a Release build of the daemon:

  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLOVRANE_SANITIZE=OFF
  ninja -C build plovrane
  sudo bench/session_bursts.py

PLOVRANE_BIN=path picks another build.
"""

import json
import os
import pathlib
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from live_daemon import ROOT, live_daemon
from test_tailnet import JSON, PHONE  # noqa: E402
from live_phone import NODE  # noqa: E402
from xdesk import XServer  # noqa: E402

BURSTS = int(os.environ.get("BURSTS", "5"))
OFFERS = int(os.environ.get("OFFERS", "100"))
SESSIONS = int(os.environ.get("SESSIONS", "100"))
OFFER = (ROOT / "tests" / "unit" / "fixtures" / "sdp" / "aiortc-offer.sdp").read_text()


def status(pid):
    """VmRSS and VmHWM in MB, and the thread count."""
    fields = {}
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.split()
    return int(fields["VmRSS"][0]) / 1024, int(fields["VmHWM"][0]) / 1024, int(fields["Threads"][0])


class Sampler:
    """The highest threads and memory seen while it runs."""

    def __init__(self, pid):
        self.pid = pid
        pathlib.Path(f"/proc/{pid}/clear_refs").write_text("5")  # VmHWM starts again here
        self.rss = self.threads = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.is_set():
            rss, _, threads = status(self.pid)
            self.rss, self.threads = max(self.rss, rss), max(self.threads, threads)
            time.sleep(0.002)

    def stop(self):
        self.done.set()
        self.thread.join()
        _, hwm, _ = status(self.pid)
        return max(self.rss, hwm), self.threads


def main():
    server = XServer(width=1344, height=840, wm=True)
    daemon = None
    try:
        with live_daemon(server) as (netns, daemon, pid):
            run(netns, daemon, pid, server)
    except BaseException:
        if daemon is not None:
            print("\n".join(daemon.lines[-20:] + daemon.err_lines[-40:]), file=sys.stderr)
        raise
    finally:
        server.stop()


def run(netns, daemon, pid, server):
    x = server.client()
    x.call("animate", id=x.create(title="Sign in", w=1280, h=720, color=0xFF0000), fps=30)

    def request():
        r = netns.http("POST", "/v1/requests",
                       json.dumps({"reason": "bench", "title": "Sign in", "silent": True}),
                       JSON)
        return r.json()["id"]

    def offer(rid):
        return netns.http("POST", f"/v1/requests/{rid}/session",
                          json.dumps({"type": "offer", "sdp": OFFER}), JSON, host=NODE,
                          port=8640, timeout=300, source=PHONE).status

    def ended():
        return sum(line == "[session] ended" for line in daemon.lines)

    def close(rid, before):
        """Cancels the request and waits for the session's end and its threads."""
        netns.http("POST", f"/v1/requests/{rid}/cancel")
        if before is not None:
            daemon.wait_line(lambda _: ended() > before, timeout=60)
        deadline = time.monotonic() + 10
        while status(pid)[2] > rest_threads and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(1)

    time.sleep(1)
    rest, _, rest_threads = status(pid)
    print(f"at rest: {rest:.0f} MB, {rest_threads} threads", flush=True)

    rid = request()
    sampler = Sampler(pid)
    assert offer(rid) == 200
    time.sleep(3)
    one, one_threads = sampler.stop()
    print(f"one session: peak {one:.0f} MB, {one_threads} threads", flush=True)
    close(rid, ended())

    pool = ThreadPoolExecutor(OFFERS)
    for burst in range(BURSTS):
        rid = request()
        before = ended()
        sampler = Sampler(pid)
        answers = list(pool.map(offer, [rid] * OFFERS))
        peak, threads = sampler.stop()
        ok = answers.count(200)
        close(rid, before if ok else None)
        after = status(pid)[0]
        print(f"burst {burst + 1}: {ok} of {OFFERS} answered, peak {threads} threads, "
              f"peak {peak:.0f} MB ({peak / one:.1f}x one session), "
              f"after {after:.0f} MB ({after - rest:+.0f} MB)", flush=True)

    start = status(pid)[0]
    for _ in range(SESSIONS):
        rid = request()
        before = ended()
        assert offer(rid) == 200
        netns.http("POST", f"/v1/requests/{rid}/cancel")
        daemon.wait_line(lambda _: ended() > before, timeout=60)
    close(request(), None)
    after = status(pid)[0]
    print(f"{SESSIONS} sessions in a row: {start:.0f} MB before, {after:.0f} MB after "
          f"({after - start:+.0f} MB; {after - rest:+.0f} MB from rest)", flush=True)


if __name__ == "__main__":
    main()
