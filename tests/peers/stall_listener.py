#!/usr/bin/env python3
"""TCP listeners that accept and never speak, counting what they hold.

    stall_listener.py HOST PORT [PORT...]

Prints "ready" once every port listens. Each line on standard input is a
command: "stats" prints "stats MAX PORT:COUNT ..." (the most connections held
at once, and the connections accepted per port); "close" closes every held
connection. Ends at the end of standard input.
"""
import selectors
import socket
import sys

host, ports = sys.argv[1], [int(p) for p in sys.argv[2:]]
sel = selectors.DefaultSelector()
counts = {p: 0 for p in ports}
held = {}
most = 0

for port in ports:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(64)
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ, ("listen", port))
sel.register(sys.stdin, selectors.EVENT_READ, ("stdin", 0))
print("ready", flush=True)

while True:
    for key, _ in sel.select():
        kind, port = key.data
        if kind == "listen":
            conn, _ = key.fileobj.accept()
            conn.setblocking(False)
            counts[port] += 1
            held[conn] = port
            sel.register(conn, selectors.EVENT_READ, ("conn", port))
            most = max(most, len(held))
        elif kind == "conn":
            try:
                data = key.fileobj.recv(65536)
            except OSError:
                data = b""
            if not data:  # the peer is gone; what it sent is ignored
                sel.unregister(key.fileobj)
                held.pop(key.fileobj, None)
                key.fileobj.close()
        else:
            line = sys.stdin.readline()
            if not line:
                sys.exit(0)
            if line.strip() == "stats":
                print("stats %d %s" % (most, " ".join("%d:%d" % kv for kv in sorted(counts.items()))),
                      flush=True)
            elif line.strip() == "close":
                for conn in list(held):
                    sel.unregister(conn)
                    conn.close()
                held.clear()
