"""Push delivery on the real daemon: the mode chosen at start, alerts through a fake relay on
the namespace's loopback (push.json names it) with the answers a relay can give, and alerts
straight to a fake of Apple's push service (apns.json and a signing key)."""

import base64
import datetime
import json
import socket
import ssl
import threading
import time

import h2.config
import h2.connection
import h2.events
import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from cryptography.x509.oid import NameOID

from conftest import _in_netns
from fakes import FakeServer

JSON = {"Content-Type": "application/json"}
RELAY = "http://127.0.0.1:9000"
DEFAULT_RELAY = "https://relay.plovrane.app"


def write_state(home, **files):
    state = home / ".plovrane"
    state.mkdir(exist_ok=True)
    for name, content in files.items():
        text = content if isinstance(content, str) else json.dumps(content, indent=2)
        (state / f"{name}.json").write_text(text)


def device(name, handle=None, token=None, environment="production"):
    d = {}
    if handle is not None:
        d["push_handle"] = handle
    if token is not None:
        d["apns_token"] = token
    d["environment"] = environment
    d["name"] = name
    return d


def create(netns, **body):
    body.setdefault("reason", "sign in")
    r = netns.http("POST", "/v1/requests", json.dumps(body), JSON)
    assert r.status == 200, r
    return r.json()["id"]


class Relay:
    """A fake relay answering per push handle: answers[handle] = (status, body[, headers])."""

    def __init__(self, netns, answers=None, delay=0):
        self.answers = answers or {}
        self.delay = delay
        self.server = FakeServer(netns, self._answer, port=9000)

    def _answer(self, method, path, headers, body):
        if self.delay:
            time.sleep(self.delay)
        handle = json.loads(body).get("push_handle")
        status, text, *more = self.answers.get(handle, (200, "{}"))
        return (status, "application/json", text.encode(), *more)

    @property
    def calls(self):
        return self.server.calls

    def close(self):
        self.server.close()


@pytest.fixture
def relay(netns):
    made = []

    def make(**kw):
        r = Relay(netns, **kw)
        made.append(r)
        return r

    yield make
    for r in made:
        r.close()


def push_lines(d):
    return [line for line in d.lines if line.startswith("[push]")]


@pytest.mark.parametrize("files, lines", [
    ({}, [f"[push] via relay {DEFAULT_RELAY}"]),
    ({"push": {"relay": None}}, [f"[push] via relay {DEFAULT_RELAY}"]),
    ({"push": {"relay": "  "}}, ["[push] off"]),
    ({"push": {"relay": " http://relay.example/x "}}, ["[push] via relay http://relay.example/x"]),
    ({"push": "[1, 2"}, [
        "[push] push.json unreadable (parse error at line 1, column 6: syntax error while parsing "
        "array - unexpected end of input; expected ']'); using the default relay",
        f"[push] via relay {DEFAULT_RELAY}"]),
    ({"apns": {"key_id": "K", "team_id": "T", "topic": "t", "key_path": "/nonexistent/key.p8"},
      "push": {"relay": RELAY}}, [
        "[push] apns.json unusable (/nonexistent/key.p8: No such file or directory); pushes off. "
        "Remove it to use the relay.",
        "[push] off"]),
    ({"devices": [device("A", handle="h"), {"name": "B"}]}, [
        f"[push] via relay {DEFAULT_RELAY}",
        "[push] ignoring unreadable {state}/devices.json: element 1: missing field "
        "`environment`"]),
])
def test_start_up_names_the_push_mode(start_daemon, home, files, lines):
    write_state(home, **files)
    d = start_daemon()
    expected = [line.format(state=home / ".plovrane") for line in lines]
    d.wait_line(lambda line: line == expected[-1])
    assert push_lines(d) == expected


