"""The live session end to end: the real daemon on a real X desktop (Xvfb with openbox) and
aiortc as the phone, calling the session and target routes from the owner's address. The test
windows fill themselves with one colour each, so the decoded picture tells which one is shown."""

import json
import os
import pathlib
import signal
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from Xlib import display as xdisplay
from Xlib.ext import res as xres

from conftest import env_for
from rtc_peer import add_tailnet_interface
from test_tailnet import JSON, PHONE, FakeTailscale
from xdesk import XServer

pytest.importorskip("aiortc")

from live_phone import NODE, Phone, answered_profile_level_id  # noqa: E402

RED, BLUE, GREEN = 0xFF0000, 0x0000FF, 0x00FF00
RED_RGB, BLUE_RGB, GREEN_RGB = (255, 0, 0), (0, 0, 255), (0, 255, 0)
LOCKED = ("The shed's screen is locked. Unlock it (Screen Sharing or in person); Plovrane can't "
          "type into the lock screen.")
OFFER_HEADERS = {"Content-Type": "application/json"}


def tailnet(netns, method, path, body=None, headers=None, source=PHONE):
    return netns.http(method, path, body, headers, host=NODE, port=8640, source=source)


def new_request(netns, **fields):
    fields.setdefault("reason", "sign in")
    r = netns.http("POST", "/v1/requests", json.dumps({**fields, "silent": True}), JSON)
    assert r.status == 200, r
    return r.json()["id"]


def target(netns, rid, choice):
    return tailnet(netns, "POST", f"/v1/requests/{rid}/target", json.dumps(choice), JSON)


def session_active(netns):
    return netns.http("GET", "/v1/status").json()["session_active"]


@pytest.fixture
def desk():
    try:
        server = XServer(wm=True)
    except FileNotFoundError as e:
        pytest.skip(str(e))
    yield server
    server.stop()


@pytest.fixture
def live(netns, home, tmp_path, start_daemon, desk):
    """A daemon on the desk whose tailnet node is NODE, and a way to make phones."""
    add_tailnet_interface(netns)
    fake = FakeTailscale(tmp_path, ip=NODE)
    daemon = start_daemon(tailscale=fake.script, env=env_for(home, DISPLAY=desk.display))
    daemon.wait_line(f"tailnet API listening on {NODE}:8640")
    phones = []

    def phone():
        p = Phone(netns)
        phones.append(p)
        return p

    yield daemon, phone
    for p in phones:
        p.stop()
    # What the daemon said, for a failing test's report.
    print("\n".join(daemon.lines + daemon.err_lines[-120:]))


