"""Requests a hostile or careless client sends to either port: trailers that used to end the
daemon or grow it without bound, framing that could run a body as a request of its own, and
waits whose clients left. After each, the daemon still serves."""

import json
import pathlib
import socket
import threading
import time

import pytest

from conftest import env_for
from test_tailnet import OTHER, FakeTailscale, listening_line

JSON = {"Content-Type": "application/json"}


def rss_kb(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def wait_until(pred, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


def read_all(s):
    """Everything the daemon sends until it closes (a reset after the answer counts as a close)."""
    got = b""
    while True:
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, socket.timeout):
            return got
        if not chunk:
            return got
        got += chunk


def chunked_post(path, trailer, body=b'{"reason":"x"}'):
    return (f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            "Transfer-Encoding: chunked\r\n\r\n").encode() + \
        f"{len(body):x}\r\n".encode() + body + b"\r\n0\r\n" + trailer + b"\r\n"


def serving(netns, d):
    return d.p.poll() is None and netns.http("GET", "/v1/requests?all=true").status == 200


@pytest.mark.parametrize("trailer", [
    b"n" * 65534 + b": v\r\n",
    b"X-Big: " + b"v" * 65534 + b"\r\n",
], ids=["long-name", "long-value"])
def test_a_long_trailer_field_is_an_unreadable_body_on_both_ports(netns, start_daemon, tmp_path,
                                                                   trailer):
    fake = FakeTailscale(tmp_path)
    d = start_daemon(tailscale=fake.script)
    d.wait_line(listening_line("127.0.0.2"))

    s = netns.connect()
    s.sendall(chunked_post("/v1/requests", trailer))
    answer = read_all(s)
    s.close()
    assert answer.startswith(b"HTTP/1.1 400 "), answer[:200]
    assert b"Connection: close\r\n" in answer
    assert answer.endswith(b"Failed to buffer the request body: trailer field too large")

    # On the tailnet port a stranger meets the owner check, as with any other request.
    s = netns.connect("127.0.0.2", 8640, source=OTHER)
    s.sendall(chunked_post("/v1/requests/r_x/resolve", trailer))
    answer = read_all(s)
    s.close()
    assert answer.startswith(b"HTTP/1.1 403 "), answer[:200]

    assert serving(netns, d)
    assert netns.http("GET", "/v1/requests?all=true").json() == []


def test_24_mb_of_trailer_fields_are_refused_past_the_body_limit(netns, start_daemon):
    d = start_daemon()
    assert serving(netns, d)
    before = rss_kb(d.p.pid)
    s = netns.connect()
    s.sendall(chunked_post("/v1/requests", b"")[:-2])
    fields = b"a: b\r\n" * 10000
    sent = 0

    def flood():
        nonlocal sent
        try:
            while sent < 24 << 20:
                s.sendall(fields)
                sent += len(fields)
        except OSError:
            pass

    sender = threading.Thread(target=flood)
    sender.start()
    answer = read_all(s)
    sender.join(timeout=30)
    s.close()
    assert answer.startswith(b"HTTP/1.1 413 "), answer[:200]
    assert answer.endswith(b"Failed to buffer the request body: length limit exceeded")
    # What one request may make the daemon hold is bounded by the body limit, not by what the
    # client sends.
    assert rss_kb(d.p.pid) - before < 64 * 1024
    assert serving(netns, d)
    assert netns.http("GET", "/v1/requests?all=true").json() == []


SMUGGLED = (b"POST /v1/requests HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Content-Length: 21\r\n\r\n{\"reason\":\"smuggled\"}")


@pytest.mark.parametrize("fields,body", [
    (b"Transfer-Encoding: xchunked\r\n", SMUGGLED),
    (b"Transfer-Encoding: chunked, identity\r\n", b"0\r\n\r\n" + SMUGGLED),
    (b"Transfer-Encoding: foo, chunked\r\n", b"0\r\n\r\n" + SMUGGLED),
    (b"Transfer-Encoding:\r\n chunked\r\n", b"0\r\n\r\n" + SMUGGLED),
    (b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", b"0\r\n\r\n" + SMUGGLED),
], ids=["xchunked", "chunked-not-last", "unknown-coding", "obs-fold", "with-content-length"])
def test_doubtful_framing_is_refused_and_its_body_never_runs(netns, start_daemon, fields, body):
    d = start_daemon()
    s = netns.connect()
    s.sendall(b"POST /v1/requests/r_x/cancel HTTP/1.1\r\nHost: x\r\n" + fields + b"\r\n" + body)
    answer = read_all(s)
    s.close()
    assert answer.startswith(b"HTTP/1.1 400 "), answer[:200]
    assert answer.count(b"HTTP/1.1 ") == 1
    assert netns.http("GET", "/v1/requests?all=true").json() == []
    assert not [line for line in d.lines if "smuggled" in line]
    assert serving(netns, d)


def held_connections(netns):
    """The daemon's sockets of accepted connections on the local port, in any state but
    TIME-WAIT (which holds no descriptor): one whose client has gone and that the daemon has not
    closed sits in CLOSE-WAIT."""
    out = netns.run(["ss", "-Htan", "sport = :8641"]).stdout.decode().splitlines()
    return [line for line in out if not line.startswith(("LISTEN", "TIME-WAIT"))]


def test_waits_of_closed_connections_let_go_of_their_descriptors(netns, start_daemon):
    start_daemon()
    rid = netns.http("POST", "/v1/requests", json.dumps({"reason": "x", "silent": True}),
                     JSON).json()["id"]
    clients = []
    for _ in range(50):
        s = netns.connect()
        s.sendall(f"GET /v1/requests/{rid}/wait?timeout_s=600 HTTP/1.1\r\nHost: x\r\n\r\n"
                  .encode())
        clients.append(s)
    assert wait_until(lambda: len(held_connections(netns)) >= 50, 10)
    for s in clients:
        s.close()
    # Long before the waits' 600 s: as soon as the daemon sees each client go.
    assert wait_until(lambda: not held_connections(netns), 5), held_connections(netns)

    # A wait whose client stays is still answered by the close.
    results = []
    waiter = threading.Thread(target=lambda: results.append(
        netns.http("GET", f"/v1/requests/{rid}/wait?timeout_s=600")))
    waiter.start()
    time.sleep(0.5)
    assert netns.http("POST", f"/v1/requests/{rid}/cancel").status == 200
    waiter.join(timeout=10)
    assert [r.json()["status"] for r in results] == ["cancelled"]


def read_answer(s):
    """One keep-alive answer with a body of Content-Length bytes."""
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(65536)
    head, _, body = got.partition(b"\r\n\r\n")
    length = int(head.lower().split(b"content-length: ")[1].split(b"\r\n")[0])
    while len(body) < length:
        body += s.recv(65536)
    return head


def test_idle_keep_alive_connections_after_a_large_head_hold_little(netns, home, start_daemon):
    # Under AddressSanitizer freed memory waits in a quarantine, resident, before it is reused.
    d = start_daemon(env=env_for(home, ASAN_OPTIONS="detect_leaks=0:quarantine_size_mb=0:"
                                 "thread_local_quarantine_size_kb=0"))
    assert serving(netns, d)
    before = rss_kb(d.p.pid)
    # Each client sends one request whose head is just under the limit, takes its answer and
    # stays connected. The room that head needed is given back; only the connection is held.
    pad = b"X-Pad: " + b"p" * (60 * 1024) + b"\r\n"
    clients = []
    for _ in range(400):
        s = netns.connect()
        s.sendall(b"GET /v1/requests HTTP/1.1\r\nHost: x\r\n" + pad + b"\r\n")
        assert read_answer(s).startswith(b"HTTP/1.1 200 ")
        clients.append(s)
    grown = rss_kb(d.p.pid) - before
    for s in clients:
        s.close()
    # 400 buffers kept at that size would be 24 MB and more.
    assert grown < 12 * 1024, f"{grown} kB for 400 idle connections"
    assert serving(netns, d)
