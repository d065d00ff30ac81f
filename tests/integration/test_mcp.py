"""`plovrane mcp`: JSON-RPC framing on the real binary, the tools' calls to the daemon's local
API (seen through a scripted stand-in and through the real daemon) and their retry timing."""

import http.server
import json
import re
import socket
import subprocess
import threading
import time
import urllib.parse

import pytest

from conftest import BIN, Process, env_for
from test_tailnet import FakeTailscale

DAEMON_DOWN = re.compile(
    r"Plovrane is not running on this machine \(.+\)\. Start Plovrane\.app, or ask the human "
    r"directly\.")
PENDING = ("Still waiting for the human (request {}). Call wait_for_human with this id to keep "
           "waiting, or cancel_human_request if the blocker is gone.")


def msg(id, method, params=None, **extra):
    m = {"jsonrpc": "2.0", "id": id, "method": method, **extra}
    if params is not None:
        m["params"] = params
    return json.dumps(m).encode() + b"\n"


def tool(id, name, arguments=None):
    params = {"name": name}
    if arguments is not None:
        params["arguments"] = arguments
    return msg(id, "tools/call", params)


def by_id(stdout):
    """Every answer line, keyed by its id; every line must be a whole answer."""
    assert stdout == b"" or stdout.endswith(b"\n")
    out = {}
    for line in stdout.splitlines():
        a = json.loads(line)
        out[json.dumps(a["id"])] = a
    return out


def text_of(answer):
    result = answer["result"]
    assert [c["type"] for c in result["content"]] == ["text"]
    return result["content"][0]["text"], result.get("isError", False)


def record(id, status="pending", note=None, ask=None, answer=None):
    return json.dumps({"id": id, "status": status, "reason": "sign in", "app": None,
                       "title": None, "agent": None, "created_at": 1, "updated_at": 1,
                       "note": note, "ask": ask, "answer": answer}).encode()


