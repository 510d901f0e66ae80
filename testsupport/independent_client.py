#!/usr/bin/env python3
"""A management client written from docs/management-protocol.md and docs/keys.md alone, with
PyNaCl, hashlib and hmac, run against the real zlsample: the contract checked from the outside.

  independent_client.py ZLSAMPLE [DOC]

1. Recomputes the document's worked example from its inputs, version 3 and version 4 under load
   (the challenge and the proof), and checks that the document shows every value (the document
   with blanks removed, as the C++ test reads it).
2. Makes its own key pairs and files, starts zlsample with them on a free loopback port, and
   speaks version 3 to it: a first flight answered behind the welcome, sealed requests after it,
   the refusals of an unknown client and of a hello without a handshake (with componentKey), a
   monitor's request outside its role, and the audit trail's line for a change.
3. Recomputes the worked example of docs/keys.md (the authority, both kinds of certificate, the
   revocation list) with encoders written from that page alone.
4. Makes a fleet authority of its own, writes a component's certificate, clients file and
   revocation file in those formats, starts zlsample with them and speaks version 4: first
   contact on one connection (the key message, the component's certificate checked, the client's
   certificate in front of the first flight), the audit line of a certified admin's change, the
   refusals of certificates that may not be taken, the second try on the same connection, a
   revocation list handed over the port and its refusals, and version 3 still served.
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


def request(rid, op, args=None):
    return {"args": args or {}, "id": rid, "op": op, "type": "request"}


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
    under_load(text, seq)


def under_load(text, seq):
    """The worked example's version 4 handshake under load: the challenge and the proof."""
    prologue = b"zl-management" + struct.pack(">II", 3, 4)
    ks = crypto_scalarmult_base(seq(0x41))
    client = Initiator(prologue, seq(0x01), ks, seq(0x21))
    m1 = client.message1(frame(compact(request(1, "getName"))))
    challenge = bytes(range(0xc0, 0xd0))
    ss = crypto_scalarmult(seq(0x01), ks)
    k = hmac.new(ss, b"zl-management proof", hashlib.sha256).digest()
    hint = hmac.new(k, b"hint" + challenge, hashlib.sha256).digest()[:16]
    mac = hmac.new(k, b"mac" + challenge + m1, hashlib.sha256).digest()[:16]
    hello = compact({"noise": m1.hex(), "proof": {"challenge": challenge.hex(), "hint": hint.hex(),
                                                  "mac": mac.hex()},
                     "protocol": "zl-management", "type": "hello", "versions": [3, 4]})
    ke_private = seq(0x61)
    ke = crypto_scalarmult_base(ke_private)
    h, ck = sha256(client.h + ke), client.ck
    ck, _ = hkdf(ck, crypto_scalarmult(ke_private, client.e_public))
    ck, key = hkdf(ck, crypto_scalarmult(ke_private, client.s_public))
    m2 = ke + encrypt(key, 0, h, struct.pack(">I", 4))
    check(client.read_message2(m2) == struct.pack(">I", 4), "message 2 under load carries 4")
    shown = {
        "prologue": prologue.hex(),
        "ss": ss.hex(),
        "K": k.hex(),
        "hint": hint.hex(),
        "challenge message": compact({"challenge": challenge.hex(), "type": "challenge"}).decode(),
        "message 1": m1.hex(),
        "mac": mac.hex(),
        "hello with the proof": hello.decode(),
        "hello's length": "%08x" % len(hello),
        "message 2": m2.hex(),
        "welcome": compact({"auth": "noise-ik", "noise": m2.hex(), "type": "welcome",
                            "version": 4}).decode(),
    }
    for what, value in shown.items():
        check(value in text, "the document shows the version 4 example's " + what)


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


