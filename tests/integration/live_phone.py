"""aiortc playing the phone against the real daemon: it offers H.264 video and the channels
"input" and "tick" to POST /v1/requests/{id}/session on the tailnet API, from the owner's
address, and records what it gets: the mean colour of each decoded picture, the ticks, the
messages on "input". Its asyncio loop runs on a thread of its own inside the test's network
namespace, so the test goes on calling routes while the session runs."""

import asyncio
import ctypes
import json
import os
import re
import threading
import time

from conftest import CLONE_NEWNET, _libc
from test_tailnet import PHONE

# The tailnet address of the tests' daemon: aiortc gathers no loopback candidates, so the node's
# address lives on an interface of its own inside the namespace (rtc_peer.add_tailnet_interface).
NODE = "100.64.0.1"
UA = "PlovranePhone/2.1 (test; aiortc)"


def colour_of(frame):
    """The mean (r, g, b) of a decoded picture, each 0..255."""
    rgb = frame.to_ndarray(format="rgb24")
    return tuple(int(v) for v in rgb.reshape(-1, 3).mean(axis=0))


def near(colour, wanted, tolerance=40):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, wanted))


def answered_profile_level_id(sdp):
    """The profile-level-id of the H.264 payload an answer chose, lower case; None without."""
    found = re.search(r"profile-level-id=([0-9a-fA-F]{6})", sdp)
    return found.group(1).lower() if found else None


def sps_profile_level_id(annexb):
    """profile_idc, the constraint flags and level_idc of the first sequence parameter set in
    an Annex B access unit, as six hex digits; None when it holds none."""
    for nal in re.split(b"\x00\x00\x01", bytes(annexb))[1:]:
        if len(nal) >= 4 and nal[0] & 0x1F == 7:
            return nal[1:4].hex()
    return None