def test_create_rings_each_phone_with_a_handle_in_order(start_daemon, home, netns, relay):
    r = relay()
    write_state(home, push={"relay": RELAY + "//"}, devices=[
        device("Ana", handle="handle-aaaaaa1"), device("Bo", token="tok-b"),
        device("Cy", handle="handle-cccccc2", token="tok-c", environment="development")])
    d = start_daemon()
    rid = create(netns)
    d.wait_line(f"[push] sent {rid} via relay to \u2026ccccc2")
    assert [(c[0], c[1]) for c in r.calls] == [("POST", "/v1/push")] * 2
    assert [json.loads(c[3]) for c in r.calls] == [
        {"push_handle": "handle-aaaaaa1", "request_id": rid},
        {"push_handle": "handle-cccccc2", "request_id": rid}]
    assert r.calls[0][3] == (b'{"push_handle":"handle-aaaaaa1","request_id":"%s"}'
                             % rid.encode())
    assert all(c[2]["content-type"] == "application/json" for c in r.calls)
    assert push_lines(d)[1:] == [
        f"[push] sent {rid} via relay to \u2026aaaaa1",
        "[push] Bo has no push handle (update the app); skipped",
        f"[push] sent {rid} via relay to \u2026ccccc2"]
    # Nothing of a handle but its tail ever reaches the log.
    assert not any("handle-" in line for line in d.lines)


def test_a_gone_phone_is_dropped_from_the_device_list(start_daemon, home, netns, relay):
    relay(answers={"h-gone-000001": (410, '{"reason":"Unregistered"}')})
    keep = device("Keep", handle="h-keep-000002")
    write_state(home, push={"relay": RELAY},
                devices=[device("Gone", handle="h-gone-000001"), keep])
    d = start_daemon()
    rid = create(netns)
    d.wait_line("[push] dropped")
    assert push_lines(d)[1:] == [
        f"[push] sent {rid} via relay to \u2026000002",
        "[push] dropped Gone: its token is no longer valid"]
    # The line comes before the save; the file follows at once.
    path = home / ".plovrane" / "devices.json"
    deadline = time.monotonic() + 5
    while path.read_text() != json.dumps([keep], indent=2) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert path.read_text() == json.dumps([keep], indent=2)
    # The next request rings only the phone that is left.
    rid2 = create(netns)
    d.wait_line(f"[push] sent {rid2}")
    assert not any(f"sent {rid2}" in line and "000001" in line for line in d.lines)


def test_failed_deliveries_are_logged_and_keep_the_phone(start_daemon, home, netns, relay):
    long_body = "".join(chr(ord("a") + i % 26) for i in range(1000))
    relay(answers={
        "h-rate-000001": (429, "slow down", {"retry-after": "30"}),
        "h-rate-000002": (429, "slow down"),
        "h-fail-000003": (500, long_body),
    })
    devices = [device("R1", handle="h-rate-000001"), device("R2", handle="h-rate-000002"),
               device("F", handle="h-fail-000003")]
    write_state(home, push={"relay": RELAY}, devices=devices)
    before = (home / ".plovrane" / "devices.json").read_text()
    d = start_daemon()
    create(netns)
    d.wait_line("[push] relay 500")
    assert push_lines(d)[1:] == [
        "[push] relay rate limit for \u2026000001 (retry after 30 s)",
        "[push] relay rate limit for \u2026000002 (retry after ? s)",
        f"[push] relay 500 Internal Server Error for \u2026000003: {long_body[:200]}"]
    assert (home / ".plovrane" / "devices.json").read_text() == before


def test_silent_requests_ring_nobody(start_daemon, home, netns, relay):
    r = relay()
    write_state(home, push={"relay": RELAY}, devices=[device("A", handle="h-000001")])
    d = start_daemon()
    silent = create(netns, silent=True)
    loud = create(netns)
    d.wait_line(f"[push] sent {loud}")
    time.sleep(0.5)
    assert [json.loads(c[3])["request_id"] for c in r.calls] == [loud]
    assert f"[api] new request {silent}: sign in (silent)" in d.lines


def test_pushes_off_sends_nothing(start_daemon, home, netns, relay):
    r = relay()
    write_state(home, push={"relay": ""}, devices=[device("A", handle="h-000001")])
    d = start_daemon()
    create(netns)
    create(netns)
    time.sleep(1)
    assert r.calls == []
    assert push_lines(d) == ["[push] off"]


def test_unreachable_and_silent_relays_fail_within_the_time_limit(start_daemon, home, netns,
                                                                  relay):
    write_state(home, push={"relay": RELAY}, devices=[device("A", handle="h-000001")])
    d = start_daemon()
    create(netns)
    line = d.wait_line("[push] relay unreachable: ")
    assert "9000" in line or "onnect" in line

    # A relay that takes the call and never answers is given up after 10 s.
    relay(delay=30)
    started = time.monotonic()
    create(netns)
    d.wait_line(lambda l: l.startswith("[push] relay unreachable: ") and l != line, timeout=20)
    assert 9 <= time.monotonic() - started < 15