def start_component(zlsample, work, options, port=None):
    """zlsample on a free loopback port, once it accepts connections."""
    port = port or free_port()
    errors = os.path.join(work, "zlsample.stderr")
    with open(errors, "wb") as stderr:
        process = subprocess.Popen([zlsample, "--port", str(port), "--log-dir", work] + options,
                                   stdout=subprocess.DEVNULL, stderr=stderr)
    deadline = time.monotonic() + 30
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return process, port
        except OSError:
            if time.monotonic() > deadline or process.poll() is not None:
                process.kill()
                process.wait(10)
                raise RuntimeError("zlsample did not start: %s" % open(
                    errors, errors="replace").read().strip())
            time.sleep(0.02)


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
    process, port = start_component(zlsample, work, [
        "--key-file", os.path.join(work, "component.key"), "--clients-file",
        os.path.join(work, "clients")])
    try:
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
    fewest, most = (0, 0) if cert["kind"] == CLIENT else (1, 32)
    if not fewest <= count <= most:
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
    when it may be accepted, else the reason. This client holds no revocation list of its own,
    so the check against one does not arise."""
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


# Version 4 against a live zlsample: a fleet authority of our own.

V4_PROLOGUE = b"zl-management" + struct.pack(">II", 3, 4)


def utc(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def certificate_frame(cert):
    return frame(compact({"certificate": key_b64(cert), "type": "certificate"}))


def hello4(conn, component_key, client_private, payload, versions=(3, 4)):
    """Sends a keyed hello (message 1 made for component_key) and returns the handshake state and
    the component's answer."""
    prologue = b"zl-management" + b"".join(struct.pack(">I", v) for v in versions)
    client = Initiator(prologue, client_private, component_key, os.urandom(32))
    conn.send(frame(compact({"noise": client.message1(payload).hex(), "protocol": "zl-management",
                             "type": "hello", "versions": list(versions)})))
    return client, json.loads(conn.frame())


def welcomed(client, welcome, version):
    return (welcome.get("type") == "welcome" and welcome.get("auth") == "noise-ik"
            and welcome.get("version") == version
            and client.read_message2(bytes.fromhex(welcome["noise"])) == struct.pack(">I", version))


def closed(conn):
    try:
        conn.frame()
        return False
    except EOFError:
        return True
    except socket.timeout:
        return False


def wait_for_log(path, pattern, seconds=5):
    """The audit line matching pattern, waiting for the component to write it; None when it did
    not come in time."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            text = open(path, encoding="utf-8", errors="replace").read()
        except FileNotFoundError:
            text = ""
        found = re.search(pattern, text, re.M)
        if found or time.monotonic() > deadline:
            return found and found.group(0)
        time.sleep(0.05)


class Fleet:
    """An authority, a second one the component trusts for monitors only, a stranger, and the
    component's files written in the formats of keys.md."""

    def __init__(self, work, port):
        self.now = int(time.time())
        self.ca = Authority(os.urandom(32))
        self.monitors_ca = Authority(os.urandom(32))
        self.stranger_ca = Authority(os.urandom(32))
        self.component_private = os.urandom(32)
        self.component_key = write_private_key(os.path.join(work, "component.key"),
                                               self.component_private)
        self.plain_private = os.urandom(32)
        self.certified = {}
        later = self.now + 10 * 365 * 86400
        self.component_cert = certificate(self.ca, COMPONENT, self.component_key, 1,
                                          self.now - 3600, later, 0, "zlsample under test",
                                          ["127.0.0.1:%d" % port, "localhost:%d" % port])
        for who, authority, serial, role, name, valid in (
                ("admin", self.ca, 101, "admin", "Cecil Admin", (self.now - 3600, later)),
                ("monitor", self.ca, 102, "monitor", "Mona Monitor", (self.now - 3600, later)),
                ("lost", self.ca, 103, "monitor", "Lost Laptop", (self.now - 3600, later)),
                ("expired", self.ca, 104, "admin", "Old Eve", (self.now - 7200, self.now - 3600)),
                ("overreach", self.monitors_ca, 201, "admin", "Otto", (self.now - 3600, later)),
                ("stranger", self.stranger_ca, 301, "admin", "Sid", (self.now - 3600, later))):
            private = os.urandom(32)
            key = crypto_scalarmult_base(private)
            self.certified[who] = (private, key, certificate(authority, CLIENT, key, serial,
                                                             valid[0], valid[1],
                                                             ROLE_CODES[role], name))
        self.clients_file = os.path.join(work, "clients")
        with open(self.clients_file, "w") as f:
            f.write("# break-glass\nadmin zelto-x25519 %s ann\n"
                    "@cert-authority monitor,admin zelto-ed25519 %s plant fleet CA\n"
                    "@cert-authority monitor zelto-ed25519 %s monitors only CA\n" % (
                        key_b64(crypto_scalarmult_base(self.plain_private)),
                        key_b64(self.ca.public), key_b64(self.monitors_ca.public)))
        self.certificate_file = os.path.join(work, "component.key-cert.pub")
        with open(self.certificate_file, "w") as f:
            f.write("zelto-x25519-cert %s zlsample under test\n" % key_b64(self.component_cert))
        self.revocation_file = os.path.join(work, "revocations")
        self.first_list = revocation_list(self.ca, 1, self.now - 3600, [7], [])
        with open(self.revocation_file, "wb") as f:
            f.write(self.first_list)

    def options(self, work):
        return ["--key-file", os.path.join(work, "component.key"), "--clients-file",
                self.clients_file, "--certificate-file", self.certificate_file,
                "--revocation-file", self.revocation_file]