def test_the_phone_sees_and_steers_the_hinted_window(netns, desk, live):
    daemon, make_phone = live
    app = desk.client()
    other = desk.client()
    signin = app.create(title="Sign in", **{"class": ["web", "Web"]}, x=60, y=60, w=640, h=480,
                        color=RED)
    blue = other.create(title="Other", **{"class": ["term", "Term"]}, x=500, y=250, w=600,
                        h=400, color=BLUE)
    rid = new_request(netns, title="Sign in")
    phone = make_phone()

    r = phone.connect(rid)
    assert r.status == 200, r
    assert list(r.json()) == ["type", "sdp"] and r.json()["type"] == "answer"
    # The answer names one host candidate, on the node's address.
    candidates = [line for line in r.json()["sdp"].splitlines() if "a=candidate" in line]
    assert len(candidates) == 1 and NODE in candidates[0] and "host" in candidates[0]
    daemon.wait_line("[session] app: PlovranePhone/2.1")
    daemon.wait_line(f'[session] {rid} \u2192 "Sign in" (Web) 640x480 pt')
    daemon.wait_line("[session] phone connected")
    daemon.wait_line("[session] channel open: input")
    daemon.wait_line("[session] channel open: tick")
    assert session_active(netns) is True

    # A still window sends no frames; the tick says the link is alive.
    phone.wait(lambda p: len(p.ticks) > 5, what="no ticks while the window is still")
    daemon.wait_line("[send]")
    # aiortc shows a picture only once the next one begins: the windows keep redrawing.
    app.call("animate", id=signin, fps=30)
    other.call("animate", id=blue, fps=30)
    phone.wait_colour(RED_RGB, since=0)
    assert phone.sizes()[-1] == (640, 480)

    # Another window, then the screen, then back; the picture follows each switch.
    assert target(netns, rid, {"window": blue}).status == 204
    daemon.wait_line('[session] showing "Other" (Term)')
    phone.wait_colour(BLUE_RGB)
    assert target(netns, rid, {"window": blue, "screen": True}).status == 204
    daemon.wait_line('[session] showing "" (Screen)')
    phone.wait(lambda p: (1280, 800) in p.sizes(time.monotonic() - 1), what="no screen picture")
    assert target(netns, rid, {"window": signin}).status == 204
    phone.wait_colour(RED_RGB)

    # A redraw arrives as a new picture.
    app.call("paint", id=signin, color=GREEN)
    phone.wait_colour(GREEN_RGB)

    # The switch's refusals.
    gone = other.create(title="Gone soon", w=500, h=400)
    other.call("destroy", id=gone)
    r = target(netns, rid, {"window": gone})
    assert (r.status, r.text) == (422, "that window is gone")
    r = target(netns, rid, {})
    assert (r.status, r.text) == (422, "choose a window or the screen")
    someone_else = new_request(netns, reason="other")
    r = target(netns, someone_else, {"screen": True})
    assert (r.status, r.text) == (422, "no live session for this request")
    r = target(netns, "r_nothing", {"screen": True})
    assert (r.status, r.text) == (422, "no live session for this request")

    # A move is followed: a new capture of the same window at its new place.
    shown = sum('[session] showing "Sign in"' in line for line in daemon.lines)
    app.call("move", id=signin, x=200, y=120, w=640, h=480)
    daemon.wait_line(lambda _: sum('[session] showing "Sign in"' in line
                                   for line in daemon.lines) > shown, timeout=6)

    # A popup reaching out of the window widens the picture; it returns after the hold.
    menu = other.create(title="menu", override=True, x=700, y=200, w=260, h=300, color=BLUE)
    other.call("animate", id=menu, fps=30)
    daemon.wait_line("[session] popup over target: [(", timeout=5)
    phone.wait(lambda p: any(w > 640 for w, _ in p.sizes(time.monotonic() - 0.5)), timeout=8,
               what="the capture did not widen")
    other.call("destroy", id=menu)
    phone.wait(lambda p: p.sizes(time.monotonic() - 0.3)[-1:] == [(640, 480)], timeout=8,
               what="the capture did not return to the window")

    # Resolving ends the session; the registry is empty afterwards.
    r = tailnet(netns, "POST", f"/v1/requests/{rid}/resolve")
    assert r.status == 200
    daemon.wait_line("[session] ended")
    r = target(netns, rid, {"screen": True})
    assert (r.status, r.text) == (422, "no live session for this request")
    assert session_active(netns) is False


def test_a_second_session_replaces_the_first(netns, desk, live):
    daemon, make_phone = live
    x = desk.client()
    x.call("animate", id=x.create(title="Sign in", w=640, h=480, color=RED), fps=30)
    first_request = new_request(netns, title="Sign in")
    second_request = new_request(netns, title="Sign in")
    first, second = make_phone(), make_phone()
    assert first.connect(first_request).status == 200
    first.wait_colour(RED_RGB, since=0)
    assert second.connect(second_request).status == 200
    daemon.wait_line("[session] ended")
    second.wait_colour(RED_RGB, since=0)
    # The first request's close leaves the second session alone.
    assert tailnet(netns, "POST", f"/v1/requests/{first_request}/decline").status == 200
    assert target(netns, second_request, {"screen": True}).status == 204
    assert sum(line == "[session] ended" for line in daemon.lines) == 1
    assert session_active(netns) is True


def x_clients_of(dpy, pid):
    """The X server's clients opened by that process, those it holds in their setup too."""
    ids = dpy.res_query_client_ids([{"client": 0, "mask": xres.LocalClientPIDMask}]).ids
    return {i.spec.client for i in ids if list(i.value) == [pid]}