OWNER_TAILSCALE = """#!/bin/sh
case "$1" in
status) cat <<'END'
{"BackendState":"Running","Self":{"TailscaleIPs":["127.0.0.2"],"DNSName":"mac.tail.ts.net.",
"UserID":1},"User":{"1":{"LoginName":"owner@example.com"}}}
END
;;
whois) case "$3" in
  127.0.0.3*) echo '{"UserProfile":{"LoginName":"owner@example.com"}}' ;;
  *) echo '{"UserProfile":{"LoginName":"stranger@example.com"}}' ;;
  esac ;;
esac
"""


def from_caller(netns, body, source="127.0.0.3"):
    """POST /v1/devices on the tailnet API; 127.0.0.3 is the owner's phone."""
    return netns.http("POST", "/v1/devices", json.dumps(body), JSON, host="127.0.0.2", port=8640,
                      source=source)


def test_the_phone_registers_and_is_rung(start_daemon, home, netns, relay):
    r = relay()
    write_state(home, push={"relay": RELAY}, devices=[device("Old", handle="h-shared-000001")])
    d = start_daemon(tailscale=OWNER_TAILSCALE)
    netns.wait_port(8640, host="127.0.0.2")

    phone = {"name": "Phone", "environment": "development", "push_handle": " h-shared-000001 "}
    # Only the owner may add a phone to ring.
    assert from_caller(netns, phone, source="127.0.0.4").status == 403
    refused = from_caller(netns, {"name": "Phone", "environment": "production",
                                  "apns_token": "  "})
    assert (refused.status, refused.text) == (422, "send push_handle or apns_token")
    ok = from_caller(netns, phone)
    assert ok.status == 204, ok
    d.wait_line("[push] registered Phone (Development, handle \u2026000001)")
    # The same handle under another name replaced the stored phone.
    saved = json.loads((home / ".plovrane" / "devices.json").read_text())
    assert saved == [device("Phone", handle="h-shared-000001", environment="development")]

    rid = create(netns)
    d.wait_line(f"[push] sent {rid} via relay to \u2026000001")
    assert [json.loads(c[3]) for c in r.calls] == [
        {"push_handle": "h-shared-000001", "request_id": rid}]


# --- direct to APNs --------------------------------------------------------------------------
# The daemon dials Apple's real host names; inside its own mount namespace /etc/hosts sends
# them to the namespace's loopback and the CA bundle trusts only the fake's own CA, so what is
# tested is the lookup, the TLS verification and the HTTP/2 call the daemon really makes.

APNS_PRODUCTION = "api.push.apple.com"
APNS_DEVELOPMENT = "api.sandbox.push.apple.com"
APNS = {"key_id": "KEY1234567", "team_id": "TEAM987654", "topic": "app.plovrane.ios"}
SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def _pem_cert(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


@pytest.fixture(scope="module")
def apns_pki(tmp_path_factory):
    """A CA of the test's own and a server certificate it signed for both APNs host names."""
    folder = tmp_path_factory.mktemp("apns-pki")
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Plovrane test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(hours=1))
          .not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False,
                                       False), critical=True)
          .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()),
                         critical=False)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, APNS_PRODUCTION)]))
            .issuer_name(ca_name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName(
                [x509.DNSName(APNS_PRODUCTION), x509.DNSName(APNS_DEVELOPMENT)]), critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
                ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256()))
    (folder / "ca.pem").write_bytes(_pem_cert(ca))
    (folder / "server.pem").write_bytes(_pem_cert(cert))
    (folder / "server.key").write_bytes(key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption()))
    (folder / "hosts").write_text(
        f"127.0.0.1 localhost\n127.0.0.1 {APNS_PRODUCTION}\n127.0.0.1 {APNS_DEVELOPMENT}\n")
    return folder


