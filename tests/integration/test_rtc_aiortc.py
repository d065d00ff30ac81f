"""The WebRTC stack against aiortc playing the phone.

The harness (tests/unit/rtc_peer_harness.cpp) is the daemon's end: it answers aiortc's offer,
streams x264 video whose frame counter is drawn as luma blocks, sends a byte on "tick" every
second and echoes "input". Both run inside the test's network namespace, on a dummy interface
with a tailnet-like address, so no packet leaves it.
"""

import asyncio
import os
import pathlib
import subprocess
import threading
import time

import pytest

from conftest import ROOT, _in_netns

aiortc = pytest.importorskip("aiortc")

HARNESS = pathlib.Path(os.environ.get(
    "PLOVRANE_RTC_HARNESS", ROOT / "build-test" / "tests" / "unit" / "rtc_peer_harness"))
ADDRESS = "100.64.0.1"
WIDTH, BITS, BLOCK_W, BLOCK_H = 320, 16, 20, 40
BIG = bytes(range(256)) * 20
MTU = 1200


def add_tailnet_interface(netns):
    """A dummy interface where the kernel has the driver; a veth pair kept inside the namespace
    where it has not. Either stays private to the namespace."""
    def ip(*args, check=True):
        return subprocess.run(["ip", "-n", netns.name, *args], check=check, capture_output=True)

    if ip("link", "add", "tail0", "type", "dummy", check=False).returncode != 0:
        ip("link", "add", "tail0", "type", "veth", "peer", "name", "tail1")
        ip("link", "set", "tail1", "up")
    ip("addr", "add", f"{ADDRESS}/10", "dev", "tail0")
    ip("link", "set", "tail0", "up")


def read_counter(frame):
    """The frame counter the harness drew: 16 blocks, most significant bit first."""
    luma = frame.to_ndarray(format="gray")
    value = 0
    for bit in range(BITS):
        x = bit * BLOCK_W + BLOCK_W // 2
        block = luma[BLOCK_H // 2 - 5:BLOCK_H // 2 + 5, x - 5:x + 5]
        value = value << 1 | int(block.mean() > 128)
    return value


class Harness:
    def __init__(self, netns):
        self.p = netns.popen([HARNESS, "--bind", ADDRESS, "--seconds", "25"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE,
                             env={**os.environ, "ASAN_OPTIONS": "detect_leaks=0"})
        self.log = []
        threading.Thread(target=self._pump_stderr, daemon=True).start()

    def _pump_stderr(self):
        for raw in iter(self.p.stderr.readline, b""):
            self.log.append(raw.decode("utf-8", "replace").rstrip())

    def answer(self, offer_sdp):
        """Offer lines up to ".", then the answer's lines up to "."."""
        lines = [line for line in offer_sdp.splitlines() if line]
        self.p.stdin.write(("\n".join(lines) + "\n.\n").encode())
        self.p.stdin.flush()
        answer = []
        for raw in iter(self.p.stdout.readline, b""):
            line = raw.decode().rstrip("\r\n")
            if line == ".":
                break
            answer.append(line)
        text = "\r\n".join(answer) + "\r\n"
        assert not text.startswith("ERROR"), text
        return text

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait(timeout=10)


@pytest.fixture
def harness(netns):
    if not HARNESS.exists():
        pytest.skip(f"no harness at {HARNESS}")
    add_tailnet_interface(netns)
    started = []

    def start():
        h = Harness(netns)
        started.append(h)
        return h

    yield start
    for h in started:
        h.stop()


async def phone_session(h, frames_wanted=60, seconds=20, vanish=None):
    from aiortc import RTCPeerConnection, RTCSessionDescription

    pc = RTCPeerConnection()
    result = {"opened": set(), "echoes": [], "ticks": 0, "counters": [], "states": []}
    done = asyncio.Event()
    input_channel = pc.createDataChannel("input")
    tick_channel = pc.createDataChannel("tick")
    pc.addTransceiver("video", direction="recvonly")

    @pc.on("connectionstatechange")
    def on_state():
        result["states"].append(pc.connectionState)

    @input_channel.on("open")
    def on_input_open():
        result["opened"].add("input")
        for i in range(3):
            input_channel.send(f'{{"t":"text","s":"hello {i}"}}')
        # Bigger than one SCTP packet: it travels in fragments both ways.
        input_channel.send(BIG)

    @input_channel.on("message")
    def on_input_message(message):
        result["echoes"].append(message)

    @tick_channel.on("open")
    def on_tick_open():
        result["opened"].add("tick")

    @tick_channel.on("message")
    def on_tick(message):
        if message == b"\x00":
            result["ticks"] += 1

    @pc.on("track")
    def on_track(track):
        async def read():
            while len(result["counters"]) < frames_wanted:
                frame = await track.recv()
                result["counters"].append(read_counter(frame))
            done.set()
        asyncio.ensure_future(read())

    await pc.setLocalDescription(await pc.createOffer())
    answer = await asyncio.get_running_loop().run_in_executor(
        None, h.answer, pc.localDescription.sdp)
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    try:
        await asyncio.wait_for(done.wait(), seconds)
        # The echoes and a tick may trail the video by a moment.
        deadline = time.monotonic() + 3
        while (len(result["echoes"]) < 4 or not result["ticks"]) and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        if vanish is not None:
            # The phone drops off the network without a word: no DTLS close, no SCTP abort.
            vanish()
            result["exit"] = await asyncio.get_running_loop().run_in_executor(
                None, lambda: h.p.wait(timeout=20))
    except asyncio.TimeoutError:
        pass
    finally:
        await pc.close()
    return result


def test_aiortc_phone_gets_video_and_both_channels(netns, harness):
    h = harness()
    result = _in_netns(netns.path, lambda: asyncio.run(phone_session(h)))
    log = "\n".join(h.log)
    assert result["opened"] == {"input", "tick"}, log
    texts = [m for m in result["echoes"] if isinstance(m, str)]
    assert sorted(texts) == [f'echo:{{"t":"text","s":"hello {i}"}}' for i in range(3)], log
    assert [m for m in result["echoes"] if isinstance(m, bytes)] == [BIG], log
    # Fragmented video and data alike stay within the datagram budget.
    sizes = [int(line.rsplit(" ", 1)[1]) for line in h.log if "largest datagram" in line]
    assert MTU - 200 < max(sizes) <= MTU, sizes
    assert result["ticks"] >= 1, log
    counters = result["counters"]
    assert len(counters) >= 30, (counters, log)
    # Decoded pictures carry what was sent: counters that only go up, nearly one per frame.
    assert all(b > a for a, b in zip(counters, counters[1:])), counters
    assert counters[-1] - counters[0] < 3 * len(counters), counters
    assert "data on" in log and "channel open" in log


def test_a_vanished_phone_reads_as_disconnected_and_the_harness_ends(netns, harness):
    h = harness()

    def vanish():
        subprocess.run(["ip", "-n", netns.name, "addr", "flush", "dev", "tail0"], check=True)

    result = _in_netns(netns.path,
                       lambda: asyncio.run(phone_session(h, frames_wanted=10, vanish=vanish)))
    log = "\n".join(h.log)
    assert len(result["counters"]) >= 10, log
    # The harness leaves with its "peer gone" status once ICE has said disconnected.
    assert result.get("exit") == 3, log
    assert "[harness] ice disconnected" in h.log, log
    assert h.log.index("[harness] ice disconnected") > h.log.index("[harness] connected"), log
