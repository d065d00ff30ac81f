"""The daemon's start-up guard and its local API, over real connections."""

import errno
import json
import os
import pathlib
import re
import shlex
import threading
import time

import pytest

from conftest import env_for

JSON = {"Content-Type": "application/json"}


def create(netns, body=None, **kw):
    r = netns.http("POST", "/v1/requests", json.dumps(body or {"reason": "sign in"}), JSON, **kw)
    assert r.status == 200, r
    return r.json()


def test_second_daemon_exits_3_and_leaves_the_pid_file(start_daemon, home):
    first = start_daemon()
    pid_file = home / ".plovrane" / "daemon.pid"
    deadline = time.monotonic() + 10
    while not pid_file.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    before = pid_file.read_bytes()
    assert re.fullmatch(rb"[1-9][0-9]*", before)
    assert int(before) == first.p.pid

    second = start_daemon(wait=False)
    assert second.p.wait(timeout=20) == 3
    second.wait_line("is another", stream="err")
    assert second.err_lines == [
        "cannot bind 127.0.0.1:8641 (Address already in use); is another Plovrane running?"]
    assert pid_file.read_bytes() == before


def test_without_home_state_goes_to_the_working_folder(start_daemon, home, tmp_path):
    env = env_for(home)
    del env["HOME"]
    start_daemon(env=env, cwd=tmp_path)
    pid = tmp_path / ".plovrane" / "daemon.pid"
    deadline = time.monotonic() + 10
    while not pid.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert pid.read_bytes().isdigit()


def test_permission_hints_without_a_display(start_daemon):
    d = start_daemon()
    d.wait_line("Screen Recording")
    assert d.lines[:2] == [
        "[setup] Accessibility not granted yet: allow Plovrane in System Settings \u2192 "
        "Privacy & Security \u2192 Accessibility",
        "[setup] Screen Recording not granted yet: allow Plovrane in System Settings \u2192 "
        "Privacy & Security \u2192 Screen & System Audio Recording"]


def test_create_list_cancel_and_history_across_restart(netns, home, start_daemon):
    d = start_daemon()
    a = create(netns, {"reason": "a", "silent": True})
    d.wait_line(f"[api] new request {a['id']}: a (silent)")
    b = create(netns, {"reason": "b", "app": "", "title": "  "})
    d.wait_line(f"[api] new request {b['id']}: b")
    assert b["app"] is None and b["title"] == "  " and b["agent"] is None
    assert list(b) == ["id", "status", "reason", "app", "title", "agent", "created_at",
                       "updated_at", "note", "ask", "answer"]

    listed = netns.http("GET", "/v1/requests")
    assert listed.headers["content-type"] == "application/json"
    assert [r["id"] for r in listed.json()] == [b["id"], a["id"]]

    c = netns.http("POST", f"/v1/requests/{a['id']}/cancel", "ignored body")
    assert c.status == 200 and c.json()["status"] == "cancelled"
    d.wait_line(f"[api] {a['id']} \u2192 Cancelled")
    # A second close changes nothing and still logs the stored status.
    assert netns.http("POST", f"/v1/requests/{a['id']}/cancel").json() == c.json()
    deadline = time.monotonic() + 5
    while sum(1 for l in d.lines if l == f"[api] {a['id']} \u2192 Cancelled") < 2:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    history = (home / ".plovrane" / "history.jsonl").read_text().splitlines()
    assert len(history) == 3

    missing = netns.http("POST", "/v1/requests/r_nope/cancel")
    assert (missing.status, missing.body) == (404, b"no such request")
    assert missing.headers["content-type"] == "text/plain; charset=utf-8"

    d.stop()
    start_daemon()
    assert [r["id"] for r in netns.http("GET", "/v1/requests").json()] == [b["id"]]
    assert {r["id"] for r in netns.http("GET", "/v1/requests?all=true").json()} == {a["id"], b["id"]}


def test_a_reason_with_line_breaks_cannot_forge_log_lines(netns, start_daemon):
    d = start_daemon()
    reason = "sign in\n[api] r_fake \u2192 Resolved\r\u2028\x1b[2J"
    r = create(netns, {"reason": reason, "silent": True})
    line = d.wait_line(f"[api] new request {r['id']}:")
    assert line == (f"[api] new request {r['id']}: sign in\\n[api] r_fake \u2192 Resolved\\r"
                    "\\u{2028}\\u{1b}[2J (silent)")
    assert not [x for x in d.lines if "r_fake" in x and x != line]
    # Only the log line is escaped: the request keeps the text as sent.
    assert r["reason"] == reason
    assert netns.http("GET", "/v1/requests").json()[0]["reason"] == reason