class FakeApns:
    """Apple's provider API on 127.0.0.1:443 of the namespace: HTTP/2 over TLS (h2 by ALPN),
    one answer per device token: answers[token] = (status, body); 200 with no body otherwise.
    Every request is kept as (headers, body) with the headers in a dict, pseudo-headers
    included."""

    def __init__(self, netns, pki, answers=None):
        self.answers = answers or {}
        self.calls = []
        self.connections = 0
        self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._ctx.load_cert_chain(pki / "server.pem", pki / "server.key")
        self._ctx.set_alpn_protocols(["h2"])
        self._sock = _in_netns(netns.path,
                               lambda: socket.create_server(("127.0.0.1", 443)))
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                raw, _ = self._sock.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._serve, args=(raw,), daemon=True).start()

    def _serve(self, raw):
        try:
            with self._ctx.wrap_socket(raw, server_side=True) as tls:
                conn = h2.connection.H2Connection(h2.config.H2Configuration(
                    client_side=False, header_encoding="utf-8"))
                conn.initiate_connection()
                tls.sendall(conn.data_to_send())
                streams = {}
                while True:
                    data = tls.recv(65536)
                    if not data:
                        return
                    for ev in conn.receive_data(data):
                        if isinstance(ev, h2.events.RequestReceived):
                            streams[ev.stream_id] = (dict(ev.headers), bytearray())
                        elif isinstance(ev, h2.events.DataReceived):
                            streams[ev.stream_id][1].extend(ev.data)
                            conn.acknowledge_received_data(ev.flow_controlled_length,
                                                           ev.stream_id)
                        elif isinstance(ev, h2.events.StreamEnded):
                            headers, body = streams.pop(ev.stream_id)
                            self.calls.append((headers, bytes(body)))
                            self._answer(conn, ev.stream_id, headers)
                        elif isinstance(ev, h2.events.ConnectionTerminated):
                            tls.sendall(conn.data_to_send())
                            return
                    tls.sendall(conn.data_to_send())
        except (OSError, ssl.SSLError):
            return

    def _answer(self, conn, stream_id, headers):
        token = headers[":path"].rsplit("/", 1)[-1]
        status, body = self.answers.get(token, (200, b""))
        conn.send_headers(stream_id, [(":status", str(status)),
                                      ("apns-id", f"00000000-0000-0000-0000-{stream_id:012d}"),
                                      ("content-length", str(len(body)))],
                          end_stream=not body)
        if body:
            conn.send_data(stream_id, body, end_stream=True)

    def close(self):
        self._sock.close()


@pytest.fixture
def apns(netns, apns_pki):
    made = []

    def make(**kw):
        f = FakeApns(netns, apns_pki, **kw)
        made.append(f)
        return f

    yield make
    for f in made:
        f.close()


@pytest.fixture
def direct_daemon(start_daemon, home, apns_pki):
    """Starts the daemon in direct mode with a fresh P-256 key, Apple's host names on the
    namespace's loopback and the fake's CA as the only one trusted; returns the daemon and the
    key's public half."""

    def start(devices):
        key = ec.generate_private_key(ec.SECP256R1())
        key_path = home / "AuthKey.p8"
        key_path.write_bytes(key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption()))
        write_state(home, apns=dict(APNS, key_path=str(key_path)), devices=devices)
        d = start_daemon(mounts=[(apns_pki / "hosts", "/etc/hosts"),
                                 (apns_pki / "ca.pem", SYSTEM_CA_BUNDLE)])
        d.wait_line(f"[push] direct to APNs (key {APNS['key_id']})")
        return d, key.public_key()

    return start


def b64url_json(part):
    return json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))


def check_provider_token(jwt, public_key, issued_between):
    head, body, sig = jwt.split(".")
    assert b64url_json(head) == {"typ": "JWT", "alg": "ES256", "kid": APNS["key_id"]}
    claims = b64url_json(body)
    assert claims["iss"] == APNS["team_id"] and set(claims) == {"iss", "iat"}
    assert issued_between[0] <= claims["iat"] <= issued_between[1]
    raw = base64.urlsafe_b64decode(sig + "=" * (-len(sig) % 4))
    assert len(raw) == 64
    der = encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big"))
    # Raises when the signature is not ES256 over the first two parts with the owner's key.
    public_key.verify(der, f"{head}.{body}".encode(), ec.ECDSA(hashes.SHA256()))


TOKEN_PROD = "a1" * 32
TOKEN_DEV = "b2" * 32


