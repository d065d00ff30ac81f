"""The request command against a scripted stand-in for the daemon, and against the real one."""

import json
import re
import subprocess
import time
from urllib.parse import parse_qs, urlparse

import pytest

from conftest import BIN, env_for
from fakes import FakeServer

USAGE = b'usage: plovrane request "<reason>" [--app A] [--title T] [--wait SECONDS]\n'
PENDING = {"id": "r_1", "status": "pending", "reason": "x", "app": None, "title": None,
           "agent": "shell", "created_at": 1, "updated_at": 1, "note": None, "ask": None,
           "answer": None}


def scripted(wait_answer=(200, "application/json", json.dumps(PENDING).encode())):
    def handler(method, path, headers, body):
        if method == "POST":
            return 200, "application/json", json.dumps(PENDING).encode()
        return wait_answer

    return handler


@pytest.fixture
def fake(netns):
    servers = []

    def start(handler=None):
        s = FakeServer(netns, handler or scripted())
        servers.append(s)
        return s

    yield start
    for s in servers:
        s.close()


@pytest.mark.parametrize("args", [[], ["-x"], ["--app", "a"], ["-"]])
def test_missing_or_dash_reason_is_a_usage_error(plovrane, fake, args):
    server = fake()
    r = plovrane("request", *args)
    assert (r.returncode, r.stdout, r.stderr) == (2, b"", USAGE)
    assert len(USAGE) == 74
    assert server.calls == []


@pytest.mark.parametrize("words,body", [
    (["x"], b'{"agent":"shell","app":null,"reason":"x","title":null}'),
    (["", "--app"], b'{"agent":"shell","app":null,"reason":"","title":null}'),
    (["x", "--app", "--title", "T"], b'{"agent":"shell","app":"--title","reason":"x","title":"T"}'),
    (["x", "--title", "a", "--title", "b", "--app=Z"],
     b'{"agent":"shell","app":null,"reason":"x","title":"a"}'),
    (["say \"hi\"\t\u00e9"], '{"agent":"shell","app":null,"reason":"say \\"hi\\"\\t\u00e9","title":null}'.encode()),
])
def test_create_body_bytes(plovrane, fake, words, body):
    server = fake()
    r = plovrane("request", words[0], "--wait", "1", *words[1:])
    assert r.returncode == 0, r.stderr
    method, path, headers, sent = server.calls[0]
    assert (method, path, sent) == ("POST", "/v1/requests", body)
    assert headers.get("content-type") == "application/json"


@pytest.mark.parametrize("wait,asked", [
    (["--wait", "abc"], 300), (["--wait", "-5"], 300), (["--wait"], 300), ([], 300),
    (["--wait", "+7"], 7), (["--wait", "0"], 1), (["--wait", "1000"], 1000),
    (["--wait", " 5"], 300), (["--wait", "18446744073709551616"], 300),
])
def test_wait_seconds_asked_of_the_daemon(plovrane, fake, wait, asked):
    server = fake()
    r = plovrane("request", "x", *wait)
    assert r.returncode == 0, r.stderr
    method, path, _, _ = server.calls[1]
    url = urlparse(path)
    assert (method, url.path) == ("GET", "/v1/requests/r_1/wait")
    assert parse_qs(url.query) == {"timeout_s": [str(asked)]}


def test_prints_created_line_then_the_answer_with_sorted_keys(plovrane, fake):
    resolved = dict(PENDING, status="resolved", note="ok \u2713", answer="42")
    fake(scripted((200, "application/json", json.dumps(resolved).encode())))
    r = plovrane("request", "x")
    lines = r.stdout.decode().split("\n")
    assert lines[0] == "created r_1, waiting\u2026"
    assert lines[1] == ('{"agent":"shell","answer":"42","app":null,"ask":null,"created_at":1,'
                        '"id":"r_1","note":"ok \u2713","reason":"x","status":"resolved",'
                        '"title":null,"updated_at":1}')
    assert lines[2:] == [""]
    assert (r.returncode, r.stderr) == (0, b"")


def test_a_wait_refused_with_plain_text_prints_null(plovrane, fake):
    fake(scripted((404, "text/plain; charset=utf-8", b"no such request")))
    r = plovrane("request", "x")
    assert r.stdout.decode().split("\n")[1:] == ["null", ""]
    assert r.returncode == 0


def test_daemon_down_exits_1_without_created_line(plovrane):
    r = plovrane("request", "x")
    assert r.returncode == 1
    assert r.stdout == b""
    assert re.fullmatch(rb"daemon not reachable: .+\n", r.stderr), r.stderr


def test_real_daemon_round_trip_and_restart_while_waiting(netns, home, start_daemon, plovrane):
    d = start_daemon()
    r = plovrane("request", "x", "--wait", "1")
    assert r.returncode == 0
    first, answer, _ = r.stdout.decode().split("\n")
    rid = re.fullmatch(r"created (r_[0-9a-f]+), waiting\u2026", first).group(1)
    assert json.loads(answer)["status"] == "pending"

    # A second request waits while the daemon is killed and started again: the command keeps
    # retrying, then the restored request is cancelled and the command prints it.
    waiting = netns.popen([BIN, "request", "y", "--wait", "120"], env=env_for(home),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    first = waiting.stdout.readline().decode()
    rid2 = re.fullmatch(r"created (r_[0-9a-f]+), waiting\u2026\n", first).group(1)
    d.stop()
    time.sleep(5)
    d2 = start_daemon()
    netns.http("POST", f"/v1/requests/{rid2}/cancel")
    out, err = waiting.communicate(timeout=60)
    assert waiting.returncode == 0, err
    final = json.loads(out.decode().split("\n")[0])
    assert (final["id"], final["status"]) == (rid2, "cancelled")
    d2.wait_line(f"[api] {rid2} \u2192 Cancelled")
