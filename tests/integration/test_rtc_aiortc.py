"""The WebRTC stack against aiortc playing the phone.

The harness (tests/unit/rtc_peer_harness.cpp) is the daemon's end: it answers aiortc's offer,
streams x264 video whose frame counter is drawn as luma blocks, sends a byte on "tick" every
second and echoes "input". Both run inside the test's network namespace, on a dummy interface
with a tailnet-like address, so no packet leaves it.
"""

import asyncio
import subprocess
import time

import pytest

from conftest import _in_netns

aiortc = pytest.importorskip("aiortc")

from rtc_peer import harnesses, phone_session  # noqa: E402

BIG = bytes(range(256)) * 20
MTU = 1200


@pytest.fixture
def harness(netns):
    yield from harnesses(netns)


def setup_input(channel, result):
    result.setdefault("opened", set())
    result.setdefault("echoes", [])

    @channel.on("open")
    def on_open():
        result["opened"].add("input")
        for i in range(3):
            channel.send(f'{{"t":"text","s":"hello {i}"}}')
        # Bigger than one SCTP packet: it travels in fragments both ways.
        channel.send(BIG)

    @channel.on("message")
    def on_message(message):
        result["echoes"].append(message)


def setup_tick(channel, result):
    result.setdefault("opened", set())
    result.setdefault("ticks", 0)

    @channel.on("open")
    def on_open():
        result["opened"].add("tick")

    @channel.on("message")
    def on_tick(message):
        if message == b"\x00":
            result["ticks"] += 1


async def phone_with_channels(h, frames_wanted=60, seconds=20, vanish=None):
    async def after(result):
        # The echoes and a tick may trail the video by a moment.
        deadline = time.monotonic() + 3
        while ((len(result["echoes"]) < 4 or not result["ticks"])
               and time.monotonic() < deadline):
            await asyncio.sleep(0.05)
        if vanish is not None:
            # The phone drops off the network without a word: no DTLS close, no SCTP abort.
            vanish()
            result["exit"] = await asyncio.get_running_loop().run_in_executor(
                None, lambda: h.p.wait(timeout=20))

    return await phone_session(
        h, lambda r: len(r["counters"]) >= frames_wanted,
        channels={"input": setup_input, "tick": setup_tick}, timeout=seconds, after=after)


def test_aiortc_phone_gets_video_and_both_channels(netns, harness):
    h = harness()
    result = _in_netns(netns.path, lambda: asyncio.run(phone_with_channels(h)))
    log = "\n".join(h.lines)
    assert result["opened"] == {"input", "tick"}, log
    texts = [m for m in result["echoes"] if isinstance(m, str)]
    assert sorted(texts) == [f'echo:{{"t":"text","s":"hello {i}"}}' for i in range(3)], log
    assert [m for m in result["echoes"] if isinstance(m, bytes)] == [BIG], log
    # Fragmented video and data alike stay within the datagram budget.
    sizes = [int(line.rsplit(" ", 1)[1]) for line in h.lines if "largest datagram" in line]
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
                       lambda: asyncio.run(phone_with_channels(h, frames_wanted=10, vanish=vanish)))
    log = "\n".join(h.lines)
    assert len(result["counters"]) >= 10, log
    # The harness leaves with its "peer gone" status once ICE has said disconnected.
    assert result.get("exit") == 3, log
    assert "[harness] ice disconnected" in h.lines, log
    assert h.lines.index("[harness] ice disconnected") > h.lines.index("[harness] connected"), log
