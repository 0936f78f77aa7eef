#!/usr/bin/python3
"""Relay links between two link drivers in the namespaces of `world run`, the
relay stand-in in the internet namespace: both roles (default and forced),
TLS through the relay, the sync block, and the relay's faults."""
import os
import subprocess
import sys
import time

from link_drivers import Driver, Identities, connection, transfer

driver, ca_tool, ca_dir, relay_program = sys.argv[1:5]
ids = Identities(ca_tool, ca_dir)
server_ip = os.environ["CVNET_SERVER_IP"]
limits = ["--handshake-ms", "3000", "--relay-ms", "3000", "--sync-ms", "3000",
          "--tls-ms", "3000"]
a = Driver(driver, os.environ["CVNET_A"], "17", ids.issue("17", "7"), *limits)
b = Driver(driver, os.environ["CVNET_B"], "42", ids.issue("42", "0x2A"), *limits)


class Relay:
    def __init__(self, mode, master="0"):
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", os.environ["CVNET_INET"], "/usr/bin/python3", relay_program,
             "--host", server_ip, "--mode", mode, "--master", master],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline().split()[1])

    def close(self):
        self.process.stdin.close()
        self.process.terminate()
        self.process.wait()


cid = 3000


def both(mode, master="0"):
    """Orders both nodes through a relay; the handover or failure lines."""
    global cid
    cid += 1
    relay = Relay(mode, master)
    address = ["%s:%d" % (server_ip, relay.port)]
    assert b.answer("conn_tcp", **connection(str(cid), ssl_crt_other="7", redid="5",
                                              tcp_addr=address)) == "OK"
    assert a.answer("conn_tcp", **connection(str(cid), ssl_crt_other="2A", redid="5",
                                              tcp_addr=address)) == "OK"
    started = time.monotonic()
    ends = [n.expect(lambda m: m.get("id") == str(cid) and m.get("event") in
                     ("handover", "failed")) for n in (a, b)]
    infos = [n.expect(lambda m: m.get("send", {}).get("cid") == str(cid))["send"]
             for n in (a, b)]
    return relay, ends, infos, time.monotonic() - started


try:
    for master, a_direction in (("0", 2), ("42", 1)):
        relay, ends, infos, _ = both("ok", master)
        assert [e["event"] for e in ends] == ["handover", "handover"], ends
        assert ends[0]["direction"] == a_direction and ends[1]["direction"] == 3 - a_direction
        assert ends[0]["peer"] == "node 42" and ends[1]["peer"] == "node 17", ends
        # Both ends of a relayed link report it.
        assert [i["st"] for i in infos] == ["connected", "connected"], infos
        transfer(a, b, str(cid), str(cid), 2 << 20)
        transfer(b, a, str(cid), str(cid), 1 << 20, seed=3)
        relay.close()

    for mode in ("status", "short", "close", "silent", "both", "neither"):
        relay, ends, infos, seconds = both(mode)
        relay.close()
        assert [e["event"] for e in ends] == ["failed", "failed"], (mode, ends)
        assert all(e["code"] == -1 for e in ends), (mode, ends)
        assert [i["st"] for i in infos] == ["disconnected"] * 2, (mode, infos)
        # Within the limits given (3 s each).
        assert seconds < 15, (mode, seconds)
        extra = [m for n in (a, b) for m in n.drain(0.2)
                 if m.get("event") == "failed" or "send" in m]
        assert not extra, (mode, extra)
    print("world relay links: ok")
finally:
    a.close()
    b.close()
