#!/usr/bin/python3
"""Benchmark of the live session end to end; prints its figures, nothing passes or fails.

A window redrawn at 60 Hz draws its CLOCK_MONOTONIC time (tenths of a millisecond, 32 bits) as
black and white blocks across its top; the daemon streams it to aiortc playing the phone, which
reads the time back from each decoded picture. Printed per size (1280x720, 1920x1080): decoded
pictures per second, the age of each picture from drawn to decoded (p50, p95; one clock, one
machine) and the sender's CPU over the measured seconds (cores), for the daemon and then for a
GStreamer pipeline on the same window to the same kind of phone (bench/gst_sender.py:
ximagesrc ! videoconvert ! x264enc tune=zerolatency ! rtph264pay ! webrtcbin), with the ratios.
BENCH_SECONDS (10) each.

Everything runs in a private network namespace with the tests' fake Tailscale, under a private
Xvfb with openbox. Needs root, aiortc, openbox and a Release build of the daemon:

  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLOVRANE_SANITIZE=OFF
  ninja -C build plovrane
  sudo bench/live_session.py

PLOVRANE_BIN=path picks another build.
"""

import json
import os
import pathlib
import subprocess
import threading
import time

from live_daemon import ROOT, live_daemon
from live_phone import Phone  # noqa: E402
from xdesk import XServer  # noqa: E402

BITS = 32
STRIP = 24
SECONDS = float(os.environ.get("BENCH_SECONDS", "10"))

# The clock window: one X client of its own, drawing at 60 Hz.
CLOCK_WINDOW = r"""
import sys, time
from Xlib import X, display
w, h, bits, strip = map(int, sys.argv[1:5])
d = display.Display()
s = d.screen()
win = s.root.create_window(0, 0, w, h, 0, s.root_depth, X.InputOutput, X.CopyFromParent,
                           background_pixel=s.black_pixel)
win.set_wm_name("clock")
win.set_wm_normal_hints(flags=1 | 4 | 8, x=0, y=0, width=w, height=h)
win.map()
white = win.create_gc(foreground=s.white_pixel)
black = win.create_gc(foreground=s.black_pixel)
d.sync()
print("ready", win.id, flush=True)
block = w // bits
period = 1 / 60
next_at = time.monotonic()
while True:
    now = int(time.monotonic() * 10000) & 0xFFFFFFFF
    ones = [(i * block, 0, block, strip) for i in range(bits) if now >> (bits - 1 - i) & 1]
    zeros = [(i * block, 0, block, strip) for i in range(bits) if not now >> (bits - 1 - i) & 1]
    if ones: win.poly_fill_rectangle(white, ones)
    if zeros: win.poly_fill_rectangle(black, zeros)
    d.sync()
    next_at += period
    time.sleep(max(0, next_at - time.monotonic()))
"""


def read_time(frame):
    import numpy
    plane = frame.planes[0]
    luma = numpy.frombuffer(plane, numpy.uint8).reshape(-1, plane.line_size)[:, :frame.width]
    block = frame.width // BITS
    value = 0
    for bit in range(BITS):
        x = bit * block + block // 2
        value = value << 1 | int(luma[STRIP // 2 - 3:STRIP // 2 + 3, x - 3:x + 3].mean() > 128)
    return value


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(phone, ages, lock, pid):
    """fps, p50 and p95 of the age in ms, and the sender's cores over BENCH_SECONDS."""
    phone.wait(lambda p: len(ages) > 30, timeout=30, what="no pictures")
    time.sleep(2)  # the encoder's rate settles
    start, cpu0 = time.monotonic(), cpu_seconds(pid)
    time.sleep(SECONDS)
    end, cpu1 = time.monotonic(), cpu_seconds(pid)
    with lock:
        window = sorted(a for t, a in ages if start <= t <= end)
    return (len(window) / (end - start), window[len(window) // 2],
            window[int(len(window) * 0.95)], (cpu1 - cpu0) / (end - start))


def run_size(width, height):
    # Room around the window for the manager's frame: a window partly off the screen cannot be
    # read with XShm.
    server = XServer(width=width + 64, height=height + 120, wm=True)
    try:
        with live_daemon(server) as (netns, daemon, pid):
            measure_both(netns, daemon, pid, server, width, height)
    finally:
        server.stop()


def measure_both(netns, daemon, pid, server, width, height):
    clock = None
    phones, senders = [], []
    try:
        clock = subprocess.Popen(["/usr/bin/python3", "-c", CLOCK_WINDOW, str(width), str(height),
                                  str(BITS), str(STRIP)], env=server.env(),
                                 stdout=subprocess.PIPE, text=True)
        window = int(clock.stdout.readline().split()[1])
        r = netns.http("POST", "/v1/requests",
                       json.dumps({"reason": "bench", "title": "clock", "silent": True}),
                       {"Content-Type": "application/json"})
        rid = r.json()["id"]
        phone = Phone(netns)
        ages = []
        lock = threading.Lock()
        phones.append(phone)

        def on_frame(frame):
            decoded = time.monotonic()
            drawn = read_time(frame)
            now = int(decoded * 10000) & 0xFFFFFFFF
            age = ((now - drawn) & 0xFFFFFFFF) / 10  # ms
            if age < 5000:
                with lock:
                    ages.append((decoded, age))

        phone.on_frame = on_frame
        assert phone.connect(rid).status == 200
        ours = measure(phone, ages, lock, pid)
        phone.stop()
        daemon.p.kill()
        # The reference: GStreamer's capture and x264enc through webrtcbin, to the same phone.
        sender = netns.popen(["/usr/bin/python3", ROOT / "bench" / "gst_sender.py", window],
                             env=server.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
        senders.append(sender)
        offer = json.loads(sender.stdout.readline())["sdp"]
        ages.clear()
        phone = Phone(netns)
        phone.on_frame = on_frame
        phones.append(phone)
        sender.stdin.write(json.dumps({"type": "answer", "sdp": phone.answer(offer)}) + "\n")
        sender.stdin.flush()
        theirs = measure(phone, ages, lock, sender.pid)
        for label, (fps, p50, p95, cores) in (("ours", ours), ("gstreamer", theirs)):
            print(f"{label} {width}x{height}: {fps:.1f} fps, age p50 {p50:.1f} ms, "
                  f"p95 {p95:.1f} ms, {cores:.2f} cores", flush=True)
        print(f"ratio {width}x{height}: p50 {ours[1] / theirs[1]:.2f}, "
              f"p95 {ours[2] / theirs[2]:.2f}, cores {ours[3] / theirs[3]:.2f}", flush=True)
    finally:
        for phone in phones:
            phone.stop()
        for sender in senders:
            sender.kill()
            sender.wait()
        if clock is not None and clock.poll() is None:
            clock.kill()
            clock.wait()

def main():
    for width, height in ((1280, 720), (1920, 1080)):
        run_size(width, height)


if __name__ == "__main__":
    main()
