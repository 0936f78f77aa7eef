"""A stand-in for the central server's message link, written from what a
node's session expects of it: TLS with a server certificate, the node's
certificate verified and its serial noted, "hello", answers to "login" and to
certificate renewals, and orders pushed on script. Several links at once.

  central.py --cert C --key K --ca CA.pem --ca-tool TOOL --ca-dir DIR [--port P]
             [--host H] [--broker]

Prints "READY <port>" once it listens on H (127.0.0.1 unless given). With
--broker (or "set broker on") it keeps the account model and brokers links
between the nodes (broker.py). Lines on standard input (each answered
"DONE <word>" when done):

  set <key> <value>    hello on|off, proto N, ping N, pong on|off,
                       login ok|ack|none|<error word>, nid T, server T,
                       x_accs JSON, x_banners JSON, answer on|off (other
                       requests answered "OK"), cert sign|garbage|other|
                       word:<w> (answer to "get_new_certificate"), days N,
                       drop_at <cmd>|- (close a link when that arrives)
  send <json>          to the newest live link ("tag" added when missing)
  sendto <id> <json>   to link <id>
  sendnode <nid> <json>  to the live link of node <nid> (brokering)
  broadcast <json>     to every live link
  node <nid> onl|off|del, conn <cid> <json>   see broker.py
  raw <hex>            bytes as they are, to the newest live link
  garbage              a frame whose payload is no CBOR
  drop                 closes every live link
  stop | start         closes the listener and the links / listens again
  restart              stop, then start on the same port
  crash                as a server that dies and comes back with no memory of
                       connections: every link ends without a word, the
                       brokering forgets its connections, attempts and
                       timers, and the listener takes new links at once
  bench <n>            on the newest link: n "ping" commands and n keep-alives,
                       taking turns, each sent when the last was answered;
                       prints
                       "BENCH ping <p50> <p99> keepalive <p50> <p99>" in
                       microseconds (use with "set ping 0": the node's own
                       keep-alives would be counted as answers)
  deaf                 the newest link is read no more (what the node writes
                       piles up in its socket)
  quit

Printed, one line each:

A node's "node_logout" {"nid"} is answered "OK" (with brokering, only for a
node of the asker's own account), then the node with that id gets "goodbye"
{"reason": "deleted"} and, with brokering, the account's other nodes an
"inf_acc" diff with its "st" "del".

  LINK <id> serial <HEX> cn <common name>   a node's link is up
  NODE <id> nid <nid>                      brokering: the link's node logged in
  RECV <id> <compact JSON>                 a message arrived
  KEEPALIVE <id>                           a zero-length frame arrived
  SIGNED <id> serial <n>                   a renewal was signed
  EOF <id>                                 the link ended
  HANDSHAKE <reason>                       a handshake failed
  BAD <id> <reason>                        the node broke the protocol
"""
import argparse
import gc
import json
import os
import select
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import zlib

from broker import Broker  # noqa: E402 - next to this file

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "json_peer"))
from json_peer import COMPRESS_ABOVE, encode  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from quiet_stop import stop_quietly  # noqa: E402

import cbor2  # noqa: E402

LOGIN_MEMBERS = {"cmd", "tag", "email", "hid", "app_ver", "os", "proto", "supported", "x_node"}
SUPPORTED = ["chandev", "keepdev", "subacc"]


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def compact(message):
    return json.dumps(message, separators=(",", ":"), sort_keys=True)


class Link:
    def __init__(self, number, sock, serial, cn):
        self.id = number
        self.sock = sock
        self.serial = serial
        self.cn = cn
        self.pending = b""
        self.tags = set()
        self.x_node = None
        self.inf_nod = []
        self.alive = True
        self.nid = None
        self.waiting = {}  # tag of a request to the node -> its answer handler
        self.hook = None  # while a benchmark waits: called for each arrival
        self.arrived = 0.0  # when the last bytes came in
        self.deaf = False  # read no more


