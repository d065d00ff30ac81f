"""The tailnet side of the daemon with a fake Tailscale command line: the start-up line, the
server that follows Tailscale up, down and across addresses, the owner check, and the owner's
answers reaching whoever waits on the local side.

The fake reads its behaviour from a small shell file the test rewrites: MODE (up, down or
hang), IP (the node's address), OWNER (the login that owns the node) and WHOIS_DELAY (seconds
each `whois` takes). `whois` answers the
owner's login for 127.0.0.3 (the owner's phone) and another login for anyone else.
"""

import concurrent.futures
import http.client
import json
import os
import re
import subprocess
import threading
import time

import pytest

from conftest import BIN, env_for

OWNER = "me@example.com"
STRANGER = "stranger@example.com"
PHONE = "127.0.0.3"
OTHER = "127.0.0.4"
JSON = {"Content-Type": "application/json"}
DOT = "\u00b7"

FAKE = r"""#!/bin/sh
. @STATE@
echo "$*" >> @CALLS@
case "$1" in
status)
  case "$MODE" in
  hang) echo $$ > @PID@; sleep 30 ;;
  down) echo '{"BackendState":"Stopped","Self":{"TailscaleIPs":[]}}' ;;
  *) cat <<EOF
{"BackendState":"Running","Self":{"TailscaleIPs":["fd7a:115c:a1e0::1","$IP"],"DNSName":"mac.tail1234.ts.net.","UserID":7},"User":{"7":{"LoginName":"$OWNER"}}}
EOF
  ;;
  esac ;;
whois)
  sleep "${WHOIS_DELAY:-0}"
  if [ "$3" = 127.0.0.3 ]; then login=$OWNER; else login=@STRANGER@; fi
  echo "{\"UserProfile\":{\"LoginName\":\"$login\"}}" ;;
*) echo "unexpected: $*" >&2; exit 2 ;;
esac
"""


class FakeTailscale:
    def __init__(self, folder, mode="up", ip="127.0.0.2"):
        self.state = folder / "tailscale-state"
        self.calls = folder / "tailscale-calls"
        self.pid = folder / "tailscale-pid"
        self.set(mode=mode, ip=ip)
        self.script = (FAKE.replace("@STATE@", str(self.state))
                       .replace("@CALLS@", str(self.calls))
                       .replace("@PID@", str(self.pid))
                       .replace("@STRANGER@", STRANGER))

    def set(self, mode="up", ip="127.0.0.2", whois_delay=0):
        # Renamed into place so the script never reads half a file.
        tmp = self.state.with_suffix(".tmp")
        tmp.write_text(f"MODE={mode}\nIP={ip}\nOWNER={OWNER}\nWHOIS_DELAY={whois_delay}\n")
        os.replace(tmp, self.state)

    def whois_calls(self, addr):
        if not self.calls.exists():
            return 0
        return self.calls.read_text().splitlines().count(f"whois --json {addr}")


@pytest.fixture
def fake(tmp_path):
    return FakeTailscale(tmp_path)


def tailnet(netns, method, path, body=None, headers=None, source=PHONE, host="127.0.0.2"):
    return netns.http(method, path, body, headers, host=host, port=8640, source=source)


def refused(netns, host, port=8640):
    try:
        netns.connect(host, port, timeout=2).close()
    except ConnectionRefusedError:
        return True
    return False


def wait_until(pred, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.1)
    return pred()


def listening_line(ip):
    return f"[setup] tailnet API listening on {ip}:8640 (owner {OWNER})"


def test_not_installed_waits_for_the_tailnet(start_daemon, netns):
    d = start_daemon()
    line = f"[setup] Tailscale is not installed {DOT} local 127.0.0.1:8641 {DOT} waiting for the tailnet"
    d.wait_line(line)
    assert refused(netns, "127.0.0.2")
    # The local API works without Tailscale.
    assert netns.http("GET", "/v1/requests").status == 200
    time.sleep(3.5)  # one more pass of the loop: it still has nothing to bind
    assert not [x for x in d.lines if x.startswith("[tailscale]") or "tailnet API" in x]


