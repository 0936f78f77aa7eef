#!/usr/bin/python3
"""Relay stand-in: pairs two node connections and forwards bytes between them.

Each node sends a 32-byte request (little-endian): word 1, word 0, own node id,
peer node id, link id (signed 64-bit each). Two connections pair when their
link ids match and their node ids cross. Each gets a 32-byte reply: status
(u16, 0 = paired), master flag (u16) and a NUL-terminated peer text in 28
bytes. The lower node id is the master unless --master names another node.
Then bytes flow both ways, an end-of-stream on one side becoming a half-close
on the other, with at most --buffer bytes held per direction.

Anything but a well-formed request is refused loudly (a "refused" line on
stdout, connection closed): the stand-in checks what a real relay would.
Unpaired connections are closed after --unpaired-ms.

Faults (--mode): ok, status (status 1), short (16 bytes of reply, then close),
close (close after the request), pieces (reply in 4 writes, 50 ms apart),
both (both ends master), neither (no end master), text28 (a 28-character peer
text without NUL), silent (no reply; the connection stays open).

Prints "listening PORT" once ready, then one line per event.
"""

import argparse
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from quiet_stop import stop_quietly  # noqa: E402

REQUEST = struct.Struct("<IIqqq")
REPLY_SIZE = 32


def log(*words):
    print(*words, flush=True)


def read_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


class Relay:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.waiting = {}  # (link, own, peer) -> (socket, ready event, slot)

    def serve(self, listener):
        while True:
            try:
                conn, address = listener.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(conn, address), daemon=True).start()

    def refuse(self, conn, address, why):
        log("refused", "%s:%d" % address[:2], why)
        conn.close()

    def handle(self, conn, address):
        conn.settimeout(self.args.request_ms / 1000.0)
        try:
            request = read_exact(conn, REQUEST.size)
        except OSError as error:
            return self.refuse(conn, address, "read failed: %s" % error)
        if len(request) != REQUEST.size:
            return self.refuse(conn, address, "short request (%d bytes)" % len(request))
        one, zero, own, peer, link = REQUEST.unpack(request)
        if one != 1 or zero != 0:
            return self.refuse(conn, address, "bad words %d %d" % (one, zero))
        if own <= 0 or peer <= 0 or link <= 0 or own == peer:
            return self.refuse(conn, address, "bad ids own=%d peer=%d link=%d" % (own, peer, link))
        conn.settimeout(None)
        log("request", link, own, peer)
        if self.args.mode == "close":
            conn.close()
            log("closed-after-request", link, own)
            return

        with self.lock:
            partner = self.waiting.pop((link, peer, own), None)
            if partner is None:
                if (link, own, peer) in self.waiting:
                    conn.close()
                    return log("refused", "duplicate", link, own)
                slot = {"peer": None}
                ready = threading.Event()
                self.waiting[(link, own, peer)] = (conn, ready, slot)
        if partner is None:
            if not ready.wait(self.args.unpaired_ms / 1000.0):
                with self.lock:
                    if self.waiting.get((link, own, peer), (None,))[0] is conn:
                        del self.waiting[(link, own, peer)]
                        conn.close()
                        return log("unpaired-dropped", link, own)
                ready.wait()
            return  # the second arrival runs the pair
        other, other_ready, slot = partner
        other_ready.set()
        self.run_pair(link, (own, conn, address), (peer, other))

    def reply(self, node, peer_node, peer_text):
        mode = self.args.mode
        status = 1 if mode == "status" else 0
        forced = self.args.master
        master = (node == forced) if forced else node < peer_node
        if mode == "both":
            master = True
        elif mode == "neither":
            master = False
        text = peer_text.encode()[:27]
        if mode == "text28":
            text = (peer_text.encode() + b"#" * 28)[:28]
        body = struct.pack("<HH", status, 1 if master else 0) + text
        return body + b"\0" * (REPLY_SIZE - len(body))

    def send_reply(self, conn, data):
        mode = self.args.mode
        if mode == "silent":
            return
        if mode == "short":
            conn.sendall(data[:16])
            return
        if mode == "pieces":
            for i in range(0, REPLY_SIZE, 8):
                conn.sendall(data[i:i + 8])
                time.sleep(0.05)
            return
        conn.sendall(data)

    def run_pair(self, link, first, second):
        own, conn, address = first
        peer, other = second
        log("paired", link, own, peer)
        try:
            self.send_reply(other, self.reply(peer, own, "node %d" % own))
            self.send_reply(conn, self.reply(own, peer, "node %d" % peer))
        except OSError as error:
            log("reply-failed", link, error)
        if self.args.mode in ("short", "status"):
            conn.close()
            other.close()
            return
        done = threading.Barrier(2)
        for src, dst in ((conn, other), (other, conn)):
            threading.Thread(target=self.pump, args=(src, dst, done), daemon=True).start()

    def pump(self, src, dst, done):
        try:
            while True:
                data = src.recv(self.args.buffer)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        try:
            done.wait(timeout=3600)
        except threading.BrokenBarrierError:
            pass
        src.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--mode", default="ok",
                        choices=["ok", "status", "short", "close", "pieces", "both",
                                 "neither", "text28", "silent"])
    parser.add_argument("--master", type=int, default=0, help="node id forced to be master")
    parser.add_argument("--unpaired-ms", type=int, default=30000)
    parser.add_argument("--request-ms", type=int, default=10000)
    parser.add_argument("--buffer", type=int, default=65536)
    args = parser.parse_args()
    stop_quietly()

    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, args.port))
    listener.listen(64)
    log("listening", listener.getsockname()[1])
    threading.Thread(target=Relay(args).serve, args=(listener,), daemon=True).start()
    # Ends when the test closes our standard input (or kills us).
    sys.stdin.read()


if __name__ == "__main__":
    main()
