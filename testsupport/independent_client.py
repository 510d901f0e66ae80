#!/usr/bin/env python3
"""A management client written from docs/management-protocol.md alone, with PyNaCl, hashlib and
hmac, run against the real zlsample: the contract checked from the outside.

  independent_client.py ZLSAMPLE [DOC]

1. Recomputes the document's worked example from its inputs and checks that the document shows
   every value (the document with blanks removed, as the C++ test reads it).
2. Makes its own key pairs and files, starts zlsample with them on a free loopback port, and
   speaks version 3 to it: a first flight answered behind the welcome, sealed requests after it,
   the refusals of an unknown client and of a hello without a handshake (with componentKey), a
   monitor's request outside its role, and the audit trail's line for a change.
Exit status 0 when every check passed. Every wait is bounded.
"""
import base64
import hashlib
import hmac
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time

from nacl.bindings import (crypto_aead_chacha20poly1305_ietf_decrypt,
                           crypto_aead_chacha20poly1305_ietf_encrypt, crypto_scalarmult,
                           crypto_scalarmult_base, crypto_sign, crypto_sign_open,
                           crypto_sign_seed_keypair)
from nacl.exceptions import BadSignatureError

NAME = b"Noise_IK_25519_ChaChaPoly_SHA256"
failures = []


def check(ok, what):
    print(("ok: " if ok else "FAILED: ") + what)
    if not ok:
        failures.append(what)


def sha256(data):
    return hashlib.sha256(data).digest()


def hkdf(ck, ikm):
    t = hmac.new(ck, ikm, hashlib.sha256).digest()
    o1 = hmac.new(t, b"\x01", hashlib.sha256).digest()
    o2 = hmac.new(t, o1 + b"\x02", hashlib.sha256).digest()
    return o1, o2


def nonce(n):
    return b"\0" * 4 + struct.pack("<Q", n)


def encrypt(k, n, ad, p):
    return crypto_aead_chacha20poly1305_ietf_encrypt(p, ad, nonce(n), k)


def decrypt(k, n, ad, c):
    return crypto_aead_chacha20poly1305_ietf_decrypt(c, ad, nonce(n), k)


def frame(payload):
    return struct.pack(">I", len(payload)) + payload


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), sort_keys=True).encode()


class Initiator:
    """The client's side of the handshake, step by step as the document lists them."""

    def __init__(self, prologue, s_private, rs_public, e_private):
        self.s_private, self.s_public = s_private, crypto_scalarmult_base(s_private)
        self.e_private, self.e_public = e_private, crypto_scalarmult_base(e_private)
        self.rs = rs_public
        self.h = NAME
        self.ck = self.h
        self.mix(prologue)
        self.mix(rs_public)

    def mix(self, data):
        self.h = sha256(self.h + data)

    def message1(self, payload):
        out = self.e_public
        self.mix(self.e_public)
        self.ck, k = hkdf(self.ck, crypto_scalarmult(self.e_private, self.rs))
        c = encrypt(k, 0, self.h, self.s_public)
        self.mix(c)
        out += c
        self.ck, k = hkdf(self.ck, crypto_scalarmult(self.s_private, self.rs))
        c = encrypt(k, 0, self.h, payload)
        self.mix(c)
        return out + c

    def read_message2(self, message):
        re_public = message[:32]
        self.mix(re_public)
        self.ck, _ = hkdf(self.ck, crypto_scalarmult(self.e_private, re_public))
        self.ck, k = hkdf(self.ck, crypto_scalarmult(self.s_private, re_public))
        payload = decrypt(k, 0, self.h, message[32:])
        self.mix(message[32:])
        self.k1, self.k2 = hkdf(self.ck, b"")
        self.sent = self.received = 0
        return payload

    def seal(self, message):
        c = encrypt(self.k1, self.sent, b"", message)
        self.sent += 1
        return frame(c)

    def open(self, payload):
        m = decrypt(self.k2, self.received, b"", payload)
        self.received += 1
        return json.loads(m)


def key_b64(key):
    return base64.b64encode(key).decode()


def fingerprint(key):
    return "SHA256:" + base64.b64encode(sha256(key)).decode().rstrip("=")


