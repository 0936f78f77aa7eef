"""The local service's control port as the client library sees it, built on
json_peer's frames: anonymous TLS 1.2 with the suites the library's own
context offers (ADH-AES256-SHA on the 2048-bit MODP group, then
AECDH-AES256-SHA for a TLS library without the finite-field suites) on a
fixed loopback port, one connection after
another, answering each command by rules.

  control_service.py [--port N] [--mute] [--no-status] [--rule CMD=JSON]...
                     [--silent CMD]...

--port 0 (the default) lets the kernel pick; a restarted stand-in given the
port it printed is found again. --mute accepts TCP and never speaks TLS.
As the service does, each connection is first sent a "service_status" (no
identity, both drivers fine; STATUS below); --no-status leaves it out, as a
service that is slow to speak.
Prints "READY <port>", then for each connection "CONNECTED <n>" and what
arrives: "FRAME <compact JSON, keys sorted>", "KEEPALIVE" (answered with a
keep-alive), "EOF". A message with "cmd" and without "err" is a command: it is
answered with {"cmd", "tag", "err": "OK"}, or with its rule's members instead
of "err": "OK", or not at all when the command is silent.

Standard input, one line each, acknowledged with "DONE <word>":

  rule <cmd> <json object>   members of the answer (give "err" yourself)
  silent <cmd>               never answer it
  send <json>                one message to the current connection
  burst <json array>         every message of the array in one write
  pong on|off                answer keep-alives (on at start)
  close                      ends the current connection
  greet <json>               one more message sent to each later connection
                             right after its handshake
  ungreet                    later connections get no greeting
"""
import argparse
import json
import os
import select
import socket
import ssl
import struct
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from json_peer import encode  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from quiet_stop import stop_quietly  # noqa: E402

import cbor2  # noqa: E402

# The 2048-bit MODP group (RFC 3526), as the library's own context uses.
MODP_2048 = """-----BEGIN DH PARAMETERS-----
MIIBCAKCAQEA///////////JD9qiIWjCNMTGYouA3BzRKQJOCIpnzHQCC76mOxOb
IlFKCHmONATd75UZs806QxswKwpt8l8UN0/hNW1tUcJF5IW1dmJefsb0TELppjft
awv/XLb0Brft7jhr+1qJn6WunyQRfEsf5kkoZlHs5Fs9wgB8uKFjvwWY2kg2HFXT
mmkWP6j9JM9fg2VdI9yjrZYcYvNWIIVSu57VKQdwlpZtZww1Tkq8mATxdGwIyhgh
fDKQXkYuNs474553LBgOhgObJ4Oi7Aeij7XFXfBvTFLJ3ivL9pVYFxg5lUl86pVq
5RXSJhiY+gUQFXKOWoqsqmj//////////wIBAg==
-----END DH PARAMETERS-----
"""


# What a service without an account tells each client first.
STATUS = {"cmd": "service_status", "tag": "status-0",
          "status": {"ssl": {"crt_exists": False, "crt_valid": False},
                     "server": {"connected": False, "logged": False},
                     "pipe": {"created": True, "connected": True},
                     "usb": {"listen_port": False, "external_ip": False,
                             "driver_usb_ok": True, "driver_serial_ok": True}}}


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def compact(message):
    return json.dumps(message, separators=(",", ":"), sort_keys=True)


def decode(body):
    kind, payload = body[0], body[1:]
    if kind == 3:
        return cbor2.loads(payload)
    if kind == 4:
        return cbor2.loads(zlib.decompress(payload))
    return json.loads(payload)


def make_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.set_ciphers("ADH-AES256-SHA:AECDH-AES256-SHA:@SECLEVEL=0")
    with tempfile.NamedTemporaryFile("w", suffix=".pem", delete=False) as f:
        f.write(MODP_2048)
    try:
        context.load_dh_params(f.name)
    finally:
        os.unlink(f.name)
    return context


