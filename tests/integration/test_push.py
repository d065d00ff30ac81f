"""Push delivery on the real daemon: the mode chosen at start, and alerts through a fake relay on
the namespace's loopback (push.json names it), with the answers a relay can give."""

import json
import time

import pytest

from fakes import FakeServer

JSON = {"Content-Type": "application/json"}
RELAY = "http://127.0.0.1:9000"
DEFAULT_RELAY = "https://relay.plovrane.app"


def write_state(home, **files):
    state = home / ".plovrane"
    state.mkdir(exist_ok=True)
    for name, content in files.items():
        text = content if isinstance(content, str) else json.dumps(content, indent=2)
        (state / f"{name}.json").write_text(text)


def device(name, handle=None, token=None, environment="production"):
    d = {}
    if handle is not None:
        d["push_handle"] = handle
    if token is not None:
        d["apns_token"] = token
    d["environment"] = environment
    d["name"] = name
    return d


def create(netns, **body):
    body.setdefault("reason", "sign in")
    r = netns.http("POST", "/v1/requests", json.dumps(body), JSON)
    assert r.status == 200, r
    return r.json()["id"]


class Relay:
    """A fake relay answering per push handle: answers[handle] = (status, body[, headers])."""

    def __init__(self, netns, answers=None, delay=0):
        self.answers = answers or {}
        self.delay = delay
        self.server = FakeServer(netns, self._answer, port=9000)

    def _answer(self, method, path, headers, body):
        if self.delay:
            time.sleep(self.delay)
        handle = json.loads(body).get("push_handle")
        status, text, *more = self.answers.get(handle, (200, "{}"))
        return (status, "application/json", text.encode(), *more)

    @property
    def calls(self):
        return self.server.calls

    def close(self):
        self.server.close()


@pytest.fixture
def relay(netns):
    made = []

    def make(**kw):
        r = Relay(netns, **kw)
        made.append(r)
        return r

    yield make
    for r in made:
        r.close()


def push_lines(d):
    return [line for line in d.lines if line.startswith("[push]")]


@pytest.mark.parametrize("files, lines", [
    ({}, [f"[push] via relay {DEFAULT_RELAY}"]),
    ({"push": {"relay": None}}, [f"[push] via relay {DEFAULT_RELAY}"]),
    ({"push": {"relay": "  "}}, ["[push] off"]),
    ({"push": {"relay": " http://relay.example/x "}}, ["[push] via relay http://relay.example/x"]),
    ({"push": "[1, 2"}, [
        "[push] push.json unreadable (parse error at line 1, column 6: syntax error while parsing "
        "array - unexpected end of input; expected ']'); using the default relay",
        f"[push] via relay {DEFAULT_RELAY}"]),
    ({"apns": {"key_id": "K", "team_id": "T", "topic": "t", "key_path": "/nonexistent/key.p8"},
      "push": {"relay": RELAY}}, [
        "[push] apns.json unusable (/nonexistent/key.p8: No such file or directory); pushes off. "
        "Remove it to use the relay.",
        "[push] off"]),
    ({"devices": [device("A", handle="h"), {"name": "B"}]}, [
        f"[push] via relay {DEFAULT_RELAY}",
        "[push] ignoring unreadable {state}/devices.json: element 1: missing field "
        "`environment`"]),
])
def test_start_up_names_the_push_mode(start_daemon, home, files, lines):
    write_state(home, **files)
    d = start_daemon()
    expected = [line.format(state=home / ".plovrane") for line in lines]
    d.wait_line(lambda line: line == expected[-1])
    assert push_lines(d) == expected


def test_create_rings_each_phone_with_a_handle_in_order(start_daemon, home, netns, relay):
    r = relay()
    write_state(home, push={"relay": RELAY + "//"}, devices=[
        device("Ana", handle="handle-aaaaaa1"), device("Bo", token="tok-b"),
        device("Cy", handle="handle-cccccc2", token="tok-c", environment="development")])
    d = start_daemon()
    rid = create(netns)
    d.wait_line(f"[push] sent {rid} via relay to \u2026ccccc2")
    assert [(c[0], c[1]) for c in r.calls] == [("POST", "/v1/push")] * 2
    assert [json.loads(c[3]) for c in r.calls] == [
        {"push_handle": "handle-aaaaaa1", "request_id": rid},
        {"push_handle": "handle-cccccc2", "request_id": rid}]
    assert r.calls[0][3] == (b'{"push_handle":"handle-aaaaaa1","request_id":"%s"}'
                             % rid.encode())
    assert all(c[2]["content-type"] == "application/json" for c in r.calls)
    assert push_lines(d)[1:] == [
        f"[push] sent {rid} via relay to \u2026aaaaa1",
        "[push] Bo has no push handle (update the app); skipped",
        f"[push] sent {rid} via relay to \u2026ccccc2"]
    # Nothing of a handle but its tail ever reaches the log.
    assert not any("handle-" in line for line in d.lines)


