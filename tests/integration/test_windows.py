"""The window routes through the real daemon on a real X desktop: GET
/v1/requests/{id}/windows on the tailnet server (owner only) lists the windows the phone may
choose from, GET /v1/debug/windows on the local server every on-screen window with its raw
properties; both with and without a window manager, without any display, and after the X
server went away under the running daemon."""

import json

import pytest

from conftest import env_for
from test_tailnet import OTHER, FakeTailscale, listening_line, tailnet
from xdesk import XServer

JSON = {"Content-Type": "application/json"}
NOT_ALLOWED = ("Plovrane on the Mac isn't allowed to record the screen yet. On the Mac: "
               "Plovrane menu \u2192 Finish Setup \u2192 Screen Recording.")


@pytest.fixture
def fake(tmp_path):
    return FakeTailscale(tmp_path)


@pytest.fixture(params=[False, True], ids=["bare", "openbox"])
def desk(request):
    try:
        server = XServer(wm=request.param)
    except FileNotFoundError as e:
        pytest.skip(str(e))
    yield server
    server.stop()


def new_request(netns, reason="look"):
    r = netns.http("POST", "/v1/requests", json.dumps({"reason": reason, "silent": True}), JSON)
    assert r.status == 200, r
    return r.json()["id"]


def test_windows_for_the_phone_and_for_the_owner(start_daemon, netns, home, fake, desk):
    app = desk.client()
    other = desk.client()
    editor = app.create(title="main.py \u2013 Editor", **{"class": ["code", "Code"]}, pid=4321,
                        x=0, y=0, w=800, h=600)
    untitled = app.create(**{"class": ["term", "Term"]}, x=100, y=100, w=640, h=480)
    small = app.create(title="Small", w=399, h=600)
    popup = other.create(title="menu", override=True, x=20, y=20, w=150, h=200)
    broken = app.create(title_bytes="6f6bff", w=500, h=400)
    edge = app.create(title="Edge", x=700, y=300, w=400, h=300)
    d = start_daemon(tailscale=fake.script, env=env_for(home, DISPLAY=desk.display))
    d.wait_line(listening_line("127.0.0.2"))
    pending = new_request(netns)
    resolved = new_request(netns, "done")
    assert tailnet(netns, "POST", f"/v1/requests/{resolved}/resolve").status == 200

    for rid in (pending, resolved):
        r = tailnet(netns, "GET", f"/v1/requests/{rid}/windows")
        assert r.status == 200, r
        assert r.headers["content-type"].startswith("application/json")
        got = r.json()
        # Titled first, front to back; then the untitled one; too small and popups never.
        assert got == [{"id": edge, "app": "", "title": "Edge"},
                       {"id": broken, "app": "", "title": "ok\ufffd"},
                       {"id": editor, "app": "Code", "title": "main.py \u2013 Editor"},
                       {"id": untitled, "app": "Term", "title": ""}]
        assert r.body.startswith(b'[{"id":')  # compact, keys in their order

    r = tailnet(netns, "GET", "/v1/requests/r_nothing/windows")
    assert (r.status, r.text) == (404, "no such request")
    assert tailnet(netns, "GET", f"/v1/requests/{pending}/windows", source=OTHER).status == 403

    r = netns.http("GET", "/v1/debug/windows")
    assert r.status == 200, r
    by_id = {w["id"]: w for w in r.json()}
    assert list(by_id[editor]) == ["app", "frame", "id", "layer", "pid", "title"]
    assert by_id[editor]["pid"] == 4321 and by_id[editor]["layer"] == 0
    assert by_id[editor]["frame"][2:] == [800.0, 600.0]
    assert by_id[small]["title"] == "Small" and by_id[small]["frame"][2] == 399.0
    assert by_id[popup]["layer"] == 101 and by_id[popup]["pid"] == other.pid
    assert by_id[untitled]["pid"] == app.pid  # from the X server: the window names none
    # The debug route is the local server's only.
    assert tailnet(netns, "GET", "/v1/debug/windows").status == 404


def test_without_a_display_the_lists_say_so(start_daemon, netns, home, fake):
    d = start_daemon(tailscale=fake.script, env=env_for(home))
    d.wait_line(listening_line("127.0.0.2"))
    rid = new_request(netns)
    r = tailnet(netns, "GET", f"/v1/requests/{rid}/windows")
    assert (r.status, r.text) == (500, NOT_ALLOWED)
    r = netns.http("GET", "/v1/debug/windows")
    assert (r.status, r.text) == (500, NOT_ALLOWED)
    assert tailnet(netns, "GET", "/v1/requests/r_nothing/windows").status == 404


def test_an_x_server_that_goes_away_under_the_daemon(start_daemon, netns, home, fake):
    try:
        server = XServer()
    except FileNotFoundError as e:
        pytest.skip(str(e))
    try:
        c = server.client()
        w = c.create(title="Here", w=640, h=480)
        d = start_daemon(tailscale=fake.script, env=env_for(home, DISPLAY=server.display))
        d.wait_line(listening_line("127.0.0.2"))
        rid = new_request(netns)
        r = tailnet(netns, "GET", f"/v1/requests/{rid}/windows")
        assert r.json() == [{"id": w, "app": "", "title": "Here"}]
    finally:
        server.stop()
    # The watcher polls on; the routes answer the texts of a missing display; the rest serves.
    for _ in range(2):
        r = tailnet(netns, "GET", f"/v1/requests/{rid}/windows")
        assert (r.status, r.text) == (500, NOT_ALLOWED)
        r = netns.http("GET", "/v1/debug/windows")
        assert (r.status, r.text) == (500, NOT_ALLOWED)
    assert netns.http("GET", "/v1/requests").status == 200
    assert d.p.poll() is None