class Phone:
    def __init__(self, netns):
        self.netns = netns
        self.loop = asyncio.new_event_loop()
        self.frames = []  # (monotonic time, (r, g, b), width, height)
        self.ticks = []  # monotonic times
        self.messages = []  # texts on "input"
        self.opened = set()
        self.states = []
        self.answer_sdp = None
        self.sps = []  # sps_profile_level_id of each key frame's sequence set, in order
        self.pc = None
        self.input = None
        # When set, called with each decoded frame in place of the colour reading.
        self.on_frame = None
        self._lock = threading.Lock()
        started = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(started,), daemon=True)
        self.thread.start()
        started.wait()

    def _run(self, started):
        fd = os.open(self.netns.path, os.O_RDONLY)
        try:
            if _libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError("setns failed")
        finally:
            os.close(fd)
        asyncio.set_event_loop(self.loop)
        started.set()
        self.loop.run_forever()

    def call(self, coro, timeout=30):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def connect(self, rid, codec="H264", before_answer=None, apply=True):
        """Offers and waits for the answer; the HTTP answer of the session route.
        before_answer(phone, answer) runs on the phone's loop before the answer is applied;
        with apply False it never is, and the phone is not heard from again."""
        return self.call(self._connect(rid, codec, before_answer, apply))

    async def _connect(self, rid, codec, before_answer=None, apply=True):
        from aiortc import RTCPeerConnection, RTCSessionDescription
        from aiortc.rtcrtpsender import RTCRtpSender

        if self.pc is not None:
            await self.pc.close()
        pc = self.pc = RTCPeerConnection()
        self.input = pc.createDataChannel("input")
        tick = pc.createDataChannel("tick")
        for label, ch in (("input", self.input), ("tick", tick)):
            ch.on("open", lambda label=label: self.opened.add(label))
        self.input.on("message", lambda m: self.messages.append(m))
        tick.on("message", lambda m: self.ticks.append(time.monotonic()) if m == b"\x00" else None)
        transceiver = pc.addTransceiver("video", direction="recvonly")
        codecs = [c for c in RTCRtpSender.getCapabilities("video").codecs
                  if c.mimeType == f"video/{codec}"]
        transceiver.setCodecPreferences(codecs)
        self._watch_parameter_sets(transceiver.receiver)
        pc.on("connectionstatechange", lambda: self.states.append(pc.connectionState))

        pc.on("track", self._read_track)
        await pc.setLocalDescription(await pc.createOffer())
        body = json.dumps({"type": "offer", "sdp": pc.localDescription.sdp})
        r = await self.loop.run_in_executor(None, lambda: self.netns.http(
            "POST", f"/v1/requests/{rid}/session", body,
            {"Content-Type": "application/json", "User-Agent": UA},
            host=NODE, port=8640, source=PHONE))
        if r.status == 200 and before_answer is not None:
            before_answer(self, r.json())
        if r.status == 200 and apply:
            answer = r.json()
            self.answer_sdp = answer["sdp"]
            await pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"],
                                                                type=answer["type"]))
        return r

    def _watch_parameter_sets(self, receiver):
        """Notes the sequence set of each access unit on its way to the decoder. aiortc 1.4 hands
        every depacketized access unit to its decoder thread through one queue; nothing public
        shows the stream's bytes."""
        queue = receiver._RTCRtpReceiver__decoder_queue
        put = queue.put

        def noting(task, *args, **kwargs):
            if task is not None:
                found = sps_profile_level_id(task[1].data)
                if found is not None:
                    with self._lock:
                        self.sps.append(found)
            return put(task, *args, **kwargs)

        queue.put = noting

    def _read_track(self, track):
        async def read():
            while True:
                try:
                    frame = await track.recv()
                except Exception:
                    return
                if self.on_frame is not None:
                    self.on_frame(frame)
                    continue
                with self._lock:
                    self.frames.append((time.monotonic(), colour_of(frame), frame.width,
                                        frame.height))
        asyncio.ensure_future(read())

    def answer(self, offer_sdp):
        """Answers another sender's offer of video; the answer's SDP."""
        return self.call(self._answer(offer_sdp))

    async def _answer(self, offer_sdp):
        from aiortc import RTCPeerConnection, RTCSessionDescription

        pc = self.pc = RTCPeerConnection()
        pc.on("track", self._read_track)
        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer_sdp, type="offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        return pc.localDescription.sdp

    def send(self, text):
        self.loop.call_soon_threadsafe(self.input.send, text)

    def send_burst(self, texts):
        """The messages in one go, as a phone's radio delivers what it held after a stall."""
        self.loop.call_soon_threadsafe(lambda: [self.input.send(t) for t in texts])

    def wait(self, pred, timeout=15, what="condition"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if pred(self):
                return
            time.sleep(0.05)
        raise TimeoutError(f"{what}; frames {self.colours()[-5:]} states {self.states}")

    def colours(self, since=0.0):
        with self._lock:
            return [c for t, c, _, _ in self.frames if t >= since]

    def sizes(self, since=0.0):
        with self._lock:
            return [(w, h) for t, _, w, h in self.frames if t >= since]

    def wait_colour(self, wanted, timeout=15, since=None):
        """Waits for a picture of that colour decoded after `since` (default: now)."""
        since = time.monotonic() if since is None else since
        self.wait(lambda p: any(near(c, wanted) for c in p.colours(since)), timeout,
                  f"no picture near {wanted}")

    def record_sent(self):
        """From now on every datagram the phone sends is also kept, in order; the list."""
        sent = []
        transports = {self.pc.sctp.transport.transport}
        transports |= {t.receiver.transport.transport for t in self.pc.getTransceivers()}
        for ice in transports:
            async def send(data, original=ice._send):
                sent.append(bytes(data))
                await original(data)
            ice._send = send
        return sent

    def vanish(self):
        """Drops off the network without a word: no DTLS close, no SCTP abort, no more
        answers to the daemon's connectivity checks."""
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(timeout=10)

    def close(self):
        if self.pc is not None and self.thread.is_alive():
            self.call(self.pc.close())
            self.pc = None

    def stop(self):
        try:
            self.close()
        finally:
            if self.thread.is_alive():
                self.loop.call_soon_threadsafe(self.loop.stop)
                self.thread.join(timeout=10)