def apns_body_of(rid):
    return (b'{"aps":{"alert":{"body":"An agent needs you","title":"Plovrane"},'
            b'"interruption-level":"time-sensitive","sound":"default","thread-id":"plovrane"},'
            b'"request_id":"%s"}' % rid.encode())


def test_direct_alerts_reach_each_phone_on_its_apns_endpoint(direct_daemon, apns, netns):
    fake = apns()
    d, public_key = direct_daemon([
        device("Prod", token=TOKEN_PROD, environment="production"),
        device("Relayed", handle="h-only-000001"),
        device("Dev", token=TOKEN_DEV, environment="development"),
    ])
    started = int(time.time())
    rids = []
    for _ in range(2):
        rids.append(create(netns))
        d.wait_line(f"[push] sent {rids[-1]} to \u2026{TOKEN_DEV[-6:]}")
    ended = int(time.time())

    assert [(h[":method"], h[":scheme"], h[":authority"], h[":path"]) for h, _ in fake.calls] == [
        ("POST", "https", APNS_PRODUCTION, f"/3/device/{TOKEN_PROD}"),
        ("POST", "https", APNS_DEVELOPMENT, f"/3/device/{TOKEN_DEV}"),
    ] * 2
    assert [body for _, body in fake.calls] == [apns_body_of(rids[0])] * 2 + [
        apns_body_of(rids[1])] * 2
    for headers, _ in fake.calls:
        assert (headers["apns-topic"], headers["apns-push-type"], headers["apns-priority"],
                headers["content-type"]) == (APNS["topic"], "alert", "10", "application/json")
        # Ten minutes from the moment of sending.
        assert started + 600 <= int(headers["apns-expiration"]) <= ended + 600
    scheme, jwt = fake.calls[0][0]["authorization"].split(" ")
    assert scheme.lower() == "bearer"
    check_provider_token(jwt, public_key, (started - 1, ended))
    # One provider token serves every alert of the hour, and one connection per endpoint
    # serves every alert: APNs throttles fresh tokens and treats rapid reconnects as an attack.
    assert {h["authorization"] for h, _ in fake.calls} == {fake.calls[0][0]["authorization"]}
    assert fake.connections == 2
    assert push_lines(d)[1:] == [
        f"[push] sent {rids[0]} to \u2026{TOKEN_PROD[-6:]}",
        "[push] Relayed has no APNs token for direct mode; skipped",
        f"[push] sent {rids[0]} to \u2026{TOKEN_DEV[-6:]}",
        f"[push] sent {rids[1]} to \u2026{TOKEN_PROD[-6:]}",
        "[push] Relayed has no APNs token for direct mode; skipped",
        f"[push] sent {rids[1]} to \u2026{TOKEN_DEV[-6:]}",
    ]


def test_apns_refusals_drop_only_the_unregistered_phone(direct_daemon, apns, netns, home):
    gone, bad = "c3" * 32, "d4" * 32
    fake = apns(answers={
        gone: (410, b'{"reason":"Unregistered","timestamp":1700000000000}'),
        bad: (400, b'{"reason":"BadDeviceToken"}'),
    })
    keep = [device("Bad", token=bad, environment="development"),
            device("Keep", token=TOKEN_PROD)]
    d, _ = direct_daemon([device("Gone", token=gone), *keep])
    rid = create(netns)
    d.wait_line("[push] dropped")
    assert push_lines(d)[1:] == [
        f"[push] APNs 410 Gone for \u2026{gone[-6:]}: "
        '{"reason":"Unregistered","timestamp":1700000000000}',
        f"[push] APNs 400 Bad Request for \u2026{bad[-6:]}: "
        '{"reason":"BadDeviceToken"}',
        f"[push] sent {rid} to \u2026{TOKEN_PROD[-6:]}",
        "[push] dropped Gone: its token is no longer valid"]
    path = home / ".plovrane" / "devices.json"
    deadline = time.monotonic() + 5
    while path.read_text() != json.dumps(keep, indent=2) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert path.read_text() == json.dumps(keep, indent=2)

    # The next alert skips the dropped phone and still tries the refused one.
    rid2 = create(netns)
    d.wait_line(f"[push] sent {rid2}")
    assert [h[":path"].rsplit("/", 1)[1] for h, _ in fake.calls] == [gone, bad, TOKEN_PROD,
                                                                     bad, TOKEN_PROD]