def test_a_full_disk_loses_only_the_change_whose_write_failed(netns, home, start_daemon):
    state = home / ".plovrane"
    state.mkdir()
    # A small file system of the daemon's own, filled up from outside through its root.
    d = start_daemon(setup=[f"mount -t tmpfs -o size=256k tmpfs {shlex.quote(str(state))}"])
    inside = pathlib.Path(f"/proc/{d.p.pid}/root") / state.relative_to("/")
    before = create(netns, {"reason": "before", "silent": True})
    filler = os.open(inside / "filler", os.O_WRONLY | os.O_CREAT, 0o600)
    with pytest.raises(OSError) as full:
        while True:
            os.write(filler, b"\0" * 4096)
    os.close(filler)
    assert full.value.errno == errno.ENOSPC
    # The history's last page still has room for the start of a line, not for this one.
    cut = create(netns, {"reason": "x" * 8000, "silent": True})
    failed = d.wait_line("[store] could not write history: ")
    os.unlink(inside / "filler")
    after = create(netns, {"reason": "after", "silent": True})
    history = (inside / "history.jsonl").read_bytes()
    d.stop()

    assert history.endswith(b"\n")
    assert [json.loads(line)["id"] for line in history.splitlines()] == [before["id"], after["id"]]
    # The same file, restored by a daemon of its own on the real disk.
    (state / "history.jsonl").write_bytes(history)
    start_daemon()
    restored = {r["id"] for r in netns.http("GET", "/v1/requests?all=true").json()}
    assert restored == {before["id"], after["id"]}
    assert cut["id"] not in restored
    assert failed == "[store] could not write history: No space left on device"


@pytest.mark.parametrize("headers,body,status,prefix", [
    ({"Content-Type": "text/plain"}, '{"reason":"x"}', 415,
     "Expected request with `Content-Type: application/json`"),
    ({}, '{"reason":"x"}', 415, "Expected request with `Content-Type: application/json`"),
    (JSON, '{"app":"x"}', 422, "Failed to deserialize the JSON body into the target type: "),
    (JSON, '{"reason":"x","reason":"y"}', 422,
     "Failed to deserialize the JSON body into the target type: "),
    (JSON, "", 400, "Failed to parse the request body as JSON: "),
    (JSON, '{"reason":"x"} {}', 400, "Failed to parse the request body as JSON: "),
    (JSON, '{"reason":"x"}\0garbage', 400, "Failed to parse the request body as JSON: "),
    (JSON, '\ufeff{"reason":"x"}', 400, "Failed to parse the request body as JSON: "),
    (JSON, lambda: "[" * 100000, 400, "Failed to parse the request body as JSON: "),
    ({"Content-Type": "application/vnd.api+json; charset=utf-8"}, '{"reason":7}', 422,
     "Failed to deserialize the JSON body into the target type: "),
    (JSON, lambda: '{"reason":"' + "x" * (2 * 1024 * 1024) + '"}', 413,
     "Failed to buffer the request body: length limit exceeded"),
], ids=["text-plain", "no-type", "no-reason", "reason-twice", "empty", "trailing",
        "nul-then-garbage", "byte-order-mark", "deep", "suffix-json", "over-2MiB"])
def test_create_refusals_store_and_print_nothing(netns, start_daemon, headers, body, status, prefix):
    d = start_daemon()
    if callable(body):  # large bodies are made here, not in the test's name
        body = body()
    r = netns.http("POST", "/v1/requests", body, headers)
    assert r.status == status
    assert r.text.startswith(prefix), r.text
    assert r.headers["content-type"] == "text/plain; charset=utf-8"
    assert netns.http("GET", "/v1/requests?all=true").json() == []
    assert not [l for l in d.lines if l.startswith("[api]")]


@pytest.mark.parametrize("query,status", [
    ("?all=1", 400), ("?all=true&all=true", 400), ("?all=TRUE", 400), ("?all=true", 200),
    ("?all=false", 200), ("", 200), ("?x=1&x=2", 200), ("?all", 400),
])
def test_list_query(netns, start_daemon, query, status):
    start_daemon()
    r = netns.http("GET", "/v1/requests" + query)
    assert r.status == status
    if status == 400:
        assert r.text.startswith("Failed to deserialize query string")