def test_an_offer_whose_request_closes_as_it_starts_leaves_the_running_session_alone(
        netns, desk, live):
    """A second request's offer comes in while the first one's phone watches, and that second
    request is resolved while the daemon's look at the desktop for the offer is held by a server
    grab (any X client may take one). The offer is refused as its start ends; the first phone
    keeps its session."""
    daemon, make_phone = live
    x = desk.client()
    w = x.create(title="Sign in", w=640, h=480, color=RED)
    x.call("animate", id=w, fps=30)
    waiting = new_request(netns, title="Sign in")
    closing = new_request(netns, title="Sign in")
    first, second = make_phone(), make_phone()
    assert first.connect(waiting).status == 200
    first.wait_colour(RED_RGB, since=0)

    def apps_named():
        return sum(line.startswith("[session] app: ") for line in daemon.lines)

    named = apps_named()
    # Nothing else of the test's may talk to the X server while it is held: it would wait too.
    holder = xdisplay.Display(desk.display)
    before = x_clients_of(holder, daemon.p.pid)
    offering = ThreadPoolExecutor(1)
    holder.grab_server()
    holder.sync()
    try:
        offered = offering.submit(second.connect, closing)
        # The offer is past the check that its request is pending once the daemon has named
        # the phone's app and opened a connection that the server holds in its setup: the look
        # at whether the screen is locked, which the start follows.
        daemon.wait_line(lambda _: apps_named() > named)
        deadline = time.monotonic() + 15
        while not x_clients_of(holder, daemon.p.pid) - before:
            assert time.monotonic() < deadline, "the offer never looked at the desktop"
            time.sleep(0.02)
        assert tailnet(netns, "POST", f"/v1/requests/{closing}/resolve").status == 200
    finally:
        holder.ungrab_server()
        holder.close()
        offering.shutdown()
    r = offered.result()

    # Its start got as far as the slot, found its request closed and took nothing.
    assert (r.status, r.text) == (422, "session vanished")
    assert any(line.startswith(f'[session] {closing} \u2192 "Sign in"') for line in daemon.lines)
    assert session_active(netns) is True
    assert tailnet(netns, "GET", f"/v1/requests/{waiting}").json()["status"] == "pending"
    x.call("paint", id=w, color=BLUE)
    first.wait_colour(BLUE_RGB)
    # Only the start that took nothing ended; the first session runs on.
    assert sum(line == "[session] ended" for line in daemon.lines) == 1
    assert target(netns, waiting, {"screen": True}).status == 204


def streamed_window(netns, desk, make_phone, width, height):
    """A red window of that size redrawn at 30 fps, streamed to a new phone that has seen it:
    (the request, the phone)."""
    x = desk.client()
    x.call("animate", id=x.create(title="Sign in", w=width, h=height, color=RED), fps=30)
    rid = new_request(netns, title="Sign in")
    phone = make_phone()
    assert phone.connect(rid).status == 200
    phone.wait_colour(RED_RGB, since=0)
    return rid, phone


def test_the_answer_names_the_profile_and_level_the_stream_keeps_to(netns, desk, live):
    """aiortc offers Constrained Baseline at level 3.1 only; a 1280x720 window at 60 pictures a
    second needs level 3.2. The answer and the stream's sequence set say the same."""
    _, make_phone = live
    _, phone = streamed_window(netns, desk, make_phone, 1280, 720)
    assert phone.sizes()[-1] == (1280, 720)
    assert answered_profile_level_id(phone.answer_sdp) == "42e020"
    assert phone.sps[0] == "42e020", phone.sps


def test_a_vanished_phone_ends_the_session_but_not_its_entry(netns, desk, live):
    daemon, make_phone = live
    rid, phone = streamed_window(netns, desk, make_phone, 640, 480)
    # The phone drops off the network without a word.
    phone.vanish()
    daemon.wait_line("[session] phone unreachable, waiting up to 15s", timeout=20)
    unreachable = time.monotonic()
    daemon.wait_line("[session] phone gone", timeout=20)
    assert time.monotonic() - unreachable > 13
    daemon.wait_line("[session] ended")
    # Its entry stays until the request is closed.
    assert session_active(netns) is True
    r = target(netns, rid, {"screen": True})
    assert (r.status, r.text) == (422, "session ended")
    assert netns.http("POST", f"/v1/requests/{rid}/cancel").status == 200
    assert session_active(netns) is False


