"""`plovrane hook claude` against a real daemon (or a scripted one) in a private namespace: the
request it raises and withdraws, its state files, its filters, and its silence."""

import json
import os
import shutil
import socket
import subprocess
import time

import pytest

from conftest import BIN, env_for
from fakes import FakeServer

PERMISSION = {"hook_event_name": "Notification", "notification_type": "permission_prompt",
              "message": "Claude needs your permission to use Bash", "cwd": "/work/site"}

# A process that owns a top-level window with the given WM_CLASS class and its own pid as
# _NET_WM_PID, and runs the rest of its arguments as its child (the hook, whose walk up the
# process tree then meets this window), passing on its exit code.
WINDOW_PARENT = r"""
import ctypes, os, subprocess, sys
x = ctypes.CDLL("libX11.so.6")
vp, ul = ctypes.c_void_p, ctypes.c_ulong
x.XOpenDisplay.restype, x.XOpenDisplay.argtypes = vp, [ctypes.c_char_p]
x.XDefaultRootWindow.restype, x.XDefaultRootWindow.argtypes = ul, [vp]
x.XCreateSimpleWindow.restype = ul
x.XCreateSimpleWindow.argtypes = [vp, ul, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_uint, ul, ul]
x.XInternAtom.restype, x.XInternAtom.argtypes = ul, [vp, ctypes.c_char_p, ctypes.c_int]
x.XChangeProperty.argtypes = [vp, ul, ul, ul, ctypes.c_int, ctypes.c_int, vp, ctypes.c_int]
x.XMapWindow.argtypes = [vp, ul]
x.XSync.argtypes = [vp, ctypes.c_int]
class Hint(ctypes.Structure):
    _fields_ = [("res_name", ctypes.c_char_p), ("res_class", ctypes.c_char_p)]
x.XSetClassHint.argtypes = [vp, ul, ctypes.POINTER(Hint)]
d = x.XOpenDisplay(None)
assert d, "no display"
w = x.XCreateSimpleWindow(d, x.XDefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0)
hint = Hint(b"term", sys.argv[1].encode())
x.XSetClassHint(d, w, ctypes.byref(hint))
pid = (ctypes.c_long * 1)(os.getpid())
x.XChangeProperty(d, w, x.XInternAtom(d, b"_NET_WM_PID", 0), 6, 32, 0, pid, 1)
x.XMapWindow(d, w)
x.XSync(d, 0)
sys.exit(subprocess.run(sys.argv[2:]).returncode)
"""


def event(**fields):
    return json.dumps(fields).encode()


def hooks_dir(home):
    return home / ".plovrane" / "hooks"


def set_flags(home, *lines):
    (home / ".plovrane").mkdir(exist_ok=True)
    (home / ".plovrane" / "flags").write_text("".join(f"{line}\n" for line in lines))


def pending(netns):
    return netns.http("GET", "/v1/requests").json()


def status_of(netns, id):
    [found] = [r for r in netns.http("GET", "/v1/requests?all=true").json() if r["id"] == id]
    return found["status"]


@pytest.fixture
def hook(plovrane):
    """Runs the hook on one event and checks that it said nothing and ended with 0."""

    def run(input, env=None):
        r = plovrane("hook", "claude", input=input, env=env, timeout=30)
        assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
        return r

    return run


