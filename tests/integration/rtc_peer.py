"""What the WebRTC interop tests share: the C++ harness playing the daemon
(tests/unit/rtc_peer_harness.cpp) and aiortc playing the phone.

aiortc sends NACKs, PLIs and REMB but no transport-wide congestion feedback, which is what a
phone's browser gives the daemon's estimator; `transport_cc()` teaches it for the length of a
test, so that the estimator sees the path the way it would with a real phone. Browsers also ask
again for a packet still missing a while after their NACK; aiortc asks again only once another
gap opens, and `nack_retries()` teaches it the browsers' way.
"""

import asyncio
import contextlib
import os
import pathlib
import re
import struct
import subprocess
import threading
import time

from conftest import ROOT

HARNESS = pathlib.Path(os.environ.get(
    "PLOVRANE_RTC_HARNESS", ROOT / "build-test" / "tests" / "unit" / "rtc_peer_harness"))
ADDRESS = "100.64.0.1"
BITS, BLOCK_H = 16, 40
TWCC_URI = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"
# The harness's arguments for a picture large enough that the estimate, not the picture, decides
# what is sent.
VIDEO = ("--width", "640", "--height", "480", "--fps", "30")
ESTIMATE = re.compile(r"bitrate estimate (\d+) (\w+)")
STATS = re.compile(r"stats .* nacks (\d+) plis (\d+) retransmitted (\d+) loss (\S+)")


def add_tailnet_interface(netns):
    """A dummy interface where the kernel has the driver; a veth pair kept inside the namespace
    where it has not. Either stays private to the namespace. Both ends of a session share the
    address, so their traffic crosses the namespace's loopback."""
    def ip(*args, check=True):
        return subprocess.run(["ip", "-n", netns.name, *args], check=check, capture_output=True)

    if ip("link", "add", "tail0", "type", "dummy", check=False).returncode != 0:
        ip("link", "add", "tail0", "type", "veth", "peer", "name", "tail1")
        ip("link", "set", "tail1", "up")
    ip("addr", "add", f"{ADDRESS}/10", "dev", "tail0")
    ip("link", "set", "tail0", "up")


def harnesses(netns, *fixed):
    """The body of a fixture that starts harnesses in `netns`, each with the arguments `fixed`
    first, and stops them all afterwards: `yield from harnesses(netns)`."""
    import pytest

    if not HARNESS.exists():
        pytest.skip(f"no harness at {HARNESS}")
    add_tailnet_interface(netns)
    started = []

    def start(*args, **kw):
        h = Harness(netns, *fixed, *args, **kw)
        started.append(h)
        return h

    yield start
    for h in started:
        h.stop()


def read_counter(frame):
    """The frame counter the harness drew: 16 blocks, most significant bit first."""
    import numpy

    # The luma plane as it is, without converting the picture: the receiving loop also stamps
    # packet arrivals for the sender's estimator, and must not stall on every frame.
    plane = frame.planes[0]
    luma = numpy.frombuffer(plane, numpy.uint8).reshape(-1, plane.line_size)[:, :frame.width]
    block_w = frame.width // BITS
    value = 0
    for bit in range(BITS):
        x = bit * block_w + block_w // 2
        block = luma[BLOCK_H // 2 - 5:BLOCK_H // 2 + 5, x - 5:x + 5]
        value = value << 1 | int(block.mean() > 128)
    return value


class Harness:
    def __init__(self, netns, *args, seconds=25):
        self.p = netns.popen([HARNESS, "--bind", ADDRESS, "--seconds", str(seconds), *args],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE,
                             env={**os.environ, "ASAN_OPTIONS": "detect_leaks=0"})
        self.log = []
        threading.Thread(target=self._pump_stderr, daemon=True).start()

    def _pump_stderr(self):
        for raw in iter(self.p.stderr.readline, b""):
            self.log.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip()))

    @property
    def lines(self):
        return [line for _, line in self.log]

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

    def estimates(self, since=0.0, until=float("inf")):
        """(time, bits per second, kind) of each estimate logged between the two times."""
        return [(t, int(m[1]), m[2]) for t, line in self.log if (m := ESTIMATE.search(line))
                and since <= t <= until]

    def resting(self, since, until):
        """The estimate in force for most of [since, until]: the median over time. A probe may
        lift the estimate above a token bucket's rate for a moment (its burst lets the probe
        through at full speed) until the queue that builds brings it back; where the estimate
        rests is what a limit must show."""
        found = [(t, b) for t, b, _ in self.estimates()]
        spans = []
        for i, (t, b) in enumerate(found):
            start = max(t, since)
            stop = min(found[i + 1][0] if i + 1 < len(found) else until, until)
            if stop > start:
                spans.append((b, stop - start))
        if not spans:
            return None
        half = sum(d for _, d in spans) / 2
        for b, d in sorted(spans):
            half -= d
            if half <= 0:
                return b
        return spans[-1][0]

    def last_stats(self):
        """nacks, plis, retransmitted packets and loss from the last stats line."""
        found = [m for line in self.lines if (m := STATS.search(line))]
        assert found, "\n".join(self.lines)
        nacks, plis, retransmitted, loss = found[-1].groups()
        return int(nacks), int(plis), int(retransmitted), float(loss)