OFFER = ("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n")


@pytest.mark.parametrize("body, text", [
    pytest.param({"type": "answer", "sdp": OFFER}, "Expected SDP type 'offer', got 'answer'",
                 id="an-answer"),
    pytest.param({"type": "offer", "sdp": "hello"}, "Failed to parse SDP", id="not-sdp"),
    pytest.param({"type": "offer"}, "Failed to deserialize the JSON body into the target type: "
                 "missing field `sdp`", id="no-sdp"),
])
def test_session_route_refuses_bad_offers(netns, live, body, text):
    rid = new_request(netns)
    r = tailnet(netns, "POST", f"/v1/requests/{rid}/session", json.dumps(body), OFFER_HEADERS)
    assert r.status == 422 and r.text.startswith(text), r


def test_session_route_failure_rows(netns, live, desk, tmp_path):
    daemon, _ = live
    offer = json.dumps({"type": "offer", "sdp": OFFER})

    def session(rid):
        return tailnet(netns, "POST", f"/v1/requests/{rid}/session", offer, OFFER_HEADERS)

    r = session("r_nothing")
    assert (r.status, r.text) == (404, "no such request")
    declined = new_request(netns)
    tailnet(netns, "POST", f"/v1/requests/{declined}/decline")
    r = session(declined)
    assert (r.status, r.text) == (409, "request is Declined")
    # With no window at all, the start's own failure.
    rid = new_request(netns)
    r = session(rid)
    assert (r.status, r.text) == (422, "no capturable window on screen")
    assert session_active(netns) is False
    # The screen saver on counts as locked.
    subprocess.run(["xset", "s", "activate"], env=desk.env(), check=True)
    r = session(rid)
    assert (r.status, r.text) == (422, LOCKED)


def test_without_a_display_the_screen_counts_as_locked(netns, home, tmp_path, start_daemon):
    add_tailnet_interface(netns)
    fake = FakeTailscale(tmp_path, ip=NODE)
    start_daemon(tailscale=fake.script, env=env_for(home)).wait_line(
        f"tailnet API listening on {NODE}:8640")
    rid = new_request(netns)
    r = tailnet(netns, "POST", f"/v1/requests/{rid}/session",
                json.dumps({"type": "offer", "sdp": OFFER}), OFFER_HEADERS)
    assert (r.status, r.text) == (422, LOCKED)


def watched_window(netns, desk, make_phone):
    """A 640x480 window that records what it receives, streamed to a new phone whose input
    channel is open: (its X client, the window, the request, the phone)."""
    x = desk.client()
    w = x.create(title="Sign in", x=40, y=30, w=640, h=480, color=RED)
    x.call("animate", id=w, fps=30)
    x.call("record", id=w)
    rid = new_request(netns, title="Sign in")
    phone = make_phone()
    assert phone.connect(rid).status == 200
    phone.wait_colour(RED_RGB, since=0)
    phone.wait(lambda p: "input" in p.opened, what="input never opened")
    return x, w, rid, phone


