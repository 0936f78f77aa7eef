#!/usr/bin/python3
"""Stand-in for the external address probe host: answers each 8-byte probe
(08 E1, port LSB first, four zero bytes) with the source port and address it
saw. A datagram of any other form is reported on stderr and counted as bad.

  probe.py --host ADDRESS [--port 5002] --mode MODE --counter FILE

Modes: normal; silent (no reply); rewrite (port field + 1); short (7-byte
reply); long (9-byte reply); otherport (the reply leaves from another port).
After each datagram FILE holds "<good requests> <bad requests>". "ready" is
printed once the socket is bound."""
import argparse
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from quiet_stop import stop_quietly  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--host", required=True)
parser.add_argument("--port", type=int, default=5002)
parser.add_argument("--mode", default="normal",
                    choices=["normal", "silent", "rewrite", "short", "long", "otherport"])
parser.add_argument("--counter", required=True)
args = parser.parse_args()
stop_quietly()

server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind((args.host, args.port))
other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
other.bind((args.host, 0))
good = bad = 0


def count():
    with open(args.counter + ".tmp", "w") as out:
        out.write("%d %d\n" % (good, bad))
    os.replace(args.counter + ".tmp", args.counter)


count()
print("ready", flush=True)
while True:
    data, (address, port) = server.recvfrom(64)
    if len(data) != 8 or data[0:2] != b"\x08\xe1" or data[4:8] != b"\0\0\0\0":
        bad += 1
        print("probe: malformed request %s from %s:%d" % (data.hex(), address, port),
              file=sys.stderr, flush=True)
        count()
        continue
    good += 1
    count()
    if args.mode == "silent":
        continue
    seen = port + 1 if args.mode == "rewrite" else port
    reply = b"\0\0" + struct.pack("<H", seen & 0xFFFF) + socket.inet_aton(address)
    if args.mode == "short":
        reply = reply[:7]
    elif args.mode == "long":
        reply += b"\0"
    (other if args.mode == "otherport" else server).sendto(reply, (address, port))
