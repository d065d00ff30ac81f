"""The daemon as the live-session benchmarks run it: in a private network namespace with the
tests' fake Tailscale (mounted over /opt in a private mount namespace), on a given X display.
Needs root. PLOVRANE_BIN picks the build (default: build/src/plovrane)."""

import contextlib
import os
import pathlib
import shlex
import shutil
import subprocess
import sys
import tempfile
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[1]
os.environ.setdefault("PLOVRANE_BIN", str(ROOT / "build" / "src" / "plovrane"))
sys.path.insert(0, str(ROOT / "tests" / "integration"))

from conftest import BIN, Netns, Process, env_for  # noqa: E402
from live_phone import NODE  # noqa: E402
from rtc_peer import add_tailnet_interface  # noqa: E402
from test_tailnet import FakeTailscale  # noqa: E402


def daemon_pid(netns_name):
    """The daemon's own pid (not its sh and unshare parents) in that network namespace."""
    out = subprocess.run(["ip", "netns", "pids", netns_name], capture_output=True, text=True)
    for pid in out.stdout.split():
        try:
            if pathlib.Path(f"/proc/{pid}/exe").resolve() == pathlib.Path(BIN).resolve():
                return int(pid)
        except OSError:
            pass
    return None


@contextlib.contextmanager
def live_daemon(server):
    """Yields (netns, daemon, pid) once the daemon on `server`'s display serves the tailnet;
    kills it and removes its namespace afterwards."""
    name = f"plovrane-bench-{uuid.uuid4().hex[:8]}"
    subprocess.run(["ip", "netns", "add", name], check=True)
    tmp = pathlib.Path(tempfile.mkdtemp())
    daemon = None
    try:
        netns = Netns(name)
        subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)
        for addr in ("127.0.0.2/8", "127.0.0.3/8"):
            subprocess.run(["ip", "-n", name, "addr", "add", addr, "dev", "lo"], check=True)
        add_tailnet_interface(netns)
        fake = FakeTailscale(tmp, ip=NODE)
        (tmp / "fake-tailscale").write_text(fake.script)
        (tmp / "fake-tailscale").chmod(0o755)
        home = tmp / "home"
        home.mkdir()
        fake_cli = shlex.quote(str(tmp / "fake-tailscale"))
        script = "\n".join(["set -e", "mount -t tmpfs tmpfs /opt", "mkdir -p /opt/homebrew/bin",
                            f"cp {fake_cli} /opt/homebrew/bin/tailscale", 'exec "$@"'])
        daemon = Process(netns.popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
             str(BIN), "daemon"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=env_for(home, DISPLAY=server.display)))
        daemon.wait_line(f"tailnet API listening on {NODE}:8640")
        yield netns, daemon, daemon_pid(name)
    finally:
        if daemon is not None and daemon.p.poll() is None:
            daemon.p.kill()
            daemon.p.wait()
        subprocess.run(["ip", "netns", "del", name], check=False)
        shutil.rmtree(tmp, ignore_errors=True)