class Central:
    def __init__(self, args):
        self.args = args
        self.port = args.port
        self.listener = None
        self.links = []
        self.counter = 0
        self.serial = 1000
        self.server_tag = 0
        self.settings = {
            "hello": "on", "proto": "3", "ping": "30", "pong": "on", "login": "ok",
            "nid": "42", "server": "central-1", "x_accs": "{}", "x_banners": "{}",
            "answer": "on", "cert": "sign", "days": "30", "drop_at": "-",
            "broker": "on" if args.broker else "off", "connect_words": "",
            "reconnect": "broker", "relay": "", "learn": "on",
        }
        self.broker = Broker(self)
        self.buffer = bytearray(1 << 20)
        self.view = memoryview(self.buffer)
        self.timers = []  # (due, action)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(args.cert, args.key)
        self.context.load_verify_locations(args.ca)
        self.context.verify_mode = ssl.CERT_REQUIRED

    # ---- listening

    def start(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((self.args.host, self.port))
        listener.listen(16)
        self.port = listener.getsockname()[1]
        self.listener = listener

    def stop(self):
        if self.listener:
            self.listener.close()
            self.listener = None
        for link in self.links:
            self.close(link)

    def accept(self):
        raw, _ = self.listener.accept()
        # Answers go out whole at once, as a server's would.
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        raw.settimeout(10)
        try:
            sock = self.context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as e:
            say(f"HANDSHAKE {e}")
            raw.close()
            return
        sock.settimeout(None)
        cert = sock.getpeercert() or {}
        cn = ""
        for rdn in cert.get("subject", ()):
            for key, value in rdn:
                if key == "commonName":
                    cn = value
        self.counter += 1
        link = Link(self.counter, sock, cert.get("serialNumber", ""), cn)
        self.links.append(link)
        say(f"LINK {link.id} serial {link.serial} cn {cn}")
        if self.settings["hello"] == "on":
            hello = {"cmd": "hello", "proto": int(self.settings["proto"]),
                     "ping": int(self.settings["ping"])}
            self.send(link, hello)

    # ---- sending

    def next_tag(self):
        self.server_tag += 1
        return f"srv-{self.server_tag}"

    def send(self, link, message):
        if "tag" not in message and "err" not in message:
            message["tag"] = self.next_tag()
        self.write(link, encode(3 if len(cbor2.dumps(message)) <= COMPRESS_ABOVE else 4, message))

    def write(self, link, data):
        if not link.alive:
            return
        try:
            link.sock.sendall(data)
        except OSError:
            self.close(link)

    def request(self, link, message, on_answer):
        """Sends a command to the node; `on_answer(reply)` gets each answer
        until it returns True."""
        message.setdefault("tag", self.next_tag())
        link.waiting[message["tag"]] = on_answer
        self.send(link, message)

    def later(self, seconds, action):
        self.timers.append((time.monotonic() + seconds, action))

    def run_timers(self):
        now = time.monotonic()
        due = [t for t in self.timers if t[0] <= now]
        self.timers = [t for t in self.timers if t[0] > now]
        for _, action in sorted(due, key=lambda t: t[0]):
            action()

    def answer(self, link, request, err, **members):
        reply = dict(members)
        reply.update({"cmd": request.get("cmd", ""), "tag": request.get("tag", ""), "err": err})
        self.send(link, reply)

    def close(self, link, quiet=False):
        if not link.alive:
            return
        link.alive = False
        try:
            link.sock.close()
        except OSError:
            pass
        if not quiet:
            say(f"EOF {link.id}")
        link.waiting.clear()
        if self.settings["broker"] == "on":
            self.broker.link_ended(link)

    def newest(self):
        live = [link for link in self.links if link.alive]
        return live[-1] if live else None

    # ---- receiving

    def receive(self, link):
        try:
            # Into a buffer kept for it: a fresh 1 MiB one per read is mapped
            # and unmapped each time, and that costs more than the read.
            count = link.sock.recv_into(self.buffer)
        except (ssl.SSLError, OSError):
            count = 0
        data = bytes(self.view[:count])
        link.arrived = time.perf_counter()
        if not data:
            self.close(link)
            return
        link.pending += data
        while link.alive and len(link.pending) >= 4:
            length = int.from_bytes(link.pending[:4], "little")
            if length == 0:
                link.pending = link.pending[4:]
                if link.hook:
                    link.hook(None)
                    continue
                say(f"KEEPALIVE {link.id}")
                if self.settings["pong"] == "on":
                    self.write(link, b"\0\0\0\0")
                continue
            if len(link.pending) < 4 + length:
                break
            body = link.pending[4:4 + length]
            link.pending = link.pending[4 + length:]
            message = self.decode(link, body[0], body[1:])
            if message is not None:
                self.handle(link, message)

    def decode(self, link, type_byte, body):
        try:
            if type_byte == 3:
                if len(body) > COMPRESS_ABOVE:
                    say(f"BAD {link.id} {len(body)} CBOR bytes sent uncompressed")
                message = cbor2.loads(body)
            elif type_byte == 4:
                message = cbor2.loads(zlib.decompress(body))
            else:
                say(f"BAD {link.id} payload type {type_byte}")
                message = json.loads(body)
        except Exception as e:  # noqa: BLE001 - any fault is the sender's
            say(f"BAD {link.id} undecodable payload: {e}")
            return None
        if not isinstance(message, dict):
            say(f"BAD {link.id} message is not an object")
            return None
        return message

    def handle(self, link, message):
        if link.hook and link.hook(message):
            return
        say(f"RECV {link.id} {compact(message)}")
        cmd = message.get("cmd")
        if "err" in message:
            extra = set(message) - {"cmd", "tag", "err"}
            if not (extra <= {"cid"} or extra <= {"chid"}):
                say(f"BAD {link.id} acknowledgement carries {sorted(extra)}")
            handler = link.waiting.get(message.get("tag"))
            if handler and handler(message):
                link.waiting.pop(message.get("tag"), None)
            return
        tag = message.get("tag")
        if tag in link.tags:
            say(f"BAD {link.id} repeated tag {tag}")
        link.tags.add(tag)
        if self.settings["drop_at"] == cmd:
            self.close(link)
            return
        if cmd == "login":
            self.login(link, message)
        elif cmd == "node_logout" and self.settings["answer"] == "on":
            self.logout(link, message)
        elif cmd == "get_new_certificate":
            self.renew(link, message)
        elif self.settings["broker"] == "on" and self.broker.handles(cmd):
            self.broker.handle(link, message)
        else:
            if cmd == "inf_nod":
                link.inf_nod.append(message)
            if self.settings["answer"] == "on":
                self.answer(link, message, "OK")

    def login(self, link, message):
        faults = []
        if set(message) != LOGIN_MEMBERS:
            faults.append(f"members {sorted(set(message) ^ LOGIN_MEMBERS)}")
        for key in ("email", "hid", "app_ver"):
            if not isinstance(message.get(key), str) or not message.get(key):
                faults.append(f"{key} is no text")
        system = message.get("os")
        if not (isinstance(system, dict) and set(system) == {"name", "ver", "bits"}
                and isinstance(system.get("name"), str) and isinstance(system.get("ver"), str)
                and system.get("bits") in (32, 64)):
            faults.append(f"os {system}")
        if message.get("proto") != 3 or isinstance(message.get("proto"), bool):
            faults.append("proto is not 3")
        if message.get("supported") != SUPPORTED:
            faults.append(f"supported {message.get('supported')}")
        if not isinstance(message.get("x_node"), dict):
            faults.append("x_node is no object")
        for fault in faults:
            say(f"BAD {link.id} login {fault}")
        link.x_node = message.get("x_node")
        word = self.settings["login"]
        if word == "none":
            return
        if word == "ack":
            self.answer(link, message, "ACK")
            word = "ok"
        if word == "ok":
            nid, x_accs = self.settings["nid"], json.loads(self.settings["x_accs"])
            if self.settings["broker"] == "on":
                nid, x_accs = self.broker.login(link, message)
                say(f"NODE {link.id} nid {nid}")
            link.nid = nid
            self.answer(link, message, "OK", nid=nid, server=self.settings["server"],
                        x_accs=x_accs, x_banners=json.loads(self.settings["x_banners"]))
        else:
            self.answer(link, message, word)

    def logout(self, link, message):
        """"node_logout": the node leaves its account as the server takes it
        out: the request is answered, then the node's login ends with
        "goodbye" (reason "deleted"), and the account's other nodes see it
        "del"."""
        nid = message.get("nid")
        if not isinstance(nid, str) or not nid:
            self.answer(link, message, "bad_parameter")
            return
        if self.settings["broker"] == "on":
            word = self.broker.may_delete(link, nid)
            if word != "OK":
                self.answer(link, message, word)
                return
        self.answer(link, message, "OK")
        for node in [each for each in self.links if each.alive and each.nid == nid]:
            self.send(node, {"cmd": "goodbye", "reason": "deleted"})
        if self.settings["broker"] == "on":
            self.broker.delete_node(nid)

    def renew(self, link, message):
        mode = self.settings["cert"]
        if mode.startswith("word:"):
            self.answer(link, message, mode[5:])
            return
        if mode == "garbage":
            self.answer(link, message, "OK", certificate="-----BEGIN CERTIFICATE-----\n"
                        "bm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n")
            return
        with tempfile.TemporaryDirectory() as work:
            csr = os.path.join(work, "request.csr")
            if mode == "other":
                subprocess.run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes",
                                "-keyout", os.path.join(work, "other.key"), "-out", csr,
                                "-subj", "/description=other/emailAddress=_"],
                               check=True, capture_output=True)
            else:
                check = subprocess.run(["openssl", "req", "-in", "/dev/stdin", "-noout", "-text"],
                                       input=message.get("csr", "").encode(),
                                       capture_output=True)
                text = check.stdout.decode(errors="replace")
                if "2048 bit" not in text:
                    say(f"BAD {link.id} renewal request is not RSA 2048")
                if "emailAddress = _" not in text and "emailAddress=_" not in text:
                    say(f"BAD {link.id} renewal request subject: {text.splitlines()[:8]}")
                if f"description = {message.get('hid')}" not in text and \
                        f"description={message.get('hid')}" not in text:
                    say(f"BAD {link.id} renewal request description is not the hid")
                with open(csr, "w") as out:
                    out.write(message.get("csr", ""))
            out = os.path.join(work, "node.pem")
            self.serial += 1
            signed = subprocess.run([self.args.ca_tool, "sign", self.args.ca_dir, csr, out,
                                     str(self.serial), self.settings["days"]],
                                    capture_output=True)
            if signed.returncode != 0:
                say(f"BAD {link.id} renewal request refused: {signed.stderr.decode().strip()}")
                self.answer(link, message, "bad_parameter")
                return
            with open(out) as pem:
                certificate = pem.read()
        serial = f"{self.serial:X}"
        say(f"SIGNED {link.id} serial {serial.zfill(len(serial) + len(serial) % 2)}")
        self.answer(link, message, "OK", certificate=certificate)

    # ---- benchmark

    def round_trip(self, link, send, answered):
        """Microseconds from the write of `send()`'s bytes to the arrival of
        the bytes that hold the answer (timed before they are decoded, so the
        stand-in's own decoding is outside the figure)."""
        state = {"done": False, "at": 0.0}

        def hook(message):
            if answered(message):
                state["done"] = True
                state["at"] = link.arrived
                return True
            return False

        link.hook = hook
        try:
            start = time.perf_counter()
            send()
            while not state["done"] and link.alive:
                if not link.sock.pending():
                    select.select([link.sock], [], [], 5)
                self.receive(link)
        finally:
            link.hook = None
        return (state["at"] - start) * 1e6

    def bench(self, link, count):
        # Interleaved, first one then the other, on the same link, so a load
        # that comes and goes hits both alike; the pings are encoded before
        # any clock runs.
        frames = []
        for i in range(count):
            message = {"cmd": "ping", "tag": f"bench-{i}"}
            frames.append(encode(3 if len(cbor2.dumps(message)) <= COMPRESS_ABOVE else 4,
                                 message))
        def ping(i):
            return self.round_trip(
                link, lambda: self.write(link, frames[i]),
                lambda m: m is not None and m.get("err") == "OK" and
                m.get("tag") == f"bench-{i}")

        def keepalive():
            return self.round_trip(link, lambda: self.write(link, b"\0\0\0\0"),
                                   lambda m: m is None)

        pings, keepalives = [], []
        collecting = gc.isenabled()
        gc.disable()
        try:
            for i in range(count):
                if not link.alive:
                    break
                if i % 2:
                    keepalives.append(keepalive())
                    pings.append(ping(i))
                else:
                    pings.append(ping(i))
                    keepalives.append(keepalive())
        finally:
            if collecting:
                gc.enable()

        def quantiles(times):
            times = sorted(times) or [0.0]
            return times[len(times) // 2], times[min(len(times) - 1, len(times) * 99 // 100)]

        ping50, ping99 = quantiles(pings)
        keep50, keep99 = quantiles(keepalives)
        say(f"BENCH ping {ping50:.1f} {ping99:.1f} keepalive {keep50:.1f} {keep99:.1f}")

    # ---- script

    def command(self, line):
        word, _, rest = line.strip().partition(" ")
        if word == "set":
            key, _, value = rest.partition(" ")
            self.settings[key] = value
        elif word in ("send", "sendto"):
            if word == "sendto":
                number, _, rest = rest.partition(" ")
                targets = [link for link in self.links if link.id == int(number) and link.alive]
                link = targets[0] if targets else None
            else:
                link = self.newest()
            if link:
                self.send(link, json.loads(rest))
        elif word == "sendnode":
            nid, _, rest = rest.partition(" ")
            node = self.broker.live(nid)
            if node:
                self.send(node.link, json.loads(rest))
        elif word == "broadcast":
            for link in self.links:
                if link.alive:
                    self.send(link, json.loads(rest))
        elif word in ("node", "conn"):
            self.broker.command(word, rest)
        elif word == "raw":
            link = self.newest()
            if link:
                self.write(link, bytes.fromhex(rest))
        elif word == "garbage":
            link = self.newest()
            if link:
                self.write(link, (3).to_bytes(4, "little") + b"\x03\xff\xff")
        elif word == "deaf":
            link = self.newest()
            if link:
                link.deaf = True
        elif word == "drop":
            for link in self.links:
                self.close(link)
        elif word == "stop":
            self.stop()
        elif word == "start":
            self.start()
        elif word == "restart":
            self.stop()
            self.start()
        elif word == "crash":
            for link in self.links:
                if link.alive:
                    link.alive = False
                    link.waiting.clear()
                    try:
                        link.sock.close()
                    except OSError:
                        pass
                    say(f"EOF {link.id}")
            self.timers = []
            self.broker.forget()
        elif word == "bench":
            link = self.newest()
            if link:
                self.bench(link, int(rest))
        elif word == "quit":
            return False
        say(f"DONE {word}")
        return True

    def run(self):
        self.start()
        say(f"READY {self.port}")
        stdin = sys.stdin.fileno()
        lines = b""
        while True:
            live = [link for link in self.links if link.alive and not link.deaf]
            ready = [link.sock for link in live if link.sock.pending()]
            if not ready:
                watched = [stdin] + [link.sock for link in live]
                if self.listener:
                    watched.append(self.listener)
                wait = None
                if self.timers:
                    wait = max(0.0, min(t[0] for t in self.timers) - time.monotonic())
                ready = select.select(watched, [], [], wait)[0]
            self.run_timers()
            if stdin in ready:
                chunk = os.read(stdin, 65536)
                if not chunk:
                    return 0
                lines += chunk
                while b"\n" in lines:
                    line, lines = lines.split(b"\n", 1)
                    if not self.command(line.decode()):
                        return 0
            if self.listener and self.listener in ready:
                self.accept()
            for link in live:
                if link.sock in ready and link.alive:
                    self.receive(link)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--ca-tool", required=True)
    parser.add_argument("--ca-dir", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--broker", action="store_true")
    args = parser.parse_args()
    stop_quietly()
    return Central(args).run()


if __name__ == "__main__":
    sys.exit(main())