def expired_text(valid_before, clocks, floor):
    """The refusal of an expired client certificate, for each second the component's clock may
    have read."""
    texts = set()
    for now in clocks:
        if now >= floor:
            texts.add("expired at %s and the clock here reads %s: renew the certificate, or set the "
                      "clock right if it is wrong" % (utc(valid_before), utc(now)))
        else:
            texts.add("expired at %s, before %s, the earliest the time can be (the clock here "
                      "reads %s, which cannot be right): renew the certificate, and set the clock "
                      "right" % (utc(valid_before), utc(floor), utc(now)))
    return texts


def live_version4(zlsample):
    work = tempfile.mkdtemp()
    # The component's certificate names its port, so the port is chosen before the files.
    port = free_port()
    fleet = Fleet(work, port)
    process, _ = start_component(zlsample, work, fleet.options(work), port)
    log = os.path.join(work, "zlsample.log")
    try:
        version4_first_contact(fleet, port, log)
        version4_refused_certificates(fleet, port)
        version4_second_try(fleet, port, log)
        version4_revocation(fleet, port, log)
        version4_serves_version3(fleet, port)
    finally:
        process.kill()
        process.wait(10)


def certified_session(fleet, port, who, flight=()):
    """A handshake by a certified client that already knows the component's key."""
    private, _, cert = fleet.certified[who]
    conn = Connection(port)
    payload = certificate_frame(cert) + b"".join(frame(compact(r)) for r in flight)
    client, answer = hello4(conn, fleet.component_key, private, payload)
    return conn, client, answer