def worked_example(doc_path):
    text = "".join(open(doc_path, encoding="utf-8").read().split())
    seq = lambda a: bytes(range(a, a + 32))
    prologue = b"zl-management" + struct.pack(">I", 3)
    ks_private = seq(0x41)
    ks = crypto_scalarmult_base(ks_private)
    client = Initiator(prologue, seq(0x01), ks, seq(0x21))
    request = compact({"args": {}, "id": 1, "op": "getName", "type": "request"})
    m1 = client.message1(frame(request))
    hello = compact({"noise": m1.hex(), "protocol": "zl-management", "type": "hello",
                     "versions": [3]})
    # The component's side, from the same steps with the roles swapped.
    ke_private = seq(0x61)
    ke = crypto_scalarmult_base(ke_private)
    h, ck = client.h, client.ck
    h = sha256(h + ke)
    ck, _ = hkdf(ck, crypto_scalarmult(ke_private, client.e_public))
    ck, k = hkdf(ck, crypto_scalarmult(ke_private, client.s_public))
    m2 = ke + encrypt(k, 0, h, struct.pack(">I", 3))
    welcome = compact({"auth": "noise-ik", "noise": m2.hex(), "type": "welcome", "version": 3})
    check(client.read_message2(m2) == struct.pack(">I", 3), "message 2 carries version 3")
    answer = compact({"id": 1, "ok": True, "result": "zlsample", "type": "response"})
    sealed_answer = frame(encrypt(client.k2, 0, b"", answer))
    shown = {
        "client's static public key": client.s_public.hex(),
        "component's static public key": ks.hex(),
        "component's key in base64": key_b64(ks),
        "component's fingerprint": fingerprint(ks),
        "client's fingerprint": fingerprint(client.s_public),
        "message 1": m1.hex(),
        "hello": hello.decode(),
        "hello's length": "%08x" % len(hello),
        "message 2": m2.hex(),
        "welcome": welcome.decode(),
        "final handshake hash": client.h.hex(),
        "k1": client.k1.hex(),
        "k2": client.k2.hex(),
        "the first flight's sealed answer": sealed_answer.hex(),
    }
    for what, value in shown.items():
        check(value in text, "the document shows the worked example's " + what)


class Connection:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), 5)
        self.sock.settimeout(5)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def frame(self):
        while True:
            if len(self.buffer) >= 4:
                n = struct.unpack(">I", self.buffer[:4])[0]
                if len(self.buffer) >= 4 + n:
                    payload, self.buffer = self.buffer[4:4 + n], self.buffer[4 + n:]
                    return payload
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the component closed the connection")
            self.buffer += chunk

    def close(self):
        self.sock.close()


def write_private_key(path, private):
    public = crypto_scalarmult_base(private)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, ("zelto-x25519-private %s %s\n" % (key_b64(private), key_b64(public))).encode())
    os.close(fd)
    return public


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def handshake(port, component_key, client_private, requests):
    conn = Connection(port)
    client = Initiator(b"zl-management" + struct.pack(">I", 3), client_private, component_key,
                       os.urandom(32))
    flight = b"".join(frame(compact(r)) for r in requests)
    hello = {"noise": client.message1(flight).hex(), "protocol": "zl-management",
             "type": "hello", "versions": [3]}
    conn.send(frame(compact(hello)))
    return conn, client, json.loads(conn.frame())