def test_input_lands_in_the_window_and_copied_text_reaches_the_phone(netns, desk, live):
    daemon, make_phone = live
    x, w, rid, phone = watched_window(netns, desk, make_phone)

    # A press at the centre of what the phone sees lands at the centre of the window.
    for phase in ("down", "up"):
        phone.send(json.dumps({"t": "pointer", "phase": phase, "x": 0.5, "y": 0.5}))
    phone.send(json.dumps({"t": "text", "s": "hi"}))
    phone.send(json.dumps({"t": "key", "k": "enter"}))
    daemon.wait_line("[input] Left Down")
    daemon.wait_line("[input] typed 2 chars")
    daemon.wait_line("[input] key Enter")
    got = []
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and len([e for e in got if e[0] == "key"]) < 3:
        got += x.events(w)
        time.sleep(0.1)
    presses = [e for e in got if e[0] == "press"]
    assert presses and abs(presses[0][2] - 320) <= 2 and abs(presses[0][3] - 240) <= 2, got
    assert [e[1] for e in got if e[0] == "key"] == [ord("h"), ord("i"), 0xFF0D], got

    # A double tap that arrives in one burst gives two presses every time: openbox's
    # click-to-focus grab lost the second of two presses posted hard on each other.
    x.events(w)
    tap = [json.dumps({"t": "pointer", "phase": phase, "x": 0.5, "y": 0.5})
           for phase in ("down", "up", "down", "up")]
    for _ in range(8):
        phone.send_burst(tap)
        time.sleep(0.3)
    presses = []
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and len(presses) < 16:
        presses += [e for e in x.events(w) if e[0] == "press"]
        time.sleep(0.1)
    assert len(presses) == 16, presses

    # A menu reaching off the display's right edge: no display shows the window with it, so
    # the picture stays the window alone, unstretched, and a press still lands where it is
    # seen.
    menu = x.create(title="menu", override=True, x=600, y=200, w=800, h=100, color=GREEN)
    x.call("animate", id=menu, fps=30)
    daemon.wait_line("[session] popup over target: [(", timeout=5)
    since = time.monotonic()
    for phase in ("down", "up"):
        phone.send(json.dumps({"t": "pointer", "phase": phase, "x": 0.25, "y": 0.5}))
    deadline = time.monotonic() + 10
    presses = []
    while time.monotonic() < deadline and not presses:
        presses = [e for e in x.events(w) if e[0] == "press"]
        time.sleep(0.1)
    assert presses and abs(presses[0][2] - 160) <= 2 and abs(presses[0][3] - 240) <= 2, presses
    phone.wait(lambda p: p.sizes(since + 0.5), what="no picture beside the menu")
    assert set(phone.sizes(since)) == {(640, 480)}, phone.sizes(since)
    x.call("destroy", id=menu)

    # A message that does not read is logged and dropped.
    phone.send('{"t":"wave"}')
    daemon.wait_line("[session] bad input message: ")

    # Copied text is announced, then taken through the route.
    copy = subprocess.Popen(["xclip", "-selection", "clipboard", "-i"], env=desk.env(),
                            stdin=subprocess.PIPE)
    copy.communicate("h\u00e9llo".encode())
    phone.wait(lambda p: '{"t":"clipboard","len":5}' in p.messages, what="no clipboard message")
    daemon.wait_line("[clipboard] copied text on the shed (5 chars), told the phone")
    r = tailnet(netns, "GET", f"/v1/requests/{rid}/clipboard")
    assert (r.status, r.json()) == (200, {"text": "h\u00e9llo"}), r
    assert r.headers["cache-control"] == "no-store"
    daemon.wait_line(f"[clipboard] {rid}: phone took 5 chars")
    r = tailnet(netns, "GET", "/v1/requests/r_nothing/clipboard")
    assert (r.status, r.text) == (404, "no such request")

    # Input does not outlive its phone: a text that takes 12 s to type, resolved at once, stops
    # with the session, and the log says how much of it was dropped.
    x.events(w)
    phone.send(json.dumps({"t": "text", "s": "x" * 3000}))
    daemon.wait_line("[input] typed 3000 chars")
    tailnet(netns, "POST", f"/v1/requests/{rid}/resolve")
    line = daemon.wait_line("[input] session ended: dropped ")
    dropped = int(line.split(" and ")[1].split()[0])
    assert 0 < dropped <= 3000, line
    typed = 0
    deadline = time.monotonic() + 10  # the recording client may lag on a busy machine
    while time.monotonic() < deadline and typed < 3000 - dropped:
        typed += sum(e[0] == "key" and e[1] == ord("x") for e in x.events(w))
        time.sleep(0.1)
    typed += sum(e[0] == "key" and e[1] == ord("x") for e in x.events(w))
    assert typed == 3000 - dropped, line
    r = tailnet(netns, "GET", f"/v1/requests/{rid}/clipboard")
    assert (r.status, r.text) == (404, "request is not pending")


def clipboard_text(desk):
    r = subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=desk.env(),
                       capture_output=True, timeout=10)
    return r.stdout.decode("utf-8", "replace") if r.returncode == 0 else None


