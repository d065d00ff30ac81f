#!/usr/bin/python3
"""Benchmarks of the daemon's local API; prints its figures. Not part of the test run.

Needs root (a private network namespace), wrk and nginx: `scripts/install-deps --bench`.

  1. GET /v1/requests on an empty store with wrk, against the daemon and against nginx serving
     the same body from a file on another loopback port, taking turns for BENCH_ROUNDS rounds
     of BENCH_SECONDS each: the rate ratio, and each server's CPU time per request (user and
     system, from /proc; nginx's workers counted). BENCH_ONLY_GET=1 stops after this part.
  2. 10,000 concurrent waits on one pending request, then one cancel: the daemon's extra
     resident memory while they wait and the time from the cancel to the last answer.
  3. create, then wait on the already-closed request, as one round trip: median and p99.
"""

import asyncio
import http.client
import json
import os
import pathlib
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[1]
BIN = pathlib.Path(os.environ.get("PLOVRANE_BIN", ROOT / "build" / "src" / "plovrane"))
sys.path.insert(0, str(ROOT / "tests" / "integration"))

from conftest import Netns  # noqa: E402


def sh(*args, **kw):
    r = subprocess.run(args, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        sys.exit(f"{' '.join(args)} failed ({r.returncode}): {r.stderr.strip() or r.stdout.strip()}")
    return r


def rss_kb(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def cpu_seconds(pids):
    """User and system CPU time the processes have used so far."""
    total = 0
    for pid in pids:
        fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / os.sysconf("SC_CLK_TCK")


def family(pid):
    """The process and its children (nginx's master and its workers)."""
    pids = [pid]
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        pids += [int(c) for c in (task / "children").read_text().split()]
    return pids


def stolen():
    """The machine's CPU time so far and the part of it a hypervisor gave to others, in ticks."""
    fields = [int(x) for x in pathlib.Path("/proc/stat").read_text().split("\n", 1)[0].split()[1:]]
    return sum(fields[:8]), fields[7]


def wait_serving(ns, name, proc, log, port, timeout=30):
    """Returns once `proc` answers GET /v1/requests on `port` with 200: the daemon accepts
    connections before it serves (it asks Tailscale first, which can take seconds). Stops the
    bench with what it printed if it ends first or the deadline passes (a first start on a
    fresh machine can be slow)."""
    netns = Netns(ns)
    deadline = time.monotonic() + timeout
    status = None
    while True:
        try:
            status = netns.http("GET", "/v1/requests", port=port, timeout=1).status
            if status == 200:
                return
        except (OSError, http.client.HTTPException):
            pass
        if proc.poll() is not None or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    state = (f"still runs after {timeout} s" if proc.poll() is None
             else f"ended with {proc.returncode}")
    if status is not None:
        state += f", its last answer {status}"
    log.seek(0)
    said = log.read().decode("utf-8", "replace").strip()
    sys.exit(f"{name} does not serve GET /v1/requests on 127.0.0.1:{port}: it {state}; "
             f"its output (stdout and stderr):\n{said or '(nothing)'}")


def wrk(ns, url, seconds, pids):
    """Requests per second, the servers' CPU time per request in microseconds, and the share of
    the machine's time stolen by its hypervisor meanwhile (on a busy host, rounds differ)."""
    before, steal_before = cpu_seconds(pids), stolen()
    out = sh("ip", "netns", "exec", ns, "wrk", "-t4", "-c64", f"-d{seconds}s", url).stdout
    used = cpu_seconds(pids) - before
    total, steal = (a - b for a, b in zip(stolen(), steal_before))
    done = int(re.search(r"(\d+) requests in", out).group(1))
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    # An error answer is no GET served.
    if failed := re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out):
        rate *= (done - int(failed.group(1))) / max(done, 1)
        done -= int(failed.group(1))
    # A round in which nothing completed has no rate and no CPU per request.
    if done == 0:
        return None, None, steal / max(total, 1)
    return rate, used / done * 1e6, steal / max(total, 1)


async def http_call(method, path, body=None):
    r, w = await asyncio.open_connection("127.0.0.1", 8641)
    head = f"{method} {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
    data = b""
    if body is not None:
        data = json.dumps(body).encode()
        head += f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n"
    w.write(head.encode() + b"\r\n" + data)
    await w.drain()
    raw = await r.read()
    w.close()
    return raw.partition(b"\r\n\r\n")[2]


async def many_waits(pid, count):
    created = json.loads(await http_call("POST", "/v1/requests", {"reason": "bench", "silent": True}))
    rid = created["id"]
    base = rss_kb(pid)
    opened = []
    for i in range(0, count, 500):
        batch = await asyncio.gather(*(asyncio.open_connection("127.0.0.1", 8641)
                                       for _ in range(min(500, count - i))))
        for r, w in batch:
            w.write(f"GET /v1/requests/{rid}/wait?timeout_s=600 HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        opened += batch
    await asyncio.gather(*(w.drain() for _, w in opened))
    await asyncio.sleep(2)
    waiting = rss_kb(pid)

    async def answer(r):
        await r.readuntil(b"\r\n\r\n")
        return time.monotonic()

    readers = [asyncio.create_task(answer(r)) for r, _ in opened]
    t0 = time.monotonic()
    await http_call("POST", f"/v1/requests/{rid}/cancel")
    last = max(await asyncio.gather(*readers))
    for _, w in opened:
        w.close()
    return (waiting - base) / 1024, (last - t0) * 1000


async def round_trips(n):
    """Each call is one full round trip on a new connection, as clients make them."""
    create, wait = [], []
    for _ in range(n):
        t0 = time.perf_counter()
        rid = json.loads(await http_call("POST", "/v1/requests", {"reason": "rt", "silent": True}))["id"]
        create.append((time.perf_counter() - t0) * 1000)
        await http_call("POST", f"/v1/requests/{rid}/cancel")
        t1 = time.perf_counter()
        await http_call("GET", f"/v1/requests/{rid}/wait")
        wait.append((time.perf_counter() - t1) * 1000)
    q = lambda xs: (statistics.median(xs), statistics.quantiles(xs, n=100)[98])  # noqa: E731
    return q(create), q(wait)


def inside(ns):
    """Re-runs this script inside the namespace for the asyncio parts."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    pid = int(sys.argv[3])
    mb, ms = asyncio.run(many_waits(pid, 10_000))
    create, wait = asyncio.run(round_trips(2000))
    print(json.dumps({"wait_mb": mb, "cancel_ms": ms, "create": create, "wait": wait}))


def main():
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}"):
            sys.exit(f"{tool} is missing: run scripts/install-deps --bench")
    if not BIN.exists():
        sys.exit(f"{BIN} is missing: build first (cmake --build build)")
    ns = f"plovrane-bench-{uuid.uuid4().hex[:8]}"
    sh("ip", "netns", "add", ns)
    tmp = pathlib.Path(tempfile.mkdtemp())
    # nginx's workers, started by root, run as nobody: the file they serve must be readable
    # on its way down, or every answer is a 403.
    tmp.chmod(0o755)
    procs = []
    try:
        sh("ip", "-n", ns, "link", "set", "lo", "up")
        (tmp / "home").mkdir()
        (tmp / "www" / "v1").mkdir(parents=True)
        (tmp / "www" / "v1" / "requests").write_text("[]")
        conf = tmp / "nginx.conf"
        conf.write_text(f"""
worker_processes auto; daemon off; pid {tmp}/nginx.pid; error_log {tmp}/error.log;
events {{ worker_connections 4096; }}
http {{ access_log off; default_type application/json;
  server {{ listen 127.0.0.1:8080; root {tmp}/www; }} }}
""")
        env = dict(os.environ, HOME=str(tmp / "home"))
        env.pop("DISPLAY", None)
        # What each server prints goes to a file, not a pipe: kept for the report of a failed
        # start, with nothing in this process reading it while wrk measures.
        daemon_log, nginx_log = tempfile.TemporaryFile(), tempfile.TemporaryFile()
        daemon = subprocess.Popen(["ip", "netns", "exec", ns, "unshare", "--mount", "sh", "-c",
                                   "mount -t tmpfs tmpfs /opt; exec \"$@\"",
                                   "sh", str(BIN), "daemon"],
                                  env=env, stdout=daemon_log, stderr=subprocess.STDOUT)
        procs.append(daemon)
        nginx = subprocess.Popen(["ip", "netns", "exec", ns, "nginx", "-c", str(conf)],
                                 stdout=nginx_log, stderr=subprocess.STDOUT)
        procs.append(nginx)
        wait_serving(ns, "the daemon", daemon, daemon_log, 8641)
        wait_serving(ns, "nginx", nginx, nginx_log, 8080)
        seconds = int(os.environ.get("BENCH_SECONDS", "5"))
        rounds = int(os.environ.get("BENCH_ROUNDS", "5"))
        # The two servers take turns, so that a spell of load from elsewhere on a shared host
        # falls on both; the ratios are each round's, their median the figure.
        rates, cpus = [], []
        for i in range(rounds):
            ours, our_cpu, our_steal = wrk(ns, "http://127.0.0.1:8641/v1/requests", seconds,
                                           [daemon.pid])
            theirs, their_cpu, their_steal = wrk(ns, "http://127.0.0.1:8080/v1/requests",
                                                 seconds, family(nginx.pid))
            idle = [n for n, r in (("the daemon", ours), ("nginx", theirs)) if r is None]
            if idle:
                print(f"round {i + 1}: no request completed on {' and '.join(idle)}; "
                      f"the round has no figures")
                continue
            rates.append(ours / theirs)
            cpus.append(our_cpu / their_cpu)
            print(f"round {i + 1}: GET daemon {ours:.0f} req/s {our_cpu:.2f} us CPU "
                  f"({our_steal:.0%} stolen), nginx {theirs:.0f} req/s {their_cpu:.2f} us CPU "
                  f"({their_steal:.0%} stolen)")
        if not rates:
            sys.exit(f"GET /v1/requests: no request completed on both servers in any of "
                     f"{rounds} rounds")
        rounds = len(rates)
        print(f"GET /v1/requests: rate ratio daemon/nginx, median of {rounds} rounds "
              f"{statistics.median(rates):.2f} (target >= 1.0), "
              f"rounds {' '.join(f'{r:.2f}' for r in rates)}")
        print(f"CPU per GET: ratio daemon/nginx, median {statistics.median(cpus):.2f} "
              f"(target <= 1.0), rounds {' '.join(f'{c:.2f}' for c in cpus)}")
        if os.environ.get("BENCH_ONLY_GET"):
            return
        out = sh("ip", "netns", "exec", ns, sys.executable, __file__, "--inside", ns,
                 str(daemon.pid)).stdout
        fig = json.loads(out.strip().splitlines()[-1])
        print(f"10,000 waits: extra resident memory {fig['wait_mb']:.1f} MB (target < 50), "
              f"cancel to last answer {fig['cancel_ms']:.0f} ms (target < 200)")
        for name, key in (("create", "create"), ("wait on a closed request", "wait")):
            med, p99 = fig[key]
            print(f"{name}: median {med:.3f} ms (target < 1), p99 {p99:.3f} ms")
    finally:
        for p in procs:
            # Not SIGKILL: nginx's master must stop its workers, which would otherwise live on,
            # orphaned, in the deleted namespace.
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        subprocess.run(["ip", "netns", "del", ns], check=False)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        inside(sys.argv[2])
    else:
        main()
