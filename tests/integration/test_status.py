"""The status and pairing routes on the local API, and report and time on the tailnet."""

import json
import re
import time

from test_tailnet import JSON, OWNER, FakeTailscale, tailnet


def body_without_machine_values(text):
    """The status body with the values that depend on this machine's display masked."""
    obj = json.loads(text)
    assert set(obj["permissions"]) == {"screen_recording", "accessibility"}
    return obj


def test_fresh_daemon_without_tailscale(netns, start_daemon):
    start_daemon()
    r = netns.http("GET", "/v1/status")
    assert (r.status, r.headers["content-type"]) == (200, "application/json")
    # No display here: both permissions are false, so the whole body is known.
    assert r.body == (
        b'{"version":"0.2.0","tailscale":{"ok":false,"ip":null,"host":null,"owner":null,'
        b'"error":"Tailscale is not installed"},"permissions":{"screen_recording":false,'
        b'"accessibility":false},"push":{"mode":"relay","devices":0},"pending":0,'
        b'"session_active":false,"stay_awake":{"while_agents":false,"agents_working":false}}')
    p = netns.http("GET", "/v1/pairing")
    assert (p.status, p.body) == (503, b"Tailscale is not installed")
    assert p.headers["content-type"] == "text/plain; charset=utf-8"


def test_restored_pending_requests_and_the_flag(netns, home, start_daemon):
    d = start_daemon()
    for reason in ("a", "b", "c"):
        netns.http("POST", "/v1/requests", json.dumps({"reason": reason, "silent": True}), JSON)
    first = netns.http("GET", "/v1/requests").json()[0]["id"]
    netns.http("POST", f"/v1/requests/{first}/cancel")
    d.stop()
    (home / ".plovrane" / "flags").write_text("stay_awake_while_agents = true\r\n")
    start_daemon()
    obj = body_without_machine_values(netns.http("GET", "/v1/status").body)
    assert obj["pending"] == 2
    assert obj["stay_awake"] == {"while_agents": True, "agents_working": False}


def test_pairing_link_and_status_with_tailscale_up(netns, tmp_path, start_daemon):
    fake = FakeTailscale(tmp_path)
    start_daemon(tailscale=fake.script)
    status = netns.http("GET", "/v1/status").json()
    assert status["tailscale"] == {"ok": True, "ip": "127.0.0.2", "host": "mac.tail1234.ts.net",
                                   "owner": OWNER}
    url = netns.http("GET", "/v1/pairing").json()["url"]
    m = re.fullmatch(r"plovrane://pair\?v=1&host=mac\.tail1234\.ts\.net&ip=127\.0\.0\.2&"
                     r"name=([A-Za-z0-9._~%-]+)&owner=me%40example\.com", url)
    assert m, url


def test_report_and_time_on_the_tailnet(netns, tmp_path, start_daemon):
    fake = FakeTailscale(tmp_path)
    d = start_daemon(tailscale=fake.script)
    d.wait_line("tailnet API listening")
    for body, printed in [('{"b":1, "a":[true]}', '{"a":[true],"b":1}'), ("42", "42")]:
        r = tailnet(netns, "POST", "/v1/requests/r_unknown/report", body, JSON)
        assert (r.status, r.body) == (204, b"")
        d.wait_line(f"[view] r_unknown {printed}")
    # A line break in the id, or in a text of the body, stays inside the one record.
    r = tailnet(netns, "POST", "/v1/requests/r%0A%5Bapi%5D%20x/report",
                '{"t":"a\u2028[api] y"}', JSON)
    assert r.status == 204
    line = d.wait_line("[view] r\\n")
    assert line == '[view] r\\n[api] x {"t":"a\\u{2028}[api] y"}'
    assert not [x for x in d.lines if x.startswith("[api] x") or x.startswith("[api] y")]
    bad = tailnet(netns, "POST", "/v1/requests/r_x/report", "{", JSON)
    assert bad.status == 400

    before = time.time() * 1000
    t = tailnet(netns, "GET", "/v1/time")
    after = time.time() * 1000
    assert t.headers["content-type"] == "text/plain; charset=utf-8"
    assert re.fullmatch(rb"[0-9]+\.000", t.body), t.body
    assert before - 1 <= float(t.body) <= after + 1