@pytest.fixture
def start_xvfb(tmp_path):
    """Starts private X servers on free displays, stopped at teardown. With `cookie` the
    server lets in only clients that show it."""
    if shutil.which("Xvfb") is None:
        pytest.skip("Xvfb is not installed")
    servers = []

    def start(cookie=None):
        args = ["Xvfb", "-nolisten", "tcp", "-screen", "0", "320x240x24"]
        if cookie is not None:
            # One Xauthority entry for any address and display.
            name = b"MIT-MAGIC-COOKIE-1"
            entry = b"".join(len(f).to_bytes(2, "big") + f for f in (b"", b"", name, cookie))
            auth = tmp_path / f"xauth{len(servers)}"
            auth.write_bytes(b"\xff\xff" + entry)
            args += ["-auth", str(auth)]
        r, w = os.pipe()
        p = subprocess.Popen([*args, "-displayfd", str(w)], pass_fds=(w,),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        servers.append(p)
        os.close(w)
        with os.fdopen(r, "rb") as f:
            number = f.readline().strip().decode()
        assert number, "Xvfb did not start"
        return f":{number}"

    yield start
    for p in servers:
        p.kill()
        p.wait()


@pytest.fixture
def xvfb(start_xvfb):
    return start_xvfb()


@pytest.fixture
def fake_daemon(netns):
    """A scripted daemon that answers every create with a request id and notes every call."""
    ids = iter(f"r_fake{i}" for i in range(100))

    def reply(method, path, headers, body):
        if path == "/v1/requests":
            return 200, "application/json", json.dumps({"id": next(ids)}).encode()
        return 200, "application/json", b"{}"

    server = FakeServer(netns, reply)
    yield server
    server.close()


@pytest.mark.parametrize("text", [
    event(**PERMISSION),
    event(**PERMISSION, session_id=""),
    event(**PERMISSION, session_id=7),
    b'{"session_id": "s1", "session_id": "s1", "hook_event_name": "Notification", '
    b'"notification_type": "permission_prompt"}',
    b"not json",
    b"",
    event(hook_event_name="Stop"),
])
def test_without_a_readable_session_id_nothing_is_sent(hook, fake_daemon, home, text):
    hook(text)
    assert fake_daemon.calls == []
    assert not hooks_dir(home).exists()


def test_a_permission_prompt_rings_and_the_next_event_withdraws_it(hook, start_daemon, netns,
                                                                    home):
    start_daemon()
    hook(event(**PERMISSION, session_id="s-1"))
    [created] = pending(netns)
    assert (created["reason"], created["app"], created["title"], created["agent"]) == (
        "Claude needs your permission to use Bash (site)", None, "site", "Claude Code \u00b7 site")
    state = hooks_dir(home) / "s-1"
    assert state.read_bytes() == created["id"].encode()

    # A second prompt replaces the request: the old one is cancelled before the new one.
    hook(event(**PERMISSION, session_id="s-1"))
    [second] = pending(netns)
    assert second["id"] != created["id"]
    assert status_of(netns, created["id"]) == "cancelled"
    assert state.read_bytes() == second["id"].encode()

    # Another session's events leave this one alone.
    hook(event(hook_event_name="Stop", session_id="s-2"))
    assert [r["id"] for r in pending(netns)] == [second["id"]]

    hook(event(hook_event_name="PostToolUse", session_id="s-1"))
    assert pending(netns) == []
    assert status_of(netns, second["id"]) == "cancelled"
    assert not state.exists()


def test_other_notifications_leave_the_open_request_alone(hook, start_daemon, netns, home):
    start_daemon()
    hook(event(**PERMISSION, session_id="s1"))
    [open_request] = pending(netns)
    for fields in ({"notification_type": "auth_success", "message": "permission granted"},
                   {"notification_type": "idle_prompt", "message": "Claude is waiting"},
                   {"notification_type": "", "message": "Claude is waiting for your input"},
                   {"notification_type": "", "message": "Task finished"}):
        hook(event(hook_event_name="Notification", session_id="s1", cwd="/w", **fields))
    assert [r["id"] for r in pending(netns)] == [open_request["id"]]
    assert (hooks_dir(home) / "s1").read_text() == open_request["id"]


def test_idle_prompts_ring_with_hook_idle(hook, start_daemon, netns, home):
    start_daemon()
    set_flags(home, "hook_idle = true")
    hook(event(hook_event_name="Notification", session_id="s1", notification_type="idle_prompt",
               message="Claude is waiting for your input", cwd="/"))
    [created] = pending(netns)
    assert (created["reason"], created["title"], created["agent"]) == (
        "Claude is waiting for your input", None, "Claude Code")


@pytest.mark.parametrize("flags,display,rings", [
    ((), None, True),  # no display: nobody is seen at the computer
    ((), ":4093", True),  # a display that cannot be reached tells nothing either
    ((), "refusing", True),  # nor one that refuses this process, which must stay silent
    ((), "xvfb", False),  # a fresh X server saw "input" moments ago
    (("hook_when_active=1",), "xvfb", True),
])
def test_presence(hook, start_daemon, start_xvfb, netns, home, tmp_path, flags, display, rings):
    start_daemon()
    set_flags(home, *flags)
    extra = {}
    if display == "xvfb":
        extra["DISPLAY"] = start_xvfb()
    elif display == "refusing":
        extra["DISPLAY"] = start_xvfb(cookie=os.urandom(16))
        extra["XAUTHORITY"] = str(tmp_path / "no-such-file")
    elif display is not None:
        extra["DISPLAY"] = display
    hook(event(**PERMISSION, session_id="s1"), env=env_for(home, **extra))
    assert len(pending(netns)) == (1 if rings else 0)


@pytest.mark.parametrize("app,flags,rings", [
    ("Terminal", (), True),
    ("T3 Code", (), False),
    ("T3 Code", ("hook_in_t3=1",), True),
])
def test_the_terminal_is_the_window_of_a_process_above_the_hook(start_daemon, netns, home, xvfb,
                                                                 app, flags, rings):
    start_daemon()
    set_flags(home, "hook_when_active=1", *flags)
    r = netns.run(["/usr/bin/python3", "-c", WINDOW_PARENT, app, BIN, "hook", "claude"],
                  input=event(**PERMISSION, session_id="s1"),
                  env=env_for(home, DISPLAY=xvfb), timeout=30)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert [r["app"] for r in pending(netns)] == ([app] if rings else [])


def test_the_state_file_keeps_letters_digits_and_dashes(hook, start_daemon, netns, home):
    start_daemon()
    hook(event(**PERMISSION, session_id="ab_c/../d"))
    [created] = pending(netns)
    assert os.listdir(hooks_dir(home)) == ["abcd"]
    assert (hooks_dir(home) / "abcd").read_text() == created["id"]
    hook(event(hook_event_name="Stop", session_id="ab_c/../d"))
    assert pending(netns) == []
    assert os.listdir(hooks_dir(home)) == []


def test_an_id_of_only_removed_characters_rings_but_is_never_withdrawn(hook, start_daemon, netns,
                                                                        home):
    start_daemon()
    hook(event(**PERMISSION, session_id="_/.."))
    [created] = pending(netns)
    assert os.listdir(hooks_dir(home)) == []
    hook(event(hook_event_name="Stop", session_id="_/.."))
    assert [r["id"] for r in pending(netns)] == [created["id"]]
    assert os.listdir(hooks_dir(home)) == []


@pytest.mark.parametrize("cwd,reason,title,agent", [
    ("/Users/me/site", "Claude needs your permission to use Bash (site)", "site",
     "Claude Code \u00b7 site"),
    ("/", "Claude needs your permission to use Bash", None, "Claude Code"),
])
def test_the_create_call(hook, fake_daemon, home, cwd, reason, title, agent):
    hook(event(**{**PERMISSION, "cwd": cwd}, session_id="s1"))
    [(method, path, headers, body)] = fake_daemon.calls
    assert (method, path, headers["content-type"]) == ("POST", "/v1/requests",
                                                       "application/json")
    sent = json.loads(body)
    assert list(sent) == ["reason", "app", "title", "agent"]
    assert sent == {"reason": reason, "app": None, "title": title, "agent": agent}
    assert (hooks_dir(home) / "s1").read_bytes() == b"r_fake0"


def test_withdrawing_sends_the_remembered_id_as_one_path_segment(hook, fake_daemon, home):
    hooks_dir(home).mkdir(parents=True)
    (hooks_dir(home) / "s1").write_text("  r_1/resolve?x \n")
    hook(event(hook_event_name="Stop", session_id="s1"))
    assert [(m, p, b) for m, p, _, b in fake_daemon.calls] == [
        ("POST", "/v1/requests/r_1%2Fresolve%3Fx/cancel", b"")]
    assert not (hooks_dir(home) / "s1").exists()

    hook(event(hook_event_name="Stop", session_id="s1"))
    assert len(fake_daemon.calls) == 1


@pytest.mark.parametrize("answer", [b'{"id": 5}', b"[]", b"not json", b'{"status": "pending"}'])
def test_an_answer_without_a_string_id_is_not_remembered(netns, hook, home, answer):
    server = FakeServer(netns, lambda *call: (200, "application/json", answer))
    try:
        hooks_dir(home).mkdir(parents=True)
        (hooks_dir(home) / "s1").write_text("r_old")
        hook(event(**PERMISSION, session_id="s1"))
        assert [p for _, p, _, _ in server.calls] == ["/v1/requests/r_old/cancel", "/v1/requests"]
        assert os.listdir(hooks_dir(home)) == []
    finally:
        server.close()


def test_without_a_daemon_nothing_is_remembered(hook, home):
    hooks_dir(home).mkdir(parents=True)
    (hooks_dir(home) / "s1").write_text("r_old")
    hook(event(**PERMISSION, session_id="s1"))
    assert os.listdir(hooks_dir(home)) == []


def test_a_daemon_that_never_answers_ends_the_hook_after_3_s(netns, hook, home):
    listener = netns.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 8641))
    listener.listen(16)  # connections complete in the backlog and are never answered
    try:
        start = time.monotonic()
        hook(event(**PERMISSION, session_id="s1"))
        took = time.monotonic() - start
    finally:
        listener.close()
    assert 3.0 <= took < 5.0
    assert not hooks_dir(home).exists()


def test_a_helper_program_that_hangs_is_abandoned_at_the_limit(hook, fake_daemon, home, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    pid_file = tmp_path / "ps.pid"
    (bin_dir / "ps").write_text(f"#!/bin/sh\necho $$ > {pid_file}\nexec sleep 60\n")
    (bin_dir / "ps").chmod(0o755)
    env = env_for(home, PATH=f"{bin_dir}:{os.environ['PATH']}")
    try:
        start = time.monotonic()
        hook(event(**PERMISSION, session_id="s1"), env=env)
        took = time.monotonic() - start
    finally:
        if pid_file.exists():
            os.kill(int(pid_file.read_text()), 9)
    assert 3.0 <= took < 5.0
    assert fake_daemon.calls == []
