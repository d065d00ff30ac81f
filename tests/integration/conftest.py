"""Fixtures that run the real binary in private namespaces.

Every test gets a fresh HOME and its own network namespace (only loopback, up), so the fixed
ports 8641 and 8640 never collide and tests may run in parallel. Processes run inside it with
`ip netns exec`; the test itself talks to them through sockets created by a thread that has
entered the namespace (a socket stays in the namespace it was made in).
"""

import ctypes
import http.client
import os
import pathlib
import queue
import shlex
import signal
import socket
import subprocess
import threading
import time
import uuid

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BIN = pathlib.Path(os.environ.get("PLOVRANE_BIN", ROOT / "build-test" / "src" / "plovrane"))
CLONE_NEWNET = 0x40000000

_libc = ctypes.CDLL(None, use_errno=True)


def _in_netns(ns_path, fn):
    """Runs fn on a thread that has entered the network namespace; returns its result."""
    out = queue.Queue()

    def body():
        try:
            fd = os.open(ns_path, os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns failed")
            finally:
                os.close(fd)
            out.put((True, fn()))
        except BaseException as e:  # handed to the caller
            out.put((False, e))

    t = threading.Thread(target=body, daemon=True)
    t.start()
    ok, value = out.get()
    if not ok:
        raise value
    return value


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case names
        self.body = body

    @property
    def text(self):
        return self.body.decode("utf-8")

    def json(self):
        import json
        return json.loads(self.body)

    def __repr__(self):
        return f"Answer({self.status}, {self.body[:200]!r})"


class Netns:
    def __init__(self, name):
        self.name = name
        self.path = f"/run/netns/{name}"

    def socket(self, family=socket.AF_INET, kind=socket.SOCK_STREAM):
        return _in_netns(self.path, lambda: socket.socket(family, kind))

    def connect(self, host="127.0.0.1", port=8641, timeout=10, source=None):
        """source: the local address to call from (the tailnet's callers are told apart by
        theirs)."""
        s = self.socket()
        s.settimeout(timeout)
        if source is not None:
            s.bind((source, 0))
        s.connect((host, port))
        return s

    def http(self, method, path, body=None, headers=None, host="127.0.0.1", port=8641,
             timeout=30, source=None):
        """One HTTP/1.1 call from inside the namespace."""
        conn = http.client.HTTPConnection(host, port, timeout=timeout)
        conn.sock = self.connect(host, port, timeout, source)
        try:
            if isinstance(body, str):
                body = body.encode()
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            data = r.read()
            return Answer(r.status, {k.lower(): v for k, v in r.getheaders()}, data)
        finally:
            conn.close()

    def cmd(self, args):
        return ["ip", "netns", "exec", self.name, *map(str, args)]

    def run(self, args, **kw):
        kw.setdefault("capture_output", True)
        kw.setdefault("timeout", 120)
        return subprocess.run(self.cmd(args), **kw)

    def popen(self, args, **kw):
        return subprocess.Popen(self.cmd(args), **kw)

    def wait_port(self, port, host="127.0.0.1", timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                self.connect(host, port, timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise TimeoutError(f"nothing listens on {host}:{port}")


@pytest.fixture
def netns():
    name = f"plovrane-{uuid.uuid4().hex[:10]}"
    subprocess.run(["ip", "netns", "add", name], check=True)
    try:
        subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)
        # Extra loopback addresses stand for the tailnet node and its callers.
        for addr in ("127.0.0.2/8", "127.0.0.3/8", "127.0.0.4/8"):
            subprocess.run(["ip", "-n", name, "addr", "add", addr, "dev", "lo"],
                           check=False, capture_output=True)
        yield Netns(name)
    finally:
        subprocess.run(["ip", "netns", "del", name], check=False)


@pytest.fixture
def home(tmp_path):
    h = tmp_path / "home"
    h.mkdir()
    return h


def env_for(home, **extra):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "PLOVRANE_AGENT")}
    env["HOME"] = str(home)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    env.update(extra)
    return env


class Process:
    """A running plovrane process whose standard output is collected line by line."""

    def __init__(self, popen):
        self.p = popen
        self.lines = []
        self.err_lines = []
        self._cv = threading.Condition()
        threading.Thread(target=self._pump, args=(popen.stdout, self.lines), daemon=True).start()
        threading.Thread(target=self._pump, args=(popen.stderr, self.err_lines),
                         daemon=True).start()

    def _pump(self, stream, into):
        for raw in iter(stream.readline, b""):
            with self._cv:
                into.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cv.notify_all()

    def wait_line(self, pred, timeout=15, stream="out"):
        into = self.lines if stream == "out" else self.err_lines
        if isinstance(pred, str):
            text = pred
            pred = lambda line: text in line  # noqa: E731
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for line in into:
                    if pred(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no such line; got {into!r}")
                self._cv.wait(left)

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGKILL)
        self.p.wait(timeout=10)


FAKE_TAILSCALE_DOWN = None  # no CLI at any of its paths: "not installed"


@pytest.fixture
def start_daemon(netns, home):
    """Starts `plovrane daemon` inside the namespace; /opt, /usr/local/bin and the app path
    are hidden behind empty folders in a private mount namespace so no real Tailscale CLI is
    seen. `tailscale` may be the text of a fake CLI script to place at
    /opt/homebrew/bin/tailscale. `mounts` lists (source, target) files or folders bound over
    their targets for this process alone (the machine's own files stay as they are). `setup`
lists further shell lines run in that mount namespace just before the binary starts; the
namespace's files stay reachable from outside under /proc/{pid}/root while it runs."""
    procs = []

    def start(tailscale=None, args=("daemon",), env=None, wait=True, cwd=None, mounts=(),
              setup=()):
        script = ["set -e",
                  "mount -t tmpfs tmpfs /opt",
                  "mount -t tmpfs tmpfs /usr/local/bin"]
        script += [f"mount --bind {shlex.quote(str(source))} {shlex.quote(str(target))}"
                   for source, target in mounts]
        script += list(setup)
        if tailscale is not None:
            fake = home.parent / "fake-tailscale"
            fake.write_text(tailscale)
            fake.chmod(0o755)
            script += ["mkdir -p /opt/homebrew/bin",
                       f"cp {fake} /opt/homebrew/bin/tailscale"]
        script.append('exec "$@"')
        cmd = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
               "\n".join(script), "sh", str(BIN), *args]
        p = netns.popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, env=env or env_for(home), cwd=cwd)
        proc = Process(p)
        procs.append(proc)
        if wait:
            try:
                netns.wait_port(8641)
            except TimeoutError as e:
                state = "still runs" if p.poll() is None else f"ended with {p.returncode}"
                raise TimeoutError(f"{e}: the daemon {state}; its output {proc.lines!r}, "
                                   f"its errors {proc.err_lines!r}") from None
        return proc

    yield start
    for proc in procs:
        proc.stop()


@pytest.fixture
def plovrane(netns, home):
    """Runs the binary to its end inside the namespace: plovrane(*args, input=b"...")."""

    def run(*args, input=None, env=None, timeout=120, cwd=None):
        return netns.run([BIN, *args], input=input, env=env or env_for(home),
                         timeout=timeout, cwd=cwd)

    return run