def version4_first_contact(fleet, port, log):
    admin_private, admin_key, admin_cert = fleet.certified["admin"]
    conn = Connection(port)
    conn.send(frame(compact({"protocol": "zl-management", "type": "hello", "versions": [3, 4]})))
    offer = json.loads(conn.frame())
    check(offer == {"componentCertificate": key_b64(fleet.component_cert),
                    "componentKey": key_b64(fleet.component_key), "type": "key"},
          "a version 4 hello without noise gets the key message with the certificate: %s" % offer)
    offered_key = base64.b64decode(offer.get("componentKey", ""))
    reason = check_component_certificate(offer.get("componentCertificate", ""), offered_key,
                                         [(["127.0.0.*:%d" % port], fleet.ca.public)],
                                         "127.0.0.1", port, int(time.time()))
    check(reason is None, "the offered certificate passes the client's checks: %s" % reason)
    # What the client's checks must refuse, each by its own check.
    offered = base64.b64decode(offer.get("componentCertificate", ""))
    altered = offered[:-1] + bytes([offered[-1] ^ 1]) if offered else b""
    later = int(time.time()) + 20 * 365 * 86400
    for what, cert, key, host, patterns, authority, now, reason in (
            ("another authority", offered, offered_key, "127.0.0.1", ["127.0.0.1"],
             fleet.stranger_ca.public, None, "it is signed by authority"),
            ("a negated host", offered, offered_key, "127.0.0.1", ["!127.0.0.1", "*"],
             fleet.ca.public, None, "it is signed by authority"),
            ("an altered signature", altered, offered_key, "127.0.0.1", ["*"], fleet.ca.public,
             None, "it does not verify"),
            ("another address", offered, offered_key, "127.0.0.2", ["127.0.0.*"],
             fleet.ca.public, None, "it does not name 127.0.0.2:%d" % port),
            ("a clock past its validity", offered, offered_key, "127.0.0.1", ["*"],
             fleet.ca.public, later, "it is not valid now"),
            ("another component key", offered, os.urandom(32), "127.0.0.1", ["*"],
             fleet.ca.public, None, "it certifies the key")):
        got = check_component_certificate(key_b64(cert), key, [(patterns, authority)], host,
                                          port, now or int(time.time()))
        check(got is not None and got.startswith(reason),
              "the client's checks refuse the certificate under %s: %s" % (what, got))
    client, welcome = hello4(conn, offered_key, admin_private,
                             certificate_frame(admin_cert) + frame(compact(request(1, "getName"))))
    check(welcomed(client, welcome, 4),
          "the keyed hello on the same connection, certificate first, is welcomed with version 4: "
          "%s" % welcome)
    name = client.open(conn.frame())
    check(name == {"id": 1, "ok": True, "result": "zlsample", "type": "response"},
          "the first flight behind the certificate is answered: %s" % name)
    conn.send(client.seal(compact(request(2, "setLogLevel", {"level": "DEBUG"}))))
    answer = client.open(conn.frame())
    check(answer == {"id": 2, "ok": True, "result": None, "type": "response"},
          "a certified admin's change is carried out: %s" % answer)
    conn.send(client.seal(compact(request(3, "getLogLevel"))))
    answer = client.open(conn.frame())
    check(answer.get("result") == "DEBUG", "and took effect: %s" % answer)
    conn.close()
    line = wait_for_log(log, r'^.*audit: client "Cecil Admin" %s \(admin, certificate 101 of '
                        r'authority "plant fleet CA"\) from 127\.0\.0\.1:\d+: setLogLevel '
                        r'\{"level":"DEBUG"\}: ok$' % re.escape(fingerprint(admin_key)))
    check(line is not None, "the audit trail names the certificate: %s" % line)

    # A certified monitor: its certificate's name in the permission text.
    conn, client, welcome = certified_session(fleet, port, "monitor")
    check(welcomed(client, welcome, 4), "a certified monitor is welcomed: %s" % welcome)
    conn.send(client.seal(compact(request(1, "setLogLevel", {"level": "INFO"}))))
    refused = client.open(conn.frame())
    check(refused == {"error": 'permission denied: setLogLevel needs the admin role, and client '
                               '"Mona Monitor" has the monitor role', "id": 1, "ok": False,
                      "type": "response"}, "with the role its certificate grants: %s" % refused)
    conn.close()