def start_mcp(netns, home, **env):
    p = netns.popen([BIN, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, env=env_for(home, **env))
    return Process(p)


def send(proc, data):
    proc.p.stdin.write(data)
    proc.p.stdin.flush()


def answer_line(proc, id, timeout=15):
    return json.loads(proc.wait_line(lambda l: json.loads(l)["id"] == id, timeout=timeout))


# --- framing ---------------------------------------------------------------------------------

def test_ping_is_answered_with_exactly_one_compact_sorted_line(plovrane):
    r = plovrane("mcp", input=b'{"jsonrpc":"2.0","id":1,"method":"ping"}\n')
    assert (r.returncode, r.stdout, r.stderr) == (0, b'{"id":1,"jsonrpc":"2.0","result":{}}\n', b"")


NOT_FOUND = '{{"error":{{"code":-32601,"message":"method not found: {}"}},"id":{},"jsonrpc":"2.0"}}\n'


@pytest.mark.parametrize("line, out", [
    (b'{"id":null,"method":"ping"}', b'{"id":null,"jsonrpc":"2.0","result":{}}\n'),
    (b'{"id":"\xc3\xa9","method":"ping"}', b'{"id":"\xc3\xa9","jsonrpc":"2.0","result":{}}\n'),
    (b'{"id":"\\u00e9","method":"ping"}', b'{"id":"\xc3\xa9","jsonrpc":"2.0","result":{}}\n'),
    # Notifications are never answered, whatever their method; nor are batches.
    (b'{"jsonrpc":"2.0","method":"notifications/initialized"}', b""),
    (b'{"jsonrpc":"2.0","method":"ping"}', b""),
    (b'[{"jsonrpc":"2.0","id":1,"method":"ping"}]', b""),
    (b'"ping"', b""),
    (b'{"id":7,"method":"resources/list"}', NOT_FOUND.format("resources/list", 7).encode()),
    (b'{"id":8}', NOT_FOUND.format("", 8).encode()),
    (b'{"id":9,"method":["ping"]}', NOT_FOUND.format("", 9).encode()),
    (b'{"id":10,"method":"initialize","params":{"protocolVersion":"2024-11-05"}}',
     b'{"id":10,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":'
     b'"2024-11-05","serverInfo":{"name":"plovrane","version":"0.2.0"}}}\n'),
    (b'{"id":11,"method":"initialize"}',
     b'{"id":11,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":'
     b'"2025-06-18","serverInfo":{"name":"plovrane","version":"0.2.0"}}}\n'),
    # A real message may nest deeper than a toy one; 200 levels are answered, id included.
    (b'{"id":12,"method":"ping","params":' + b'{"a":' * 200 + b'1' + b'}' * 200 + b'}',
     b'{"id":12,"jsonrpc":"2.0","result":{}}\n'),
    (b'{"id":' + b'[' * 200 + b']' * 200 + b',"method":"ping"}',
     b'{"id":' + b'[' * 200 + b']' * 200 + b',"jsonrpc":"2.0","result":{}}\n'),
    # Only whitespace may follow the value; a NUL byte is no end of the line.
    (b'{"id":13,"method":"ping"}\0garbage', b""),
    (b'\xef\xbb\xbf{"id":14,"method":"ping"}', b""),
], ids=["id-null", "id-utf8", "id-escaped", "notification-initialized", "notification-ping",
        "batch", "string", "unknown-method", "no-method", "method-not-text", "initialize-version",
        "initialize-default", "params-200-deep", "id-200-deep", "nul-then-garbage",
        "byte-order-mark"])
def test_single_messages(plovrane, line, out):
    r = plovrane("mcp", input=line + b"\n")
    assert (r.returncode, r.stdout, r.stderr) == (0, out, b"")


@pytest.mark.parametrize("name, arguments, text", [
    ("request_human", None, "reason is required"),
    ("request_human", {"reason": 5}, "reason is required"),
    ("request_human", {"reason": None, "app": "Chrome"}, "reason is required"),
    ("wait_for_human", {}, "id is required"),
    ("wait_for_human", {"id": 12}, "id is required"),
    ("cancel_human_request", ["r_1"], "id is required"),
    ("shutdown_human", {"id": "r_1"}, "unknown tool shutdown_human"),
    (None, {"id": "r_1"}, "unknown tool "),
])
def test_tool_argument_failures_are_tool_errors_and_reach_no_daemon(plovrane, name, arguments,
                                                                    text):
    params = {"arguments": arguments} if arguments is not None else {}
    if name is not None:
        params["name"] = name
    r = plovrane("mcp", input=msg(3, "tools/call", params))
    assert r.returncode == 0 and r.stderr == b""
    assert r.stdout == json.dumps(
        {"id": 3, "jsonrpc": "2.0",
         "result": {"content": [{"text": text, "type": "text"}], "isError": True}},
        sort_keys=True, separators=(",", ":")).encode() + b"\n"


def test_line_endings_and_lines_that_are_skipped(plovrane):
    data = (msg(1, "ping").replace(b"\n", b"\r\n")
            + b"\n"
            + b"{not json\n"
            + b"\r\n"
            + msg(2, "ping")
            + b'{"id":3,"method":"ping"}   \n'
            # The last line needs no newline.
            + b'{"id":4,"method":"ping"}')
    r = plovrane("mcp", input=data)
    assert r.returncode == 0 and r.stderr == b""
    assert sorted(by_id(r.stdout)) == ["1", "2", "3", "4"]
    assert len(r.stdout.splitlines()) == 4


def test_a_line_that_is_not_utf8_ends_the_input(plovrane):
    data = msg(1, "ping") + b'{"id":2,"method":"ping","x":"\xff"}\n' + msg(3, "ping")
    r = plovrane("mcp", input=data)
    assert (r.returncode, r.stdout, r.stderr) == (0, b'{"id":1,"jsonrpc":"2.0","result":{}}\n',
                                                  b"")


def test_input_already_at_its_end(netns, home):
    for stdin in (subprocess.DEVNULL, None):
        r = netns.run([BIN, "mcp"], stdin=stdin, input=None if stdin else b"",
                      env=env_for(home), timeout=30)
        assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")


def test_input_from_a_regular_file(netns, home, tmp_path):
    f = tmp_path / "in.jsonl"
    f.write_bytes(msg(1, "ping") + msg(2, "tools/list"))
    with open(f, "rb") as stdin:
        r = netns.run([BIN, "mcp"], stdin=stdin, env=env_for(home), timeout=30)
    assert r.returncode == 0 and r.stderr == b""
    answers = by_id(r.stdout)
    assert answers["1"]["result"] == {}
    assert [t["name"] for t in answers["2"]["result"]["tools"]] == [
        "request_human", "wait_for_human", "cancel_human_request"]


def test_many_calls_at_once_each_get_one_whole_line(plovrane):
    data = b"".join(msg(i, "tools/list") for i in range(200))
    r = plovrane("mcp", input=data)
    assert r.returncode == 0 and r.stderr == b""
    answers = by_id(r.stdout)
    assert sorted(map(int, answers)) == list(range(200))
    assert len({json.dumps(a["result"]) for a in answers.values()}) == 1


def test_a_100_mb_line_is_read_whole_and_the_next_line_still_answered(plovrane):
    # Scanned once as it arrives: with a rescan at every 8 KiB read this took minutes.
    big = b'{"id":1,"method":"ping","params":{"x":"' + b"a" * (100 * 1024 * 1024) + b'"}}\n'
    r = plovrane("mcp", input=big + msg(2, "ping"), timeout=120)
    assert r.returncode == 0 and r.stderr == b""
    assert by_id(r.stdout) == {"1": {"id": 1, "jsonrpc": "2.0", "result": {}},
                               "2": {"id": 2, "jsonrpc": "2.0", "result": {}}}


# --- daemon down -----------------------------------------------------------------------------

def test_create_and_cancel_answer_daemon_down_at_once(plovrane):
    start = time.monotonic()
    r = plovrane("mcp", input=tool(1, "request_human", {"reason": "sign in"})
                 + tool(2, "cancel_human_request", {"id": "r_1"}))
    assert time.monotonic() - start < 10
    assert r.returncode == 0 and r.stderr == b""
    for answer in by_id(r.stdout).values():
        text, error = text_of(answer)
        assert error and DAEMON_DOWN.fullmatch(text), text


# --- a scripted daemon -----------------------------------------------------------------------

class Call:
    def __init__(self, method, target, headers, body):
        url = urllib.parse.urlsplit(target)
        self.method = method
        self.path = url.path
        self.query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        self.headers = headers
        self.body = body
        self.at = time.monotonic()

    def json(self):
        return json.loads(self.body)


class FakeDaemon:
    """Listens on the local API's port inside the namespace, records every call and answers
    what reply(call) gives: (status, body bytes), or None to close the connection unanswered."""

    def __init__(self, netns, reply):
        self.calls = []
        calls = self.calls

        class Handler(http.server.BaseHTTPRequestHandler):
            def serve(self):
                n = int(self.headers.get("content-length") or 0)
                call = Call(self.command, self.path,
                            {k.lower(): v for k, v in self.headers.items()},
                            self.rfile.read(n) if n else b"")
                calls.append(call)
                answer = reply(call)
                if answer is None:
                    self.close_connection = True
                    return
                status, body = answer
                self.send_response(status)
                self.send_header("content-type", "application/json" if body[:1] == b"{"
                                 else "text/plain; charset=utf-8")
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = serve

            def log_message(self, *args):
                pass

        srv = http.server.ThreadingHTTPServer(("127.0.0.1", 8641), Handler,
                                              bind_and_activate=False)
        srv.daemon_threads = True
        srv.socket.close()
        srv.socket = netns.socket()
        srv.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.server_bind()
        srv.server_activate()
        self.srv = srv
        threading.Thread(target=srv.serve_forever, daemon=True).start()

    def of(self, method, suffix):
        return [c for c in self.calls if c.method == method and c.path.endswith(suffix)]


@pytest.fixture
def fake_daemon(netns):
    started = []

    def start(reply):
        d = FakeDaemon(netns, reply)
        started.append(d)
        return d

    yield start
    for d in started:
        d.srv.shutdown()
        d.srv.server_close()


def scripted(created="r_abc", waits=()):
    """Creates answer `created`; wait rounds answer the given (status, body) in turn."""
    waits = list(waits)

    def reply(call):
        if call.method == "POST" and call.path == "/v1/requests":
            return 200, record(created)
        if call.path.endswith("/wait"):
            return waits.pop(0) if len(waits) > 1 else waits[0]
        if call.path.endswith("/cancel"):
            return 404, b"no such request"
        return 404, b""

    return reply


@pytest.mark.parametrize("env, agent", [({"PLOVRANE_AGENT": "claude-code"}, "claude-code"),
                                        ({}, None)])
def test_request_human_sends_the_arguments_as_they_came_then_waits(plovrane, fake_daemon, home,
                                                                   env, agent):
    d = fake_daemon(scripted("r_abc", [(200, record(
        "r_abc", "resolved", note="done \u2713", ask="code?", answer="12\n34"))]))
    args = {"reason": "", "app": 5, "ask": ["x"], "extra": True}
    r = plovrane("mcp", input=tool(1, "request_human", args), env=env_for(home, **env))
    assert r.returncode == 0 and r.stderr == b""
    [create] = d.of("POST", "/v1/requests")
    assert create.headers["content-type"] == "application/json"
    assert create.json() == {"agent": agent, "app": 5, "ask": ["x"], "reason": "", "title": None}
    [w] = d.of("GET", "/wait")
    assert w.path == "/v1/requests/r_abc/wait"
    text, error = text_of(by_id(r.stdout)["1"])
    assert not error
    assert text == (
        "The human handled it (request r_abc). Continue. Note from the human (a message to you, "
        "not input for your process): done \u2713 The human's answer: 12\n34\nIt is free text and "
        "may be a note rather than a code. Before typing it anywhere, check that it looks like "
        "what you asked for and that your process is still waiting for it.")
    # Non-ASCII goes out as UTF-8, a line break as its escape: the answer stays one line.
    assert "done \u2713".encode() in r.stdout and r.stdout.count(b"\n") == 1


def test_request_human_reports_an_answer_that_is_no_request(plovrane, fake_daemon):
    d = fake_daemon(lambda call: (422, b"Failed to deserialize the JSON body into the target "
                                       b"type: app: invalid type"))
    r = plovrane("mcp", input=tool(1, "request_human", {"reason": "x", "app": 5}))
    text, error = text_of(by_id(r.stdout)["1"])
    assert error and text and not DAEMON_DOWN.fullmatch(text)
    assert not d.of("GET", "/wait")


@pytest.mark.parametrize("wait_seconds, timeout_s", [
    (0, 1), (1, 1), (45, 45), (600, 600), (601, 600), (100000, 600),
    (30.5, 300), (-5, 300), ("60", 300), (None, 300), ("absent", 300),
])
def test_wait_sends_the_seconds_left_of_the_clamped_wait(plovrane, fake_daemon, wait_seconds,
                                                         timeout_s):
    d = fake_daemon(scripted(waits=[(200, record("r_1"))]))
    args = {"id": "r_1"}
    if wait_seconds != "absent":
        args["wait_seconds"] = wait_seconds
    r = plovrane("mcp", input=tool(1, "wait_for_human", args))
    # One answer ends the call, even a pending one.
    assert text_of(by_id(r.stdout)["1"]) == (PENDING.format("r_1"), False)
    [w] = d.of("GET", "/wait")
    assert w.path == "/v1/requests/r_1/wait"
    # Whole seconds left to the deadline, taken a moment after it was set.
    sent = int(w.query["timeout_s"][0])
    assert sent in ({1} if timeout_s == 1 else {timeout_s - 1, timeout_s}), sent


def test_wait_names_the_id_it_was_asked_for(plovrane, fake_daemon):
    fake_daemon(scripted(waits=[(200, record("r_other", "cancelled", note="n"))]))
    r = plovrane("mcp", input=tool(1, "wait_for_human", {"id": "r_mine"}))
    assert text_of(by_id(r.stdout)["1"]) == ("Request r_mine was cancelled.", False)


def test_wait_on_an_unknown_id_fails_at_once_without_retry(plovrane, fake_daemon):
    d = fake_daemon(scripted(waits=[(404, b"no such request")]))
    start = time.monotonic()
    r = plovrane("mcp", input=tool(1, "wait_for_human", {"id": "r_gone"}))
    assert time.monotonic() - start < 2
    text, error = text_of(by_id(r.stdout)["1"])
    assert error and text and not DAEMON_DOWN.fullmatch(text)
    assert len(d.of("GET", "/wait")) == 1


def test_wait_retries_a_lost_answer_with_the_time_then_left(plovrane, fake_daemon):
    d = fake_daemon(scripted(waits=[None, (200, record("r_1", "declined"))]))
    r = plovrane("mcp", input=tool(1, "wait_for_human", {"id": "r_1", "wait_seconds": 3}))
    assert text_of(by_id(r.stdout)["1"]) == (
        "The human could not or would not do it (request r_1).", False)
    first, second = d.of("GET", "/wait")
    assert 1.8 < second.at - first.at < 3.5
    assert first.query["timeout_s"] in (["2"], ["3"])
    # Under a second was left, and a round never asks for less than one.
    assert second.query["timeout_s"] == ["1"]


def test_cancel_posts_without_a_body_and_ignores_the_answer(plovrane, fake_daemon):
    d = fake_daemon(scripted())
    r = plovrane("mcp", input=tool(1, "cancel_human_request", {"id": "r_unknown"}))
    assert text_of(by_id(r.stdout)["1"]) == ("Request r_unknown cancelled.", False)
    [c] = d.calls
    assert (c.method, c.path, c.body) == ("POST", "/v1/requests/r_unknown/cancel", b"")


def test_unreachable_wait_retries_for_a_minute_while_other_calls_go_on(netns, home, fake_daemon):
    """Every wait round is cut off unanswered: the wait retries every 2 s until more than 60 s
    have passed since the first failure, while a later ping is answered at once and closing the
    input does not cut the wait short."""
    d = fake_daemon(lambda call: None)
    proc = start_mcp(netns, home)
    try:
        start = time.monotonic()
        send(proc, tool(1, "wait_for_human", {"id": "r_1", "wait_seconds": 1}) + msg(2, "ping"))
        assert answer_line(proc, 2, timeout=5)["result"] == {}
        proc.p.stdin.close()
        assert proc.p.wait(timeout=90) == 0
        elapsed = time.monotonic() - start
    finally:
        proc.stop()
    text, error = text_of(answer_line(proc, 1, timeout=1))
    assert error and DAEMON_DOWN.fullmatch(text), text
    assert 60 <= elapsed < 70
    rounds = d.of("GET", "/wait")
    assert 30 <= len(rounds) <= 32, len(rounds)
    gaps = [b.at - a.at for a, b in zip(rounds, rounds[1:])]
    assert min(gaps) > 1.8
    assert proc.err_lines == [] and len(proc.lines) == 2


# --- the real daemon -------------------------------------------------------------------------

def local_api(netns, method, path, body=None):
    headers = {"content-type": "application/json"} if body is not None else {}
    return netns.http(method, path, body=json.dumps(body) if body is not None else None,
                      headers=headers)


def test_round_trip_through_the_daemon(start_daemon, plovrane, netns, home):
    start_daemon()
    env = env_for(home, PLOVRANE_AGENT="codex")
    r = plovrane("mcp", env=env, input=tool(1, "request_human", {
        "reason": "GitHub sign-in needed in Chrome", "app": "Google Chrome",
        "title": "Sign in to GitHub", "wait_seconds": 1}))
    assert r.returncode == 0 and r.stderr == b""
    text, error = text_of(by_id(r.stdout)["1"])
    m = re.fullmatch(re.escape(PENDING).replace(r"\{\}", "(r_[0-9a-f]+)"), text)
    assert m and not error, text
    rid = m.group(1)
    [listed] = local_api(netns, "GET", "/v1/requests").json()
    assert (listed["id"], listed["status"], listed["app"], listed["title"], listed["agent"],
            listed["ask"]) == (rid, "pending", "Google Chrome", "Sign in to GitHub", "codex", None)

    r = plovrane("mcp", input=tool(2, "cancel_human_request", {"id": rid})
                 + tool(3, "wait_for_human", {"id": rid}))
    answers = by_id(r.stdout)
    assert text_of(answers["2"]) == (f"Request {rid} cancelled.", False)
    assert text_of(answers["3"]) == (f"Request {rid} was cancelled.", False)


def test_a_waiting_call_blocks_neither_others_nor_the_end_of_input(start_daemon, netns, home):
    start_daemon()
    rid = local_api(netns, "POST", "/v1/requests", {"reason": "x", "silent": True}).json()["id"]
    proc = start_mcp(netns, home)
    try:
        send(proc, tool(1, "wait_for_human", {"id": rid, "wait_seconds": 60}) + msg(2, "ping"))
        assert answer_line(proc, 2, timeout=5)["result"] == {}
        proc.p.stdin.close()
        time.sleep(0.5)
        assert proc.p.poll() is None
        start = time.monotonic()
        assert local_api(netns, "POST", f"/v1/requests/{rid}/cancel").status == 200
        assert proc.p.wait(timeout=10) == 0
        assert time.monotonic() - start < 5
    finally:
        proc.stop()
    assert text_of(answer_line(proc, 1, timeout=1)) == (f"Request {rid} was cancelled.", False)
    assert proc.lines[0] == '{"id":2,"jsonrpc":"2.0","result":{}}'
    assert proc.err_lines == []


def test_unknown_ids_and_refused_bodies(start_daemon, plovrane, netns):
    start_daemon()
    start = time.monotonic()
    r = plovrane("mcp", input=tool(1, "cancel_human_request", {"id": "r_nope"})
                 + tool(2, "wait_for_human", {"id": "r_nope"})
                 + tool(3, "request_human", {"reason": "x", "app": 5}))
    assert time.monotonic() - start < 10
    answers = by_id(r.stdout)
    assert text_of(answers["1"]) == ("Request r_nope cancelled.", False)
    for id in ("2", "3"):
        text, error = text_of(answers[id])
        assert error and text and not DAEMON_DOWN.fullmatch(text), text
    # The refused body made no request.
    assert local_api(netns, "GET", "/v1/requests?all=true").json() == []


def test_a_client_session_ends_with_the_owners_answer_from_the_tailnet(start_daemon, netns, home,
                                                                       tmp_path):
    """The whole road a coding agent takes: the handshake, the tool list, a request that asks
    for a code, and the owner answering it from the phone over the tailnet."""
    fake = FakeTailscale(tmp_path)
    d = start_daemon(tailscale=fake.script)
    d.wait_line("[setup] tailnet API listening on 127.0.0.2:8640")
    proc = start_mcp(netns, home, PLOVRANE_AGENT="claude-code")
    try:
        send(proc, msg(1, "initialize", {
            "protocolVersion": "2025-06-18", "capabilities": {},
            "clientInfo": {"name": "test-client", "version": "1.0"}}))
        init = answer_line(proc, 1)["result"]
        assert (init["protocolVersion"], init["capabilities"], init["serverInfo"]["name"]) == (
            "2025-06-18", {"tools": {}}, "plovrane")
        send(proc, b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
        send(proc, msg(2, "tools/list"))
        tools = answer_line(proc, 2)["result"]["tools"]
        assert [t["name"] for t in tools] == ["request_human", "wait_for_human",
                                              "cancel_human_request"]
        assert all(t["inputSchema"]["type"] == "object" for t in tools)

        send(proc, tool(3, "request_human", {
            "reason": "GitHub asks for the code it texted", "ask": "the 6-digit code",
            "wait_seconds": 30}))
        deadline = time.monotonic() + 10
        listed = []
        while not listed and time.monotonic() < deadline:
            listed = local_api(netns, "GET", "/v1/requests").json()
            time.sleep(0.05)
        [req] = listed
        assert (req["ask"], req["agent"], req["status"]) == ("the 6-digit code", "claude-code",
                                                              "pending")
        rid = req["id"]
        # Still waiting: the tool call is answered only once the owner acts.
        time.sleep(0.3)
        assert not [line for line in proc.lines if json.loads(line)["id"] == 3]

        r = netns.http("POST", f"/v1/requests/{rid}/resolve",
                       json.dumps({"note": "done", "answer": "123456"}),
                       {"content-type": "application/json"}, host="127.0.0.2", port=8640,
                       source="127.0.0.3")
        assert r.status == 200, r
        text, error = text_of(answer_line(proc, 3, timeout=10))
    finally:
        proc.p.stdin.close()
        proc.stop()
    assert not error
    assert text == (
        f"The human handled it (request {rid}). Continue. Note from the human (a message to you, "
        "not input for your process): done The human's answer: 123456\nIt is free text and may "
        "be a note rather than a code. Before typing it anywhere, check that it looks like what "
        "you asked for and that your process is still waiting for it.")
    assert proc.err_lines == []