def test_router_answers_404_405_and_head(netns, start_daemon):
    start_daemon()
    rid = create(netns)["id"]
    for method, path, status in [("GET", f"/v1/requests/{rid}", 404),  # tailnet only
                                 ("GET", "/nope", 404), ("DELETE", "/v1/requests", 405),
                                 ("GET", f"/v1/requests/{rid}/cancel", 405)]:
        r = netns.http(method, path)
        assert (r.status, r.body) == (status, b""), (method, path)
        assert "content-type" not in r.headers
    get = netns.http("GET", "/v1/requests")
    head = netns.http("HEAD", "/v1/requests")
    assert (head.status, head.body) == (200, b"")
    assert head.headers["content-type"] == "application/json"
    assert head.headers["content-length"] == str(len(get.body))


def test_wait(netns, start_daemon):
    start_daemon()
    rid = create(netns)["id"]
    t0 = time.monotonic()
    r = netns.http("GET", f"/v1/requests/{rid}/wait?timeout_s=0")
    assert (r.status, r.json()["status"]) == (200, "pending")
    assert time.monotonic() - t0 < 2

    assert netns.http("GET", "/v1/requests/r_x/wait").body == b"no such request"
    bad = netns.http("GET", f"/v1/requests/{rid}/wait?timeout_s=-1")
    assert bad.status == 400 and bad.text.startswith("Failed to deserialize query string")
    bad_id = netns.http("GET", "/v1/requests/%FF/wait")
    assert (bad_id.status, bad_id.text) == (400, "Invalid URL: Invalid UTF-8 in `id`")

    # A running wait is woken by the close; many waiters on one request all answer.
    results = []
    threads = [threading.Thread(target=lambda: results.append(
        netns.http("GET", f"/v1/requests/{rid}/wait?timeout_s=100000"))) for _ in range(20)]
    for t in threads:
        t.start()
    time.sleep(0.5)
    netns.http("POST", f"/v1/requests/{rid}/cancel")
    for t in threads:
        t.join(timeout=10)
    assert [r.json()["status"] for r in results] == ["cancelled"] * 20

    # On a closed request the wait answers at once.
    t0 = time.monotonic()
    assert netns.http("GET", f"/v1/requests/{rid}/wait").json()["status"] == "cancelled"
    assert time.monotonic() - t0 < 2


def test_http2_prior_knowledge_answers_like_http1(netns, start_daemon):
    start_daemon()
    rid = create(netns)["id"]
    out = netns.run(["curl", "-sS", "--http2-prior-knowledge", "-D", "-",
                     "http://127.0.0.1:8641/v1/requests"])
    assert out.returncode == 0, out.stderr
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/2 200")
    assert b"content-type: application/json" in head.lower()
    assert json.loads(body)[0]["id"] == rid
    post = netns.run(["curl", "-sS", "--http2-prior-knowledge", "-w", "%{http_code}",
                      "-H", "Content-Type: text/plain", "-d", "{}",
                      "http://127.0.0.1:8641/v1/requests"])
    assert post.stdout == b"Expected request with `Content-Type: application/json`415"


@pytest.mark.parametrize("payload", [
    b"\x00\xff garbage \r\n\r\n",
    b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\xde\xad\xbe\xef" * 64,
    b"GET /v1/requests HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n",
    b"POST /v1/requests HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
])
def test_hostile_bytes_do_not_hurt_the_daemon(netns, start_daemon, payload):
    d = start_daemon()
    s = netns.connect()
    s.sendall(payload)
    s.settimeout(5)
    try:
        s.recv(4096)
    except OSError:
        pass
    s.close()
    assert netns.http("GET", "/v1/requests").status == 200
    assert d.p.poll() is None


def test_half_a_request_does_not_stall_others(netns, start_daemon):
    start_daemon()
    silent = [netns.connect() for _ in range(5)]
    for s in silent:
        s.sendall(b"POST /v1/requests HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"rea")
    t0 = time.monotonic()
    assert create(netns)["status"] == "pending"
    assert time.monotonic() - t0 < 2
    for s in silent:
        s.close()