def version4_refused_certificates(fleet, port):
    prefix = "authentication failed: the client's certificate "
    floor = max(RELEASE_FLOOR, fleet.now - 3600)
    for who, what, texts in (
            ("overreach", "an admin certificate of the monitors' authority", {'grants the admin role, which authority "monitors only CA" may not '
                           'grant here'}),
            ("expired", "an expired certificate", None),
            ("stranger", "a certificate of an untrusted authority", {"is signed by an authority not trusted here (%s)" %
                          fingerprint(fleet.stranger_ca.public)})):
        before = int(time.time())
        conn, client, error = certified_session(fleet, port, who, [request(1, "getName")])
        if texts is None:
            texts = expired_text(fleet.now - 3600, range(before, int(time.time()) + 1), floor)
        check(error.get("type") == "error" and set(error) == {"message", "type"}
              and error.get("message")[len(prefix):] in texts
              and error.get("message").startswith(prefix),
              "%s is refused: %s" % (what, error))
        check(closed(conn), "and the connection ends")
        conn.close()
    # A certificate for another key than message 1's.
    private, _, _ = fleet.certified["monitor"]
    _, other_key, other_cert = fleet.certified["admin"]
    conn = Connection(port)
    _, error = hello4(conn, fleet.component_key, private, certificate_frame(other_cert))
    check(error == {"message": prefix + "is for another key (%s)" % fingerprint(other_key),
                    "type": "error"}, "a certificate of another key is refused: %s" % error)
    conn.close()
    # A plainly listed key: its line decides, whatever certificate frame comes with it.
    for what, cert_frame in (
            ("an untrusted authority's certificate", certificate_frame(
                fleet.certified["stranger"][2])),
            ("a frame that holds no certificate", frame(compact({"certificate": "AAAA",
                                                                 "type": "certificate"})))):
        conn = Connection(port)
        client, welcome = hello4(conn, fleet.component_key, fleet.plain_private,
                                 cert_frame + frame(compact(request(1, "getName"))))
        check(welcomed(client, welcome, 4) and client.open(conn.frame()).get("result") ==
              "zlsample", "a plainly listed key is served with %s: %s" % (what, welcome))
        conn.close()


def version4_second_try(fleet, port, log):
    admin_private, admin_key, admin_cert = fleet.certified["admin"]
    # Message 1 made for a key the component no longer has: it names its own, with its
    # certificate, and waits for the hello again.
    conn = Connection(port)
    _, error = hello4(conn, crypto_scalarmult_base(os.urandom(32)), admin_private,
                      certificate_frame(admin_cert) + frame(compact(request(1, "getUptime"))))
    check(error == {"again": True, "componentCertificate": key_b64(fleet.component_cert),
                    "componentKey": key_b64(fleet.component_key),
                    "message": "authentication failed: the handshake was not made for this "
                               "component's key", "type": "error"},
          "a hello for another key is refused with again and the certificate: %s" % error)
    offered = base64.b64decode(error.get("componentKey", ""))
    reason = check_component_certificate(error.get("componentCertificate", ""), offered,
                                         [(["127.0.0.1:*"], fleet.ca.public)], "127.0.0.1", port,
                                         int(time.time()))
    check(reason is None, "the certificate of the refusal passes the client's checks: %s" % reason)
    client, welcome = hello4(conn, offered, admin_private,
                             certificate_frame(admin_cert) + frame(compact(request(7, "getName"))))
    check(welcomed(client, welcome, 4),
          "message 1 made again for the key offered is welcomed on the same connection: %s"
          % welcome)
    answer = client.open(conn.frame())
    check(answer == {"id": 7, "ok": True, "result": "zlsample", "type": "response"},
          "only the second first flight is answered: %s" % answer)
    conn.close()

    # A client key not listed, without its certificate: told that certificates are read.
    conn = Connection(port)
    _, error = hello4(conn, fleet.component_key, admin_private, frame(compact(request(1, "ping"))))
    check(error == {"again": True, "certificates": True,
                    "message": "authentication failed: the client key %s is not accepted here"
                               % fingerprint(admin_key), "type": "error"},
          "an unlisted key without a certificate is told certificates are read: %s" % error)
    client, welcome = hello4(conn, fleet.component_key, admin_private,
                             certificate_frame(admin_cert) + frame(compact(request(2, "ping"))))
    check(welcomed(client, welcome, 4), "the hello again with the certificate is welcomed: %s"
          % welcome)
    answer = client.open(conn.frame())
    check(answer == {"id": 2, "ok": True, "result": True, "type": "response"},
          "and its first flight answered: %s" % answer)
    conn.close()

    # One second try per connection: a refusal of the second hello ends the connection.
    conn = Connection(port)
    _, first = hello4(conn, fleet.component_key, admin_private, b"")
    _, second = hello4(conn, fleet.component_key, admin_private, b"")
    check(first.get("again") is True and second == {
        "certificates": True, "message": "authentication failed: the client key %s is not accepted "
                                         "here" % fingerprint(admin_key), "type": "error"},
          "the refusal of the second hello carries no again: %s" % second)
    check(closed(conn), "and ends the connection")
    local = conn.sock.getsockname()[1]
    conn.close()
    # Both refusals of that connection are in the audit trail, the one with again too.
    refused = (r'audit: handshake refused from 127\.0\.0\.1:%d: authentication failed: the client '
               r'key %s is not accepted here$' % (local, re.escape(fingerprint(admin_key))))
    deadline = time.monotonic() + 5
    while True:
        lines = re.findall(refused, open(log, encoding="utf-8", errors="replace").read(), re.M)
        if len(lines) >= 2 or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    check(len(lines) == 2, "the refusal sent with again is audited as the final one is: %s" % lines)


