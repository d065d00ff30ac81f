"""A real X desktop for tests and benchmarks: a private Xvfb on a display number it picks
itself, optionally with openbox as its window manager, and test clients (tests/x/xclient.py)
that make windows with chosen titles, classes, process ids, sizes and kinds."""

import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import time

XCLIENT = pathlib.Path(__file__).resolve().parents[1] / "x" / "xclient.py"


class XServer:
    def __init__(self, width=1280, height=800, wm=False):
        if shutil.which("Xvfb") is None:
            raise FileNotFoundError("Xvfb is not installed")
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-nolisten", "tcp", "-screen", "0", f"{width}x{height}x24",
             "-displayfd", str(w)],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r, "rb") as f:
            number = f.readline().strip().decode()
        if not number:
            self.xvfb.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = f":{number}"
        self.wm = None
        self.clients = []
        if wm:
            if shutil.which("openbox") is None:
                self.stop()
                raise FileNotFoundError("openbox is not installed")
            # What openbox says is kept for the report of a start that failed.
            self.wm_log = tempfile.TemporaryFile()
            self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env(),
                                       stdout=self.wm_log, stderr=subprocess.STDOUT)
            try:
                self._wait_for_manager()
            except TimeoutError:
                self.stop()
                raise

    def env(self, **extra):
        env = dict(os.environ, DISPLAY=self.display)
        env.update(extra)
        return env

    def _wait_for_manager(self):
        # A loaded machine (the whole suite in parallel) can take seconds to bring openbox up.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.wm.poll() is None:
            out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env(),
                                 capture_output=True, text=True).stdout
            if "window id" in out:
                return
            time.sleep(0.05)
        self.wm_log.seek(0)
        said = self.wm_log.read().decode("utf-8", "replace").strip()
        openbox = "still runs" if self.wm.poll() is None else f"ended with {self.wm.returncode}"
        xvfb = "runs" if self.xvfb.poll() is None else f"ended with {self.xvfb.returncode}"
        raise TimeoutError(f"openbox did not start on {self.display}: it {openbox} and said "
                           f"{said!r}; Xvfb {xvfb}")

    def client(self):
        c = XClient(self)
        self.clients.append(c)
        return c

    def stop(self):
        for c in self.clients:
            c.stop()
        for p in (self.wm, self.xvfb):
            if p is not None and p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


class XClient:
    """One client process; its windows go when it ends."""

    def __init__(self, server):
        self.p = subprocess.Popen(["/usr/bin/python3", str(XCLIENT)], env=server.env(),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        self.pid = self.p.pid

    def call(self, op, **fields):
        self.p.stdin.write(json.dumps({"op": op, **fields}) + "\n")
        self.p.stdin.flush()
        answer = self.p.stdout.readline().split()
        if not answer or answer[0] != "ok":
            raise RuntimeError(f"xclient: {op} failed: {answer}")
        return int(answer[1])

    def create(self, **fields):
        return self.call("create", **fields)

    def events(self, wid):
        """What the window's recorder kept since the last call (see tests/x/xclient.py)."""
        self.p.stdin.write(json.dumps({"op": "events", "id": wid}) + "\n")
        self.p.stdin.flush()
        answer = self.p.stdout.readline().split(" ", 2)
        if answer[:2] != ["ok", "0"]:
            raise RuntimeError(f"xclient: events failed: {answer}")
        return json.loads(answer[2])

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