def live(zlsample):
    work = tempfile.mkdtemp()
    component_private, admin_private, monitor_private, stranger_private = (
        os.urandom(32) for _ in range(4))
    component_key = write_private_key(os.path.join(work, "component.key"), component_private)
    admin_key = crypto_scalarmult_base(admin_private)
    monitor_key = crypto_scalarmult_base(monitor_private)
    with open(os.path.join(work, "clients"), "w") as f:
        f.write("admin zelto-x25519 %s ann\nmonitor zelto-x25519 %s mon-1\n" %
                (key_b64(admin_key), key_b64(monitor_key)))
    port = free_port()
    process = subprocess.Popen(
        [zlsample, "--port", str(port), "--log-dir", work, "--key-file",
         os.path.join(work, "component.key"), "--clients-file", os.path.join(work, "clients")],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), 1).close()
                break
            except OSError:
                if time.monotonic() > deadline or process.poll() is not None:
                    raise RuntimeError("zlsample did not start")
                time.sleep(0.02)

        # An admin: two queries in the first flight, then a change, sealed.
        first = [{"args": {}, "id": 1, "op": "getName", "type": "request"},
                 {"args": {}, "id": 2, "op": "getUptime", "type": "request"}]
        conn, client, welcome = handshake(port, component_key, admin_private, first)
        check(welcome.get("type") == "welcome" and welcome.get("auth") == "noise-ik"
              and welcome.get("version") == 3, "a listed admin is welcomed: %s" % welcome)
        check(client.read_message2(bytes.fromhex(welcome["noise"])) == struct.pack(">I", 3),
              "message 2 authenticates and proves version 3")
        name = client.open(conn.frame())
        uptime = client.open(conn.frame())
        check(name == {"id": 1, "ok": True, "result": "zlsample", "type": "response"},
              "the first flight's first answer follows the welcome, sealed: %s" % name)
        check(uptime.get("id") == 2 and uptime.get("ok") is True
              and str(uptime.get("result")).isdigit(), "and its second: %s" % uptime)
        conn.send(client.seal(compact({"args": {"level": "DEBUG"}, "id": 3, "op": "setLogLevel",
                                       "type": "request"})))
        answer = client.open(conn.frame())
        check(answer == {"id": 3, "ok": True, "result": None, "type": "response"},
              "a sealed change after the handshake is carried out: %s" % answer)
        conn.close()

        # A monitor: queries yes, changes no, and the connection stays.
        conn, client, welcome = handshake(port, component_key, monitor_private, [])
        client.read_message2(bytes.fromhex(welcome["noise"]))
        conn.send(client.seal(compact({"args": {"reason": "x"}, "id": 1, "op": "shutdown",
                                       "type": "request"})))
        conn.send(client.seal(compact({"args": {}, "id": 2, "op": "getName",
                                       "type": "request"})))
        refused, name = client.open(conn.frame()), client.open(conn.frame())
        check(refused == {"error": 'permission denied: shutdown needs the admin role, and client '
                                   '"mon-1" has the monitor role', "id": 1, "ok": False,
                          "type": "response"}, "a monitor may not shut down: %s" % refused)
        check(name.get("result") == "zlsample", "and its connection stays usable")
        conn.close()

        # A monitor's first flight with a change: the whole handshake is refused.
        conn, client, error = handshake(port, component_key, monitor_private,
                                        [{"args": {"reason": "x"}, "id": 1, "op": "shutdown",
                                          "type": "request"}])
        check(error == {"message": "handshake refused: shutdown may not travel in the "
                                   "handshake: it changes state", "type": "error"},
              "a change in the first flight is refused: %s" % error)
        conn.close()

        # Someone the component does not list.
        conn, client, error = handshake(port, component_key, stranger_private, [])
        check(error == {"message": "authentication failed: the client key %s is not accepted "
                                   "here" % fingerprint(crypto_scalarmult_base(stranger_private)),
                        "type": "error"}, "an unlisted client is refused: %s" % error)
        conn.close()

        # A hello made for another component key, and one without a handshake: both name the key.
        conn, client, error = handshake(port, os.urandom(32), admin_private, [])
        check(error.get("componentKey") == key_b64(component_key) and error.get("message") ==
              "authentication failed: the handshake was not made for this component's key",
              "a hello for another key is refused naming the component's: %s" % error)
        conn.close()
        conn = Connection(port)
        conn.send(frame(compact({"protocol": "zl-management", "type": "hello",
                                 "versions": [3]})))
        error = json.loads(conn.frame())
        check(error.get("componentKey") == key_b64(component_key) and error.get("message") ==
              "authentication required: this component accepts only clients whose keys it lists",
              "a hello without a handshake learns the component's key: %s" % error)
        conn.close()

        log = open(os.path.join(work, "zlsample.log"), encoding="utf-8", errors="replace").read()
        check('audit: client "ann" %s (admin) from 127.0.0.1:' % fingerprint(admin_key) in log
              and ': setLogLevel {"level":"DEBUG"}: ok' in log,
              "the audit trail names who changed the log level")
    finally:
        process.kill()
        process.wait(10)


# The fleet authority's formats, from docs/keys.md alone.

CLIENT, COMPONENT = 1, 2
ROLE_CODES = {"monitor": 1, "admin": 2}
CERTIFICATE_CONTEXT = b"zl-management certificate\0"
REVOCATION_CONTEXT = b"zl-management revocation list\0"
RELEASE_FLOOR = 1798761600  # 2027-01-01T00:00:00Z, zlsample's release date