def version4_revocation(fleet, port, log):
    _, monitor_key, _ = fleet.certified["monitor"]
    _, lost_key, _ = fleet.certified["lost"]
    # The monitor holds a connection open while its certificate is revoked.
    watched, watched_client, welcome = certified_session(fleet, port, "monitor")
    check(welcomed(watched_client, welcome, 4), "the monitor to be revoked is welcomed")
    admin, client, welcome = certified_session(fleet, port, "admin")
    check(welcomed(client, welcome, 4), "the admin who hands the list over is welcomed")
    issued = int(time.time()) - 60
    newer = revocation_list(fleet.ca, 2, issued, [7, 102, 10 ** 12], [lost_key])
    rid = iter(range(1, 100))

    def call(op, args=None):
        admin.send(client.seal(compact(request(next(rid), op, args))))
        return client.open(admin.frame())

    answer = call("setRevocationList", {"list": key_b64(newer)})
    check(answer.get("ok") is True and answer.get("result") == {
        "authority": fingerprint(fleet.ca.public), "issuedAt": str(issued), "keys": 1,
        "number": "2", "serials": 3}, "a newer signed list is taken: %s" % answer)
    try:
        shut = watched_client.open(watched.frame())
    except (EOFError, OSError) as e:
        shut = str(e)
    check(shut == {"message": "closed: the client's certificate was revoked", "type": "error"},
          "the revoked monitor's connection ends, told why: %s" % shut)
    check(closed(watched), "and is closed")
    watched.close()
    check(open(fleet.revocation_file, "rb").read() == newer,
          "the list taken is the revocation file now")
    answer = call("getRevocationLists")
    check(answer.get("result") == {"lists": [{
        "authority": fingerprint(fleet.ca.public), "issuedAt": str(issued), "keys": 1,
        "number": "2", "serials": 3}]}, "getRevocationLists shows it: %s" % answer)

    prefix = "authentication failed: the client's certificate "
    for who, text in (("monitor", 'serial 102 is revoked by authority "plant fleet CA"'),
                      ("lost", 'key is revoked by authority "plant fleet CA"')):
        conn, _, error = certified_session(fleet, port, who)
        check(error == {"message": prefix + text, "type": "error"},
              "the revoked %s certificate is refused: %s" % (who, error))
        conn.close()

    forged = revocation_list(fleet.ca, 3, issued, [7], [], signer=fleet.stranger_ca)
    for what, list_bytes, text in (
            ("an equal number", newer, "number 2 is not newer than the list in force (number 2)"),
            ("an older number", fleet.first_list,
             "number 1 is not newer than the list in force (number 2)"),
            ("a forged signature", forged, "the signature does not verify"),
            ("another authority", revocation_list(fleet.stranger_ca, 9, issued, [101], []),
             "its authority %s is not trusted here" % fingerprint(fleet.stranger_ca.public))):
        answer = call("setRevocationList", {"list": key_b64(list_bytes)})
        check(answer.get("ok") is False and answer.get("error") == "revocation list refused: "
              + text, "%s is refused: %s" % (what, answer))
    check(open(fleet.revocation_file, "rb").read() == newer,
          "and the revocation file keeps the list in force")
    answer = call("ping")
    check(answer.get("result") is True, "the admin's connection stays usable")
    admin.close()

    checks = (
        (r'audit: revocation list 2 of authority "plant fleet CA" %s in force: 3 serials, 1 keys$'
         % re.escape(fingerprint(fleet.ca.public)), "the audit trail logs the list in force"),
        (r'audit: client "Mona Monitor" %s \(certificate 102 of authority "plant fleet CA"\) from '
         r'127\.0\.0\.1:\d+: closed: certificate revoked$' % re.escape(fingerprint(monitor_key)),
         "the audit trail logs the revoked client's disconnection"),
        (r'audit: client "Cecil Admin" \S+ \(admin, certificate 101 of authority "plant fleet CA"\)'
         r' from 127\.0\.0\.1:\d+: setRevocationList \{"authority":"%s","number":"2"\}: ok$'
         % re.escape(fingerprint(fleet.ca.public)), "and the change with its arguments"))
    for pattern, what in checks:
        line = wait_for_log(log, pattern)
        check(line is not None, "%s: %s" % (what, line))


