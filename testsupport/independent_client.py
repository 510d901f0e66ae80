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
import socket
import struct
import subprocess
import sys
import tempfile
import time

from nacl.bindings import (crypto_aead_chacha20poly1305_ietf_decrypt,
                           crypto_aead_chacha20poly1305_ietf_encrypt, crypto_scalarmult,
                           crypto_scalarmult_base)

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


def main():
    zlsample = sys.argv[1]
    doc = sys.argv[2] if len(sys.argv) > 2 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "docs", "management-protocol.md")
    worked_example(doc)
    live(zlsample)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