class Authority:
    def __init__(self, seed):
        self.seed = seed
        self.public, self.secret = crypto_sign_seed_keypair(seed)

    def sign(self, data):
        return crypto_sign(data, self.secret)[:64]


def certificate(authority, kind, key, serial, valid_after, valid_before, role, name,
                principals=(), signer=None):
    name = name.encode()
    body = (b"zlcert01" + bytes([kind]) + key
            + struct.pack(">QQQ", serial, valid_after, valid_before) + bytes([role])
            + struct.pack(">H", len(name)) + name + bytes([len(principals)])
            + b"".join(bytes([len(p)]) + p.encode() for p in principals) + authority.public)
    return body + (signer or authority).sign(CERTIFICATE_CONTEXT + body)


def leb128(n):
    out = bytearray()
    while n > 0x7f:
        out.append(n & 0x7f | 0x80)
        n >>= 7
    return bytes(out + bytes([n]))


def revocation_list(authority, number, issued_at, serials, keys, signer=None):
    serials, keys = sorted(set(serials)), sorted(set(keys))
    deltas = [s - p for p, s in zip([0] + serials, serials)]
    body = (b"zlrevo01" + authority.public + struct.pack(">QQI", number, issued_at, len(serials))
            + b"".join(leb128(d) for d in deltas) + struct.pack(">I", len(keys)) + b"".join(keys))
    return body + (signer or authority).sign(REVOCATION_CONTEXT + body)


class Reader:
    """Bounded reads of a binary format: every field's end is checked before it is taken."""

    def __init__(self, data, what):
        self.data, self.at, self.what = data, 0, what

    def take(self, n, field):
        if self.at + n > len(self.data):
            raise ValueError("the %s ends inside its %s" % (self.what, field))
        chunk = self.data[self.at:self.at + n]
        self.at += n
        return chunk

    def uint(self, n, field):
        return int.from_bytes(self.take(n, field), "big")


def read_certificate(data):
    """The fields of a certificate, or ValueError; parsing only, as the document separates it
    from verifying."""
    if len(data) > 16384:
        raise ValueError("the certificate is larger than 16384 bytes")
    r = Reader(data, "certificate")
    if r.take(8, "magic") != b"zlcert01":
        raise ValueError("the certificate does not begin with zlcert01")
    cert = {"kind": r.uint(1, "kind")}
    if cert["kind"] not in (CLIENT, COMPONENT):
        raise ValueError("unknown certificate kind %d (1 client, 2 component)" % cert["kind"])
    cert["key"] = r.take(32, "key")
    cert["serial"] = r.uint(8, "serial")
    cert["validAfter"] = r.uint(8, "validAfter")
    cert["validBefore"] = r.uint(8, "validBefore")
    if cert["validAfter"] >= cert["validBefore"]:
        raise ValueError("the certificate's validity ends before it begins")
    cert["role"] = r.uint(1, "role")
    if cert["role"] not in ((1, 2) if cert["kind"] == CLIENT else (0,)):
        raise ValueError("the certificate's role is %d" % cert["role"])
    length = r.uint(2, "name length")
    if not 1 <= length <= 1024:
        raise ValueError("the name is %d bytes long (1 to 1024)" % length)
    cert["name"] = r.take(length, "name").decode("utf-8")  # UnicodeDecodeError is a ValueError
    count = r.uint(1, "principal count")
    if (count != 0) if cert["kind"] == CLIENT else not 1 <= count <= 32:
        raise ValueError("the certificate lists %d principals" % count)
    cert["principals"] = []
    for i in range(count):
        n = r.uint(1, "principals")
        if n == 0:
            raise ValueError("principal %d is empty" % (i + 1))
        cert["principals"].append(r.take(n, "principals").decode("ascii"))
    if len(set(cert["principals"])) != count:
        raise ValueError("a principal repeats another")
    cert["authority"] = r.take(32, "authority")
    cert["signed"] = CERTIFICATE_CONTEXT + data[:r.at]
    cert["signature"] = r.take(64, "signature")
    if r.at != len(data):
        raise ValueError("%d bytes follow the signature" % (len(data) - r.at))
    return cert


def verifies(signature, message, public):
    try:
        crypto_sign_open(signature + message, public)
        return True
    except BadSignatureError:
        return False