class Service:
    def __init__(self, rules, silent):
        self.rules = rules
        self.silent = silent
        self.link = None
        self.pending = b""
        self.pong = True
        self.greetings = []

    def drop(self):
        if self.link is not None:
            try:
                self.link.close()
            except OSError:
                pass
        self.link = None
        self.pending = b""

    def write(self, data):
        if self.link is None:
            say("BAD no connection")
            return
        try:
            self.link.sendall(data)
        except (ssl.SSLError, OSError) as e:
            say(f"BAD write: {e}")

    def answer(self, message):
        cmd = message.get("cmd")
        if cmd in self.silent:
            return
        reply = dict(self.rules.get(cmd, {"err": "OK"}))
        reply["cmd"] = cmd
        reply["tag"] = message.get("tag")
        self.write(encode(3, reply))

    def read(self):
        try:
            data = self.link.recv(1 << 20)
        except ssl.SSLWantReadError:
            return
        except (ssl.SSLError, OSError):
            data = b""
        if not data:
            say("EOF")
            self.drop()
            return
        self.pending += data
        while len(self.pending) >= 4:
            (length,) = struct.unpack("<I", self.pending[:4])
            if length == 0:
                self.pending = self.pending[4:]
                say("KEEPALIVE")
                if self.pong:
                    self.write(b"\0\0\0\0")
                continue
            if len(self.pending) < 4 + length:
                break
            body = self.pending[4:4 + length]
            self.pending = self.pending[4 + length:]
            try:
                message = decode(body)
            except Exception as e:  # noqa: BLE001 - any fault is the sender's
                say(f"BAD undecodable payload: {e}")
                continue
            say("FRAME " + compact(message))
            if isinstance(message, dict) and "cmd" in message and "err" not in message:
                self.answer(message)

    def command(self, line):
        word, _, rest = line.partition(" ")
        if word == "rule":
            cmd, _, members = rest.partition(" ")
            self.rules[cmd] = json.loads(members)
            self.silent.discard(cmd)
        elif word == "silent":
            self.silent.add(rest)
        elif word == "send":
            self.write(encode(3, json.loads(rest)))
        elif word == "burst":
            self.write(b"".join(encode(3, m) for m in json.loads(rest)))
        elif word == "pong":
            self.pong = rest == "on"
        elif word == "close":
            self.drop()
        elif word == "greet":
            self.greetings.append(json.loads(rest))
        elif word == "ungreet":
            self.greetings = []
        say(f"DONE {word}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--mute", action="store_true")
    parser.add_argument("--no-status", action="store_true")
    parser.add_argument("--rule", action="append", default=[])
    parser.add_argument("--silent", action="append", default=[])
    args = parser.parse_args()
    stop_quietly()
    rules = {}
    for rule in args.rule:
        cmd, _, members = rule.partition("=")
        rules[cmd] = json.loads(members)
    service = Service(rules, set(args.silent))
    context = make_context()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(8)
    say(f"READY {listener.getsockname()[1]}")
    muted = []
    connections = 0
    stdin = sys.stdin.fileno()
    lines = b""
    while True:
        watched = [listener, stdin] + ([service.link] if service.link is not None else [])
        if service.link is not None and service.link.pending():
            readable = [service.link]
        else:
            readable = select.select(watched, [], [])[0]
        if listener in readable:
            raw, _ = listener.accept()
            if args.mute:
                muted.append(raw)  # held open, never answered
                say("ACCEPTED")
            else:
                raw.settimeout(5)
                try:
                    link = context.wrap_socket(raw, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    say(f"BAD handshake: {e}")
                    raw.close()
                    link = None
                if link is not None:
                    link.settimeout(None)
                    service.drop()
                    service.link = link
                    connections += 1
                    say(f"CONNECTED {connections}")
                    if not args.no_status:
                        service.write(encode(3, STATUS))
                    for message in service.greetings:
                        service.write(encode(3, message))
        if stdin in readable:
            chunk = os.read(stdin, 65536)
            if not chunk:
                return 0
            lines += chunk
            while b"\n" in lines:
                line, lines = lines.split(b"\n", 1)
                service.command(line.decode())
        if service.link is not None and service.link in readable:
            service.read()


if __name__ == "__main__":
    sys.exit(main())