def test_up_at_start_owner_passes_and_others_are_refused(start_daemon, netns, fake):
    d = start_daemon(tailscale=fake.script)
    d.wait_line(listening_line("127.0.0.2"))
    setup = [x for x in d.lines if x.startswith("[setup] owner")]
    assert setup == [f"[setup] owner {OWNER} {DOT} tailnet 127.0.0.2:8640 {DOT} local 127.0.0.1:8641"]
    start = d.lines.index(setup[0])
    listening = d.lines.index(listening_line("127.0.0.2"))
    assert start < listening
    assert not [x for x in d.lines[:listening] if x.startswith("[tailscale] up")]

    ok = tailnet(netns, "GET", "/v1/requests")
    assert (ok.status, ok.body) == (200, b"[]")
    # A route of the local API only: the owner meets the router's own refusals.
    assert tailnet(netns, "POST", "/v1/requests", json.dumps({"reason": "x"}), JSON).status == 405
    assert tailnet(netns, "GET", "/v1/nothing").status == 404

    refusal = (f'[api] refused {OTHER} ((Some("{STRANGER}"), Some("{OWNER}")))')
    for method, path in [("GET", "/v1/requests"), ("GET", "/v1/nothing"),
                         ("POST", "/v1/requests")]:
        r = tailnet(netns, method, path, source=OTHER)
        assert (r.status, r.body) == (403, b""), (method, path)
        assert "content-type" not in r.headers
    d.wait_line(lambda x: d.lines.count(refusal) == 3)
    # The owner's calls were never refused, and each caller was asked about once.
    assert [x for x in d.lines if x.startswith("[api] refused")] == [refusal] * 3
    assert fake.whois_calls(PHONE) == 1
    assert fake.whois_calls(OTHER) == 1


def test_concurrent_calls_from_a_new_address_share_one_whois(start_daemon, netns, fake):
    fake.set(whois_delay=3)
    d = start_daemon(tailscale=fake.script)
    d.wait_line(listening_line("127.0.0.2"))
    callers = [PHONE] * 200 + [OTHER] * 50
    # Every call arrives while the first whois of its address is still running.
    with concurrent.futures.ThreadPoolExecutor(len(callers)) as pool:
        answers = list(pool.map(lambda src: tailnet(netns, "GET", "/v1/requests", source=src),
                                callers))
    assert [a.status for a in answers] == [200] * 200 + [403] * 50
    assert (fake.whois_calls(PHONE), fake.whois_calls(OTHER)) == (1, 1)
    # Answered from the cache from now on.
    assert tailnet(netns, "GET", "/v1/requests").status == 200
    assert fake.whois_calls(PHONE) == 1


def test_owner_resolves_and_declines_over_the_tailnet(start_daemon, netns, fake):
    d = start_daemon(tailscale=fake.script)
    d.wait_line(listening_line("127.0.0.2"))
    ids = []
    for reason in ("sign in", "approve"):
        r = netns.http("POST", "/v1/requests", json.dumps({"reason": reason, "silent": True}),
                       JSON)
        ids.append(r.json()["id"])
    first, second = ids

    fetched = tailnet(netns, "GET", f"/v1/requests/{first}")
    assert fetched.status == 200 and fetched.json()["reason"] == "sign in"

    r = tailnet(netns, "POST", f"/v1/requests/{first}/resolve",
                json.dumps({"note": "  done \n", "answer": " 42 "}), JSON)
    assert r.status == 200, r
    assert (r.json()["status"], r.json()["note"], r.json()["answer"]) == ("resolved", "done", "42")
    d.wait_line(f"[api] {first} \u2192 Resolved")

    r = tailnet(netns, "POST", f"/v1/requests/{second}/decline",
                json.dumps({"note": "\tnot me", "answer": "   "}), JSON)
    assert r.status == 200, r
    assert (r.json()["status"], r.json()["note"], r.json()["answer"]) == ("declined", "not me",
                                                                          None)
    d.wait_line(f"[api] {second} \u2192 Declined")

    # A stranger closes nothing.
    third = netns.http("POST", "/v1/requests", json.dumps({"reason": "x", "silent": True}),
                       JSON).json()["id"]
    assert tailnet(netns, "POST", f"/v1/requests/{third}/resolve", source=OTHER).status == 403
    waited = netns.http("GET", f"/v1/requests/{third}/wait?timeout_s=0").json()
    assert waited["status"] == "pending"


def test_follows_tailscale_down_and_up(start_daemon, netns, fake):
    fake.set(mode="down")
    d = start_daemon(tailscale=fake.script)
    d.wait_line(f"[setup] Tailscale is not connected {DOT} local 127.0.0.1:8641 {DOT} "
                "waiting for the tailnet")

    # Down at start: the next pass, about 3 s on, finds it up and binds.
    fake.set(mode="up")
    d.wait_line(listening_line("127.0.0.2"), timeout=8)
    up = d.lines.index(f"[tailscale] up: 127.0.0.2 as {OWNER}")
    assert up < d.lines.index(listening_line("127.0.0.2"))

    # A connection the owner keeps open across the down.
    kept = http.client.HTTPConnection("127.0.0.2", 8640, timeout=30)
    kept.sock = netns.connect("127.0.0.2", 8640, timeout=30, source=PHONE)
    kept.request("GET", "/v1/requests")
    first = kept.getresponse()
    assert (first.status, first.read()) == (200, b"[]")

    fake.set(mode="down")
    d.wait_line("[tailscale] down: Tailscale is not connected", timeout=20)
    assert wait_until(lambda: refused(netns, "127.0.0.2"), 2)
    # With no owner to compare with, even the owner's open connection is refused.
    kept.request("GET", "/v1/requests")
    again = kept.getresponse()
    assert (again.status, again.read()) == (403, b"")
    kept.close()
    d.wait_line(f'[api] refused {PHONE} ((Some("{OWNER}"), None))')

    # Back up on the same address: bound anew.
    fake.set(mode="up")
    d.wait_line(lambda x: d.lines.count(listening_line("127.0.0.2")) == 2, timeout=8)
    assert d.lines.count(f"[tailscale] up: 127.0.0.2 as {OWNER}") == 2
    assert tailnet(netns, "GET", "/v1/requests").status == 200