def test_a_gone_phone_is_dropped_from_the_device_list(start_daemon, home, netns, relay):
    relay(answers={"h-gone-000001": (410, '{"reason":"Unregistered"}')})
    keep = device("Keep", handle="h-keep-000002")
    write_state(home, push={"relay": RELAY},
                devices=[device("Gone", handle="h-gone-000001"), keep])
    d = start_daemon()
    rid = create(netns)
    d.wait_line("[push] dropped")
    assert push_lines(d)[1:] == [
        f"[push] sent {rid} via relay to \u2026000002",
        "[push] dropped Gone: its token is no longer valid"]
    # The line comes before the save; the file follows at once.
    path = home / ".plovrane" / "devices.json"
    deadline = time.monotonic() + 5
    while path.read_text() != json.dumps([keep], indent=2) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert path.read_text() == json.dumps([keep], indent=2)
    # The next request rings only the phone that is left.
    rid2 = create(netns)
    d.wait_line(f"[push] sent {rid2}")
    assert not any(f"sent {rid2}" in line and "000001" in line for line in d.lines)


def test_failed_deliveries_are_logged_and_keep_the_phone(start_daemon, home, netns, relay):
    long_body = "".join(chr(ord("a") + i % 26) for i in range(1000))
    relay(answers={
        "h-rate-000001": (429, "slow down", {"retry-after": "30"}),
        "h-rate-000002": (429, "slow down"),
        "h-fail-000003": (500, long_body),
    })
    devices = [device("R1", handle="h-rate-000001"), device("R2", handle="h-rate-000002"),
               device("F", handle="h-fail-000003")]
    write_state(home, push={"relay": RELAY}, devices=devices)
    before = (home / ".plovrane" / "devices.json").read_text()
    d = start_daemon()
    create(netns)
    d.wait_line("[push] relay 500")
    assert push_lines(d)[1:] == [
        "[push] relay rate limit for \u2026000001 (retry after 30 s)",
        "[push] relay rate limit for \u2026000002 (retry after ? s)",
        f"[push] relay 500 Internal Server Error for \u2026000003: {long_body[:200]}"]
    assert (home / ".plovrane" / "devices.json").read_text() == before


def test_silent_requests_ring_nobody(start_daemon, home, netns, relay):
    r = relay()
    write_state(home, push={"relay": RELAY}, devices=[device("A", handle="h-000001")])
    d = start_daemon()
    silent = create(netns, silent=True)
    loud = create(netns)
    d.wait_line(f"[push] sent {loud}")
    time.sleep(0.5)
    assert [json.loads(c[3])["request_id"] for c in r.calls] == [loud]
    assert f"[api] new request {silent}: sign in (silent)" in d.lines


def test_pushes_off_sends_nothing(start_daemon, home, netns, relay):
    r = relay()
    write_state(home, push={"relay": ""}, devices=[device("A", handle="h-000001")])
    d = start_daemon()
    create(netns)
    create(netns)
    time.sleep(1)
    assert r.calls == []
    assert push_lines(d) == ["[push] off"]


def test_unreachable_and_silent_relays_fail_within_the_time_limit(start_daemon, home, netns,
                                                                  relay):
    write_state(home, push={"relay": RELAY}, devices=[device("A", handle="h-000001")])
    d = start_daemon()
    create(netns)
    line = d.wait_line("[push] relay unreachable: ")
    assert "9000" in line or "onnect" in line

    # A relay that takes the call and never answers is given up after 10 s.
    relay(delay=30)
    started = time.monotonic()
    create(netns)
    d.wait_line(lambda l: l.startswith("[push] relay unreachable: ") and l != line, timeout=20)
    assert 9 <= time.monotonic() - started < 15


OWNER_TAILSCALE = """#!/bin/sh
case "$1" in
status) cat <<'END'
{"BackendState":"Running","Self":{"TailscaleIPs":["127.0.0.2"],"DNSName":"mac.tail.ts.net.",
"UserID":1},"User":{"1":{"LoginName":"owner@example.com"}}}
END
;;
whois) case "$3" in
  127.0.0.3*) echo '{"UserProfile":{"LoginName":"owner@example.com"}}' ;;
  *) echo '{"UserProfile":{"LoginName":"stranger@example.com"}}' ;;
  esac ;;
esac
"""


def from_caller(netns, body, source="127.0.0.3"):
    """POST /v1/devices on the tailnet API; 127.0.0.3 is the owner's phone."""
    return netns.http("POST", "/v1/devices", json.dumps(body), JSON, host="127.0.0.2", port=8640,
                      source=source)


def test_the_phone_registers_and_is_rung(start_daemon, home, netns, relay):
    r = relay()
    write_state(home, push={"relay": RELAY}, devices=[device("Old", handle="h-shared-000001")])
    d = start_daemon(tailscale=OWNER_TAILSCALE)
    netns.wait_port(8640, host="127.0.0.2")

    phone = {"name": "Phone", "environment": "development", "push_handle": " h-shared-000001 "}
    # Only the owner may add a phone to ring.
    assert from_caller(netns, phone, source="127.0.0.4").status == 403
    refused = from_caller(netns, {"name": "Phone", "environment": "production",
                                  "apns_token": "  "})
    assert (refused.status, refused.text) == (422, "send push_handle or apns_token")
    ok = from_caller(netns, phone)
    assert ok.status == 204, ok
    d.wait_line("[push] registered Phone (Development, handle \u2026000001)")
    # The same handle under another name replaced the stored phone.
    saved = json.loads((home / ".plovrane" / "devices.json").read_text())
    assert saved == [device("Phone", handle="h-shared-000001", environment="development")]

    rid = create(netns)
    d.wait_line(f"[push] sent {rid} via relay to \u2026000001")
    assert [json.loads(c[3]) for c in r.calls] == [
        {"push_handle": "h-shared-000001", "request_id": rid}]