def version4_serves_version3(fleet, port):
    # A version 3 client: no key message, no certificate, no second try.
    conn = Connection(port)
    conn.send(frame(compact({"protocol": "zl-management", "type": "hello", "versions": [3]})))
    error = json.loads(conn.frame())
    check(error == {"componentKey": key_b64(fleet.component_key),
                    "message": "authentication required: this component accepts only clients "
                               "whose keys it lists", "type": "error"},
          "a version 3 hello without noise gets the version 3 refusal: %s" % error)
    conn.close()
    conn = Connection(port)
    client, welcome = hello4(conn, fleet.component_key, fleet.plain_private,
                             frame(compact(request(1, "getName"))), versions=(3,))
    check(welcomed(client, welcome, 3), "a plainly listed key offering [3] is served as version 3")
    answer = client.open(conn.frame())
    check(answer.get("result") == "zlsample", "and answered: %s" % answer)
    conn.close()
    conn = Connection(port)
    _, error = hello4(conn, crypto_scalarmult_base(os.urandom(32)), fleet.plain_private, b"",
                      versions=(3,))
    check(error == {"componentKey": key_b64(fleet.component_key),
                    "message": "authentication failed: the handshake was not made for this "
                               "component's key", "type": "error"},
          "a version 3 hello for another key: no certificate, no second try: %s" % error)
    conn.close()
    admin_private, admin_key, _ = fleet.certified["admin"]
    conn = Connection(port)
    _, error = hello4(conn, fleet.component_key, admin_private, b"", versions=(3,))
    check(error == {"message": "authentication failed: the client key %s is not accepted here"
                               % fingerprint(admin_key), "type": "error"},
          "a certified key offering [3] is refused as unlisted: %s" % error)
    conn.close()
    # A plainly listed key offering [3,4]: version 4, its plain line deciding.
    conn = Connection(port)
    client, welcome = hello4(conn, fleet.component_key, fleet.plain_private, b"")
    check(welcomed(client, welcome, 4), "a plainly listed key offering [3,4] gets version 4")
    conn.close()


def main():
    zlsample = sys.argv[1]
    doc = sys.argv[2] if len(sys.argv) > 2 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "docs", "management-protocol.md")
    worked_example(doc)
    keys_worked_example(os.path.join(os.path.dirname(doc), "keys.md"))
    live(zlsample)
    live_version4(zlsample)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
