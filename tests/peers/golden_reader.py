#!/usr/bin/python3
"""Reads the link connector's golden bytes on its own and checks them: two
handshakes (header, compact JSON, LF, NUL) and one relay request."""
import json
import struct
import sys

data = open(sys.argv[1], "rb").read()
pos = 0


def handshake(expected):
    global pos
    kind, length = struct.unpack_from("<II", data, pos)
    assert kind == 1, kind
    body = data[pos + 8:pos + 8 + length]
    assert len(body) == length, "short body"
    assert body.endswith(b"\n\0"), body[-2:]
    text = body[:-2].decode()
    value = json.loads(text)
    assert value == expected, value
    # Compact, keys in ascending order.
    assert text == json.dumps(expected, separators=(",", ":"), sort_keys=True), text
    pos += 8 + length
    return len(text)


n = handshake({"cid": "1234", "devid": "dev-7", "nid": "17", "nid_client": "17",
               "nid_server": "42", "phase": "ph1", "restore": False, "zip": "lz4"})
assert n == 119, n
handshake({"chid": "77", "nid": "17", "phase": "ph2"})
words = struct.unpack_from("<IIqqq", data, pos)
assert words == (1, 0, 17, 42, 1234), words
pos += 32
assert pos == len(data), (pos, len(data))
print("ok")
