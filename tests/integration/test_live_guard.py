"""The live session against traffic it must not take and a phone it must not wait for forever:
a tailnet stranger (127.0.0.4) aiming DTLS, RTP, RTCP and STUN at the session's port before
and after the phone connects, and a phone that posts its offer and is never heard from again.
The daemon, the desk and aiortc as the phone are those of test_live_session."""

import hashlib
import hmac
import os
import re
import socket
import struct
import time

from test_live_session import (BLUE, BLUE_RGB, RED, RED_RGB, desk, live, new_request,  # noqa: F401
                               session_active, target)
from test_tailnet import OTHER

from live_phone import NODE  # noqa: E402  (test_live_session skips without aiortc)

STUN_COOKIE = 0x2112A442
# A DTLS 1.2 fatal handshake_failure alert in the clear, the record that used to end sessions.
FATAL_ALERT = bytes([21, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 40])


def client_hello():
    """A genuine DTLS 1.2 ClientHello offering DTLS-SRTP, as a DTLS client's first flight."""
    from OpenSSL import SSL

    context = SSL.Context(SSL.DTLS_METHOD)
    context.set_tlsext_use_srtp(b"SRTP_AES128_CM_SHA1_80")
    conn = SSL.Connection(context, None)
    conn.set_connect_state()
    try:
        conn.do_handshake()
    except SSL.WantReadError:
        pass
    return conn.bio_read(4096)


def stun_request(username=None, key=None):
    """A Binding request, with USERNAME and MESSAGE-INTEGRITY when given."""
    def attribute(kind, value):
        return struct.pack("!HH", kind, len(value)) + value + b"\0" * (-len(value) % 4)

    transaction = os.urandom(12)
    body = attribute(0x0006, username.encode()) if username is not None else b""
    if key is not None:
        header = struct.pack("!HHI", 0x0001, len(body) + 24, STUN_COOKIE) + transaction
        body += attribute(0x0008, hmac.new(key.encode(), header + body, hashlib.sha1).digest())
    return struct.pack("!HHI", 0x0001, len(body), STUN_COOKIE) + transaction + body


def stun_error_code(datagram):
    """The ERROR-CODE of a STUN Binding error response; None for anything else."""
    if len(datagram) < 20 or struct.unpack("!H", datagram[:2])[0] != 0x0111:
        return None
    at = 20
    while at + 4 <= len(datagram):
        kind, length = struct.unpack("!HH", datagram[at:at + 4])
        if kind == 0x0009:
            return datagram[at + 6] * 100 + datagram[at + 7]
        at += 4 + length + (-length % 4)
    return None


def session_port(answer):
    return int(re.search(r"a=candidate:\S+ 1 udp \d+ \S+ (\d+) typ host", answer["sdp"])[1])


def hostile(ufrag):
    """What a stranger aims at the port: DTLS garbage, an alert, a ClientHello twice, RTP and
    RTCP, and STUN without the session's credentials (with the tag that says which)."""
    rtp = bytes([0x80, 96]) + struct.pack("!HII", 1, 90000, 0x1234) + os.urandom(40)
    rtcp = bytes([0x81, 201, 0, 7]) + os.urandom(28) + bytes([0x80, 0, 0, 1]) + os.urandom(10)
    hello = client_hello()
    return [bytes([22, 0xFE, 0xFD]) + os.urandom(60), FATAL_ALERT, hello, hello, rtp, rtcp,
            stun_request(), stun_request(f"{ufrag}:phone", "not the session's password")]


def test_a_stranger_neither_ends_nor_disturbs_the_session(netns, desk, live):
    daemon, make_phone = live
    x = desk.client()
    w = x.create(title="Sign in", w=640, h=480, color=RED)
    x.call("animate", id=w, fps=30)
    rid = new_request(netns, title="Sign in")
    stranger = netns.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stranger.bind((OTHER, 0))
    port = None
    sent = []

    def before_answer(phone, answer):
        # The session is up and waiting; the phone has not started ICE yet.
        nonlocal port, sent
        port = session_port(answer)
        ufrag = re.search(r"a=ice-ufrag:(\S+)", answer["sdp"])[1]
        for datagram in hostile(ufrag):
            stranger.sendto(datagram, (NODE, port))
        sent = phone.record_sent()

    phone = make_phone()
    assert phone.connect(rid, before_answer=before_answer).status == 200
    phone.wait_colour(RED_RGB, since=0)
    daemon.wait_line("[session] phone connected")
    daemon.wait_line("[session] channel open: input")
    daemon.wait_line("[session] channel open: tick")

    # Connected: the same again, and the phone's own DTLS and SRTCP replayed from elsewhere.
    ufrag = re.search(r"a=ice-ufrag:(\S+)", phone.pc.remoteDescription.sdp)[1]
    said = len(daemon.lines)
    assert sent, "the phone sent nothing after the answer"
    for datagram in hostile(ufrag) + list(sent):
        stranger.sendto(datagram, (NODE, port))
    x.call("paint", id=w, color=BLUE)
    phone.wait_colour(BLUE_RGB)

    # The stranger heard nothing but the STUN errors it asked for, twice over.
    stranger.settimeout(1)
    heard = []
    try:
        while True:
            heard.append(stranger.recv(2048))
    except socket.timeout:
        pass
    stranger.close()
    assert sorted(stun_error_code(d) for d in heard) == [400, 400, 401, 401], heard
    # Nothing it sent was worth a line, and the session goes on.
    assert [line for line in daemon.lines[said:] if line.startswith("[session]")] == []
    assert not any(line == "[session] ended" for line in daemon.lines)
    assert session_active(netns) is True


def test_a_phone_never_heard_from_after_its_offer_is_given_up_in_thirty_seconds(
        netns, desk, live):
    daemon, make_phone = live
    x = desk.client()
    x.call("animate", id=x.create(title="Sign in", w=640, h=480, color=RED), fps=30)
    rid = new_request(netns, title="Sign in")
    phone = make_phone()
    assert phone.connect(rid, apply=False).status == 200
    answered = time.monotonic()
    daemon.wait_line("[session] ICE failed: no path to the viewer within 30 s of the answer",
                     timeout=45)
    assert time.monotonic() - answered > 25
    daemon.wait_line("[session] ended")
    assert not any("phone unreachable" in line for line in daemon.lines)
    # Ended by itself: its entry stays until the request is closed.
    assert session_active(netns) is True
    r = target(netns, rid, {"screen": True})
    assert (r.status, r.text) == (422, "session ended")
    assert netns.http("POST", f"/v1/requests/{rid}/cancel").status == 200
    assert session_active(netns) is False
