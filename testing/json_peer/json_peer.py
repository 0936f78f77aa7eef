"""A message-link peer for corvane's JSON connection: an independent
implementation of the frames (u32 little-endian length, payload-type byte,
CBOR / zlib CBOR / JSON text; zero length is the keep-alive).

  json_peer.py <certificate.pem> <key.pem>

Listens with TLS on a loopback port the kernel picks, prints "READY <port>",
accepts one connection and then serves lines from standard input:

  send <json>            the message as CBOR (type 3)
  sendtype <t> <json>    type byte t: 3 CBOR, 4 zlib CBOR, other JSON text
  raw <hex>              bytes as they are
  keepalive              a zero-length frame
  pong on|off            answer each keep-alive received (off at start)
  bomb                   type 4 whose CBOR would inflate to 65 MiB, just past
                         the receiver's ceiling
  deep <n>               type 3 of n nested arrays
  close                  closes the connection and ends

What arrives is printed, one line each:

  FRAME <type> <length> <compact JSON>   a message (length N of the frame)
  KEEPALIVE                              a zero-length frame
  BAD <reason>                           a frame that breaks the rules, for
                                         example CBOR longer than 2048 bytes
                                         sent uncompressed
  EOF                                    the stream ended
"""
import json
import os
import select
import socket
import ssl
import struct
import sys
import zlib

import cbor2

COMPRESS_ABOVE = 2048


def bomb():
    """Zeros that inflate just past the receiver's 64 MiB ceiling, compressed
    one mebibyte at a time at the fastest level: quick even on a busy machine."""
    packer = zlib.compressobj(1)
    chunk = b"\0" * (1 << 20)
    parts = [packer.compress(chunk) for _ in range(65)]
    parts.append(packer.flush())
    return b"".join(parts)


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def frame(type_byte, payload):
    return struct.pack("<I", len(payload) + 1) + bytes([type_byte]) + payload


def encode(type_byte, message):
    if type_byte == 3:
        return frame(3, cbor2.dumps(message))
    if type_byte == 4:
        return frame(4, zlib.compress(cbor2.dumps(message)))
    return frame(type_byte, json.dumps(message).encode())


def check_and_print(type_byte, body, length):
    try:
        if type_byte == 3:
            if len(body) > COMPRESS_ABOVE:
                say(f"BAD {len(body)} CBOR bytes sent uncompressed")
            message = cbor2.loads(body)
        elif type_byte == 4:
            cbor = zlib.decompress(body)
            if len(cbor) <= COMPRESS_ABOVE:
                say(f"BAD {len(cbor)} CBOR bytes sent compressed")
            message = cbor2.loads(cbor)
        else:
            say(f"BAD payload type {type_byte} sent")
            message = json.loads(body)
    except Exception as e:  # noqa: BLE001 - any fault is the sender's
        say(f"BAD undecodable payload: {e}")
        return
    if not isinstance(message, dict):
        say("BAD message is not an object")
    say(f"FRAME {type_byte} {length} " + json.dumps(message, separators=(",", ":"),
                                                   sort_keys=True))


def main():
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
    from quiet_stop import stop_quietly
    stop_quietly()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    say(f"READY {listener.getsockname()[1]}")
    raw, _ = listener.accept()
    listener.close()
    try:
        link = context.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError) as e:
        say(f"BAD handshake: {e}")
        return 1
    say("CONNECTED")

    pong = False
    pending = b""
    lines = b""
    stdin = sys.stdin.fileno()
    while True:
        readable = [link] if link.pending() else select.select([link, stdin], [], [])[0]
        if stdin in readable:
            chunk = os.read(stdin, 65536)
            if not chunk:
                break
            lines += chunk
            while b"\n" in lines:
                line, lines = lines.split(b"\n", 1)
                word, _, rest = line.decode().partition(" ")
                if word == "send":
                    link.sendall(encode(3, json.loads(rest)))
                elif word == "sendtype":
                    t, _, text = rest.partition(" ")
                    link.sendall(encode(int(t), json.loads(text)))
                elif word == "raw":
                    link.sendall(bytes.fromhex(rest))
                elif word == "keepalive":
                    link.sendall(b"\0\0\0\0")
                elif word == "pong":
                    pong = rest == "on"
                elif word == "bomb":
                    link.sendall(frame(4, bomb()))
                elif word == "deep":
                    link.sendall(frame(3, b"\x81" * int(rest) + b"\xf6"))
                elif word == "close":
                    link.close()
                    say("CLOSED")
                    return 0
                say(f"DONE {word}")
        if link in readable:
            try:
                data = link.recv(1 << 20)
            except (ssl.SSLError, OSError):
                data = b""
            if not data:
                say("EOF")
                return 0
            pending += data
            while len(pending) >= 4:
                (length,) = struct.unpack("<I", pending[:4])
                if length == 0:
                    pending = pending[4:]
                    say("KEEPALIVE")
                    if pong:
                        link.sendall(b"\0\0\0\0")
                    continue
                if len(pending) < 4 + length:
                    break
                body = pending[4:4 + length]
                pending = pending[4 + length:]
                check_and_print(body[0], body[1:], length)
    return 0


if __name__ == "__main__":
    sys.exit(main())