def twcc_packet(sender_ssrc, media_ssrc, count, base, arrivals):
    """One transport-wide feedback message (RTPFB, FMT 15) about `arrivals`, a list of arrival
    times in microseconds or None (lost) for the packets numbered from `base`."""
    first = next(a for a in arrivals if a is not None)
    reference = first // 64_000
    previous = reference * 256  # in 250 us ticks
    symbols, deltas = [], b""
    for arrival in arrivals:
        if arrival is None:
            symbols.append(0)
            continue
        ticks = arrival // 250
        delta = max(-32768, min(32767, ticks - previous))
        previous += delta
        if 0 <= delta <= 255:
            symbols.append(1)
            deltas += struct.pack("!B", delta)
        else:
            symbols.append(2)
            deltas += struct.pack("!h", delta)
    chunks = b""
    i = 0
    while i < len(symbols):
        run = 1
        while i + run < len(symbols) and symbols[i + run] == symbols[i] and run < 8191:
            run += 1
        chunks += struct.pack("!H", symbols[i] << 13 | run)
        i += run
    body = struct.pack("!IIHHI", sender_ssrc, media_ssrc, base & 0xFFFF, len(arrivals),
                       (reference & 0xFFFFFF) << 8 | (count & 0xFF)) + chunks + deltas
    body += b"\0" * (-len(body) % 4)
    return struct.pack("!BBH", 0x80 | 15, 205, len(body) // 4) + body


class _Raw:
    def __init__(self, data):
        self.data = data

    def __bytes__(self):
        return self.data


@contextlib.contextmanager
def transport_cc(interval=0.05):
    """Makes aiortc offer transport-wide sequence numbers and answer them with feedback every
    `interval` seconds, as browsers do."""
    from aiortc import codecs
    from aiortc.rtcrtpparameters import RTCRtcpFeedback, RTCRtpHeaderExtensionParameters
    from aiortc.rtcrtpreceiver import RTCRtpReceiver

    extensions = codecs.HEADER_EXTENSIONS["video"]
    saved_extensions = extensions[:]
    saved_feedback = {id(c): c.rtcpFeedback[:] for c in codecs.CODECS["video"]}
    original = RTCRtpReceiver._handle_rtp_packet
    extensions.append(RTCRtpHeaderExtensionParameters(id=5, uri=TWCC_URI))
    for codec in codecs.CODECS["video"]:
        if codec.mimeType.lower() != "video/rtx":
            codec.rtcpFeedback.append(RTCRtcpFeedback(type="transport-cc"))

    async def handle(self, packet, arrival_time_ms):
        seq = packet.extensions.transport_sequence_number
        if seq is not None:
            state = self.__dict__.setdefault("_twcc", {"pending": {}, "highest": None,
                                                       "next": None, "count": 0, "sent": 0.0})
            now_us = time.monotonic_ns() // 1000
            if state["highest"] is None:
                unwrapped = seq
            else:
                unwrapped = state["highest"] + ((seq - state["highest"] + 0x8000) & 0xFFFF) - 0x8000
            state["highest"] = max(unwrapped, state["highest"] or unwrapped)
            state["pending"][unwrapped] = now_us
            rtcp_ssrc = self._RTCRtpReceiver__rtcp_ssrc
            if time.monotonic() - state["sent"] >= interval and rtcp_ssrc is not None:
                pending = state["pending"]
                base = min(pending)
                # Packets skipped since the last message are reported lost, unless too old.
                if state["next"] is not None and base - 1000 < state["next"] < base:
                    base = state["next"]
                last = max(pending)
                arrivals = [pending.get(s) for s in range(base, last + 1)]
                data = twcc_packet(rtcp_ssrc, packet.ssrc, state["count"], base, arrivals)
                state.update(pending={}, next=last + 1, count=state["count"] + 1,
                             sent=time.monotonic())
                await self._send_rtcp(_Raw(data))
        await original(self, packet, arrival_time_ms)

    RTCRtpReceiver._handle_rtp_packet = handle
    try:
        yield
    finally:
        RTCRtpReceiver._handle_rtp_packet = original
        extensions[:] = saved_extensions
        for codec in codecs.CODECS["video"]:
            codec.rtcpFeedback[:] = saved_feedback[id(codec)]


@contextlib.contextmanager
def nack_retries(interval=0.05):
    """Makes aiortc ask again every `interval` seconds for each packet still missing. On its own
    it asks again only when a new gap opens; where that takes longer than its jitter buffer waits,
    it gives the frame up and decodes the next against a picture it never had."""
    from aiortc.rtcrtpreceiver import RTCRtpReceiver

    original = RTCRtpReceiver._handle_rtp_packet

    async def handle(self, packet, arrival_time_ms):
        await original(self, packet, arrival_time_ms)
        generator = self._RTCRtpReceiver__nack_generator
        if generator is None:
            return
        missing = generator.missing
        # When each missing packet was last asked for; aiortc asked as the gap opened.
        asked = self.__dict__.setdefault("_nack_asked", {})
        now = time.monotonic()
        due = []
        for seq in asked.keys() - missing:
            del asked[seq]
        for seq in missing:
            if seq not in asked:
                asked[seq] = now
            elif now - asked[seq] >= interval:
                asked[seq] = now
                due.append(seq)
        if due:
            media_ssrc = self._RTCRtpReceiver__rtx_ssrc.get(packet.ssrc, packet.ssrc)
            await self._send_rtcp_nack(media_ssrc, sorted(due))

    RTCRtpReceiver._handle_rtp_packet = handle
    try:
        yield
    finally:
        RTCRtpReceiver._handle_rtp_packet = original


async def phone_session(h, until, channels=None, on_frame=None, timeout=20, after=None):
    """Plays the phone against harness `h`: offers video (and `channels`, a dict of label to
    handler(channel, result)), feeds each decoded frame to `on_frame(frame, result)` and stops
    once `until(result)` holds or `timeout` seconds pass. `after(result)` runs before closing."""
    from aiortc import RTCPeerConnection, RTCSessionDescription

    pc = RTCPeerConnection()
    result = {"counters": [], "times": [], "states": [], "answer": None}
    done = asyncio.Event()
    for label, setup in (channels or {}).items():
        setup(pc.createDataChannel(label), result)
    pc.addTransceiver("video", direction="recvonly")

    @pc.on("connectionstatechange")
    def on_state():
        result["states"].append(pc.connectionState)

    @pc.on("track")
    def on_track(track):
        async def read():
            while not until(result):
                frame = await track.recv()
                result["counters"].append(read_counter(frame))
                result["times"].append(time.monotonic())
                if on_frame:
                    on_frame(frame, result)
            done.set()
        asyncio.ensure_future(read())

    await pc.setLocalDescription(await pc.createOffer())
    answer = await asyncio.get_running_loop().run_in_executor(
        None, h.answer, pc.localDescription.sdp)
    result["answer"] = answer
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    try:
        await asyncio.wait_for(done.wait(), timeout)
        if after is not None:
            await after(result)
    except asyncio.TimeoutError:
        pass
    finally:
        await pc.close()
    return result