def copy_to_clipboard(desk, text):
    """Copies as a user's program would, and waits until the X server has it: xclip's first
    process ends once it has forked the one that keeps the text, whose claim on the selection
    may reach the server later."""
    copy = subprocess.Popen(["xclip", "-selection", "clipboard", "-i"], env=desk.env(),
                            stdin=subprocess.PIPE)
    copy.communicate(text.encode())
    deadline = time.monotonic() + 10
    while clipboard_text(desk) != text:
        assert time.monotonic() < deadline, "xclip never took the clipboard"
        time.sleep(0.02)


def test_clipboard_route_failure_rows(netns, desk, live):
    rid = new_request(netns)
    r = tailnet(netns, "GET", f"/v1/requests/{rid}/clipboard")
    assert (r.status, r.text) == (404, "nothing copied")
    copy_to_clipboard(desk, "x" * 5000)
    r = tailnet(netns, "GET", f"/v1/requests/{rid}/clipboard")
    assert (r.status, r.text) == (413, "the copied text is longer than 4 KB")
    # xclip hands a text this large out incrementally (INCR).
    copy_to_clipboard(desk, "x" * (1 << 20))
    r = tailnet(netns, "GET", f"/v1/requests/{rid}/clipboard")
    assert (r.status, r.text) == (413, "the copied text is longer than 4 KB")


def helpers_in(netns_of):
    """The clipboard writers (xclip -in, as the daemon starts them) in that network namespace."""
    found = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            cmdline = pathlib.Path(f"/proc/{d}/cmdline").read_bytes().split(b"\0")
            ns = os.readlink(f"/proc/{d}/ns/net")
        except OSError:
            continue
        if cmdline[:4] == [b"/usr/bin/xclip", b"-selection", b"clipboard", b"-in"] and \
                ns == netns_of:
            found.append(int(d))
    return found


def parent_of(pid):
    try:
        for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("PPid:"):
                return int(line.split()[1])
    except OSError:
        pass
    return None


def sockets_of(pid):
    """The inodes of the sockets the process holds."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(int(target[8:-1]))
    return inodes


def internet_sockets(pid):
    """The inodes of every TCP and UDP socket in the process's network namespace."""
    inodes = set()
    for table in ("tcp", "tcp6", "udp", "udp6"):
        for line in pathlib.Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]:
            inodes.add(int(line.split()[9]))
    return inodes


def test_a_clipboard_helper_left_behind_holds_none_of_the_daemons_sockets(
        netns, home, tmp_path, desk, live, start_daemon):
    daemon, make_phone = live
    x, w, rid, phone = watched_window(netns, desk, make_phone)
    copy_to_clipboard(desk, "before")

    # The paste's writer owns the clipboard until the restore's writer takes it back; that one
    # stays as the clipboard's owner.
    phone.send(json.dumps({"t": "paste", "s": "pasted"}))
    daemon.wait_line("[input] pasted 6 chars")
    ns = os.readlink(f"/proc/{daemon.p.pid}/ns/net")

    def left_behind():
        """The restore's writer once it alone is left: xclip's first process (the daemon's
        child) has forked the one that keeps the text and ended."""
        found = helpers_in(ns)
        if len(found) != 1 or parent_of(found[0]) == daemon.p.pid:
            return None
        return found[0]

    deadline = time.monotonic() + 15
    while not (clipboard_text(desk) == "before" and left_behind()):
        assert time.monotonic() < deadline, (clipboard_text(desk), helpers_in(ns))
        time.sleep(0.1)
    helper = left_behind()
    assert helper, helpers_in(ns)
    try:
        held = sockets_of(helper)
        assert sockets_of(daemon.p.pid), "the daemon holds no socket?"
        assert not held & sockets_of(daemon.p.pid)
        assert not held & internet_sockets(helper)

        # With the first daemon gone and its helper still there, a second one gets both ports.
        daemon.stop()
        assert os.path.exists(f"/proc/{helper}")
        second = start_daemon(tailscale=FakeTailscale(tmp_path, ip=NODE).script,
                              env=env_for(home, DISPLAY=desk.display))
        second.wait_line(f"tailnet API listening on {NODE}:8640")
        assert os.path.exists(f"/proc/{helper}")
        assert clipboard_text(desk) == "before"
    finally:
        try:
            os.kill(helper, signal.SIGKILL)
        except ProcessLookupError:
            pass