def test_follows_the_node_to_a_new_address(start_daemon, netns, fake):
    d = start_daemon(tailscale=fake.script)
    d.wait_line(listening_line("127.0.0.2"))

    # An address this machine does not have: the old server keeps serving.
    fake.set(ip="10.255.255.1")
    d.wait_line(f"[tailscale] up: 10.255.255.1 as {OWNER}", timeout=20)
    d.wait_line(lambda x: re.fullmatch(
        r"\[setup\] cannot bind 10\.255\.255\.1:8640 yet: .+", x) is not None, timeout=2)
    assert tailnet(netns, "GET", "/v1/requests").status == 200

    fake.set(ip="127.0.0.9")
    d.wait_line(listening_line("127.0.0.9"), timeout=20)
    assert tailnet(netns, "GET", "/v1/requests", host="127.0.0.9").status == 200
    assert wait_until(lambda: refused(netns, "127.0.0.2"), 2)
    assert d.lines.count(f"[tailscale] up: 127.0.0.9 as {OWNER}") == 1
    assert not [x for x in d.lines if x.startswith("[tailscale] down")]


def test_hanging_cli_is_killed_after_5_s(start_daemon, netns, fake):
    fake.set(mode="hang")
    started = time.monotonic()
    d = start_daemon(tailscale=fake.script)
    line = d.wait_line("waiting for the tailnet", timeout=15)
    took = time.monotonic() - started
    assert line == (f"[setup] `tailscale status --json` didn't answer within 5s {DOT} "
                    f"local 127.0.0.1:8641 {DOT} waiting for the tailnet")
    # Generous above: a loaded machine starts the daemon slowly; the 5 s floor is the point.
    assert 5 <= took < 14
    pid = int(fake.pid.read_text())

    def dead():
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "Z"
        # Gone between opening and reading reads as ESRCH.
        except (FileNotFoundError, ProcessLookupError):
            return True

    assert wait_until(dead, 2)
    # Start-up went on: the local API serves.
    assert netns.http("GET", "/v1/requests").status == 200
    fake.set(mode="down")  # the next passes end at once instead of hanging


def still_waiting(thread):
    """True when the waiter has not been answered within a moment: its call is parked."""
    thread.join(0.3)
    return thread.is_alive()


def test_a_local_wait_ends_with_what_the_owner_sent_from_the_phone(start_daemon, netns, fake,
                                                                   home):
    d = start_daemon(tailscale=fake.script)
    d.wait_line(listening_line("127.0.0.2"))
    created = netns.http("POST", "/v1/requests", json.dumps({"reason": "sign in",
                                                             "ask": "the code"}), JSON)
    rid = created.json()["id"]

    waited = []
    waiter = threading.Thread(target=lambda: waited.append(
        netns.http("GET", f"/v1/requests/{rid}/wait?timeout_s=30", timeout=40)), daemon=True)
    waiter.start()
    assert still_waiting(waiter)
    r = tailnet(netns, "POST", f"/v1/requests/{rid}/resolve",
                json.dumps({"note": " done  ", "answer": "\t123456 \n"}), JSON)
    assert r.status == 200, r
    waiter.join(10)
    [answer] = waited
    assert answer.status == 200, answer
    got = answer.json()
    assert (got["id"], got["status"], got["note"], got["answer"], got["ask"]) == (
        rid, "resolved", "done", "123456", "the code")

    # The same road from the shell.
    cmd = netns.popen([BIN, "request", "x", "--wait", "30"], env=env_for(home),
                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        first = cmd.stdout.readline().decode()
        rid2 = re.fullmatch(r"created (r_[0-9a-f]+), waiting\u2026\n", first).group(1)
        time.sleep(0.3)
        assert cmd.poll() is None
        r = tailnet(netns, "POST", f"/v1/requests/{rid2}/resolve",
                    json.dumps({"note": "  ok ", "answer": " 654321 "}), JSON)
        assert r.status == 200, r
        out, err = cmd.communicate(timeout=15)
    finally:
        if cmd.poll() is None:
            cmd.kill()
            cmd.wait()
    assert (cmd.returncode, err) == (0, b"")
    [line, end] = out.decode().split("\n")
    assert end == ""
    printed = json.loads(line)
    assert (printed["id"], printed["status"], printed["note"], printed["answer"],
            printed["reason"], printed["agent"]) == (rid2, "resolved", "ok", "654321", "x",
                                                     "shell")