def host_pattern_covers(pattern, host, port):
    """One pattern of an @cert-authority line of a known-components file: a host with * and ?,
    optionally :port or :*."""
    if pattern.startswith("["):
        end = pattern.index("]") + 1
        host_part, rest = pattern[:end], pattern[end:]
    else:
        host_part, _, rest = pattern.partition(":")
        rest = ":" + rest if rest else ""
    if rest and rest not in (":*", ":%d" % port):
        return False
    expression = "".join(".*" if c == "*" else "." if c == "?" else re.escape(c)
                         for c in host_part)
    return re.fullmatch(expression, host.lower()) is not None


def covers(patterns, host, port):
    if any(p.startswith("!") and host_pattern_covers(p[1:], host, port) for p in patterns):
        return False
    return any(not p.startswith("!") and host_pattern_covers(p, host, port) for p in patterns)


def check_component_certificate(text, component_key, authorities, host, port, now):
    """The client's checks of a component's certificate, in the document's order; returns None
    when it may be accepted, else the reason."""
    try:
        cert = read_certificate(base64.b64decode(text, validate=True))
    except ValueError as e:
        return "it is malformed: %s" % e
    if cert["kind"] != COMPONENT:
        return "it is a client's certificate"
    if not any(key == cert["authority"] and covers(patterns, host, port)
               for patterns, key in authorities):
        return "it is signed by authority %s, which no line trusts" % fingerprint(
            cert["authority"])
    if not verifies(cert["signature"], cert["signed"], cert["authority"]):
        return "it does not verify: it is not signed by the authority it names"
    if "%s:%d" % (host.lower(), port) not in cert["principals"]:
        return "it does not name %s:%d among the addresses it certifies" % (host, port)
    if not cert["validAfter"] - 300 <= now < cert["validBefore"]:
        return "it is not valid now"
    if cert["key"] != component_key:
        return "it certifies the key %s, not the one the component names" % fingerprint(
            cert["key"])
    return None


def keys_worked_example(doc_path):
    text = "".join(open(doc_path, encoding="utf-8").read().split())
    authority = Authority(bytes.fromhex(
        "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"))
    alice = base64.b64decode("hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=")
    bob = base64.b64decode("3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=")
    client = certificate(authority, CLIENT, alice, 17, 1798761600, 1830297600, 2,
                         "Ann (ops laptop)")
    component = certificate(authority, COMPONENT, bob, 18, 1798761600, 2 ** 64 - 1, 0,
                            "gateway-1", ["gw-1.plant.example:15903", "[fe80::1]:15903"])
    revocations = revocation_list(authority, 2, 1801440000, [5, 17, 300], [bob])
    shown = {
        "authority's private file": "zelto-ed25519-authority-private%s%s" % (
            key_b64(authority.seed), key_b64(authority.public)),
        "authority's public key": authority.public.hex(),
        "authority's fingerprint": fingerprint(authority.public),
        "client certificate": client.hex(),
        "client certificate's line": "zelto-x25519-cert" + key_b64(client),
        "client certificate's fingerprint": fingerprint(client),
        "component certificate": component.hex(),
        "component certificate in base64": key_b64(component),
        "component certificate's fingerprint": fingerprint(component),
        "revocation list": revocations.hex(),
        "revocation list in base64": key_b64(revocations),
    }
    for what, value in shown.items():
        check(value in text, "keys.md shows the worked example's " + what)
    check(len(client) == 181 and len(component) == 215 and len(revocations) == 164,
          "the worked example's sizes: %d, %d, %d bytes" % (
              len(client), len(component), len(revocations)))
    check(b"".join(leb128(d) for d in (5, 12, 283)) == bytes.fromhex("050c9b02"),
          "serials 5, 17 and 300 are written 05 0c 9b02")
    for what, data in (("client", client), ("component", component)):
        cert = read_certificate(data)
        check(verifies(cert["signature"], cert["signed"], authority.public),
              "the %s certificate reads back and its signature verifies" % what)
    check(check_component_certificate(key_b64(component), bob, [(["*.plant.example"],
                                                                 authority.public)],
                                      "gw-1.plant.example", 15903, 1801440000) is None,
          "the worked example's component certificate passes the client's checks")


def main():
    zlsample = sys.argv[1]
    doc = sys.argv[2] if len(sys.argv) > 2 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "docs", "management-protocol.md")
    worked_example(doc)
    keys_worked_example(os.path.join(os.path.dirname(doc), "keys.md"))
    live(zlsample)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
