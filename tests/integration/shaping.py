"""Shaping the link between the two ends of an interop session.

Both ends share the namespace's address, so everything between them crosses the namespace's
loopback: shaping `lo` shapes their link and nothing outside the namespace.

Random loss comes from netem where the kernel has it, else from an nftables rule that drops a
share of the UDP arriving on `lo` at random (numgen). Either drops both ways, feedback as well as
media, as a lossy radio link does; netem takes TCP along too, which only slows the tests' own
page and reports. A rate limit is a token bucket (tbf). Nothing adds delay: netem is all the
kernel has for it, and a kernel without netem, like the one these tests were written on, would
have to skip every test that asked for some.
"""

import shutil
import subprocess

LIMIT = ("tbf", "rate", "2mbit", "burst", "20kb", "latency", "150ms")
_TABLE = ("inet", "plovrane_shape")


class Link:
    def __init__(self, netns):
        self.netns = netns

    def _run(self, *args, check=True, input=None):
        return subprocess.run(["ip", "netns", "exec", self.netns.name, *args], check=check,
                              input=input, capture_output=True, text=True)

    def qdisc_missing(self, *qdisc):
        """The kernel's complaint when it cannot shape `lo` with `qdisc`, else None."""
        r = self._run("tc", "qdisc", "add", "dev", "lo", "root", *qdisc, check=False)
        if r.returncode != 0:
            return r.stderr.strip() or f"tc exited {r.returncode}"
        self._run("tc", "qdisc", "del", "dev", "lo", "root")
        return None

    def lose(self, percent):
        """Drops `percent` % of the link's traffic at random from now on, and says how. Returns
        the harness's arguments for it: none, or where neither netem nor nftables works, those
        that make the harness drop as much of its own RTP, retransmissions included. That is the
        same loss as far as the receiver and its NACKs are concerned, but spares the feedback."""
        netem = ("netem", "loss", f"{percent}%")
        if (missing := self.qdisc_missing(*netem)) is None:
            self._run("tc", "qdisc", "add", "dev", "lo", "root", *netem)
            print(f"{percent} % loss by netem")
            return ()
        if (failed := self._nft_loss(percent)) is None:
            print(f"{percent} % loss by nftables (no netem: {missing})")
            return ()
        print(f"no netem ({missing}) and no nftables ({failed}): "
              f"the harness drops {percent} % of its RTP")
        return ("--drop", str(percent))

    def _nft_loss(self, percent):
        if shutil.which("nft") is None:
            return "nft is not installed"
        # The input hook, not output: a packet dropped on its way out would fail the sender's
        # sendto() with EPERM, which no real link tells a sender. Only UDP: the tests' own
        # page and reports travel over TCP on the same loopback.
        script = (f"table {' '.join(_TABLE)} {{\n"
                  "  chain lossy {\n"
                  "    type filter hook input priority 0; policy accept;\n"
                  f"    meta l4proto udp numgen random mod 10000 < {round(percent * 100)} "
                  "counter drop\n"
                  "  }\n"
                  "}\n")
        r = self._run("nft", "-f", "-", check=False, input=script)
        if r.returncode != 0:
            return r.stderr.strip() or f"nft exited {r.returncode}"
        return None

    def dropped(self):
        """Packets the nftables rule has dropped so far (None without the rule)."""
        r = self._run("nft", "list", "table", *_TABLE, check=False)
        for line in r.stdout.splitlines():
            if "counter packets" in line:
                return int(line.split("counter packets")[1].split()[0])
        return None

    def limit_missing(self):
        """Why the link cannot be rate-limited, or None."""
        return self.qdisc_missing(*LIMIT)

    def limit(self):
        """Limits the link to 2 Mbit/s."""
        self._run("tc", "qdisc", "add", "dev", "lo", "root", *LIMIT)

    def lift(self):
        """Takes every limit and loss off the link."""
        self._run("tc", "qdisc", "del", "dev", "lo", "root", check=False)
        if shutil.which("nft") is not None:
            self._run("nft", "delete", "table", *_TABLE, check=False)
