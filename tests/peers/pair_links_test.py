#!/usr/bin/python3
"""Direct links between two link drivers in the namespaces of `pair run`:
connections and channels, channel use, and a stop while the peer drops SYNs."""
import os
import subprocess
import sys

from link_drivers import Driver, Identities, connection, sampled_transfer, transfer

driver, ca_tool, ca_dir = sys.argv[1:4]
ids = Identities(ca_tool, ca_dir)
a_ip, b_ip = os.environ["CVNET_A_IP"], os.environ["CVNET_B_IP"]
a = Driver(driver, os.environ["CVNET_A"], "17", ids.issue("17", "7"), "--port", "5000")
b = Driver(driver, os.environ["CVNET_B"], "42", ids.issue("42", "0x2A"), "--port", "5000")
try:
    # Each node has the namespace to itself: the first port is the default.
    assert a.port == 5000 and b.port == 5000, (a.port, b.port)

    # A second node in A's namespace finds 5000 taken and listens 1 to 100
    # higher, on IPv4 and IPv6.
    c = Driver(driver, os.environ["CVNET_A"], "18", ids.issue("18", "9"), "--port", "5000")
    try:
        assert 5001 <= c.port <= 5100, c.port
        for address in (a_ip, os.environ["CVNET_A_IP6"]):
            subprocess.run(["ip", "netns", "exec", os.environ["CVNET_B"], "/usr/bin/python3", "-c",
                            "import socket; socket.create_connection((%r, %d), 5).close()"
                            % (address, c.port)], check=True)
    finally:
        c.close()

    # A connection: B accepts, A connects; both hand over, only A reports.
    assert b.answer("conn_accept", **connection("1234", ssl_crt_other="7")) == "OK"
    assert a.answer("conn_tcp", **connection("1234", ssl_crt_other="2a",
                                              tcp_addr=["%s:%d" % (b_ip, b.port)])) == "OK"
    for node, direction in ((a, 2), (b, 1)):
        node.expect(lambda m: m.get("event") == "handover" and m["kind"] == "connection"
                    and m["id"] == "1234" and m["direction"] == direction)
    info = a.expect(lambda m: "send" in m)["send"]
    assert info == {"cmd": "conn_info", "cid": "1234", "st": "connected", "reason": "OK",
                    "phase": "ph1"}, info
    assert not [m for m in b.drain() if "send" in m], "the accepting end reports nothing"
    transfer(a, b, "1234", "1234", 4 << 20)
    transfer(b, a, "1234", "1234", 1 << 20, seed=9)
    # Unhashed transfers are checked after timing: more pieces than the
    # stream's pool (so it cycles), a last piece cut short, and a stream
    # other than the one expected, which must not pass.
    for size, seed, expected_seed, verified in ((5 << 20, 3, 3, True),
                                                ((3 << 20) + 1000, 4, 4, True),
                                                (1 << 20, 3, 4, False)):
        assert sampled_transfer(a, b, "1234", "1234", size, seed, expected_seed) == verified, \
            (size, seed, expected_seed)

    # Channels alike, then put to each use.
    def channel(chid, peer, crt, **extra):
        return dict(chid=chid, peer_nid=peer, peer_crt=crt, phase="ph2", **extra)

    for chid in ("71", "72", "73", "74", "75", "76"):
        assert b.answer("chan_accept", **channel(chid, "17", "07")) == "OK"
        assert a.answer("chan_tcp", **channel(chid, "42", "2A",
                                              tcp_addr=["%s:%d" % (b_ip, b.port)] * 2)) == "OK"
    connected = set()
    while len(connected) < 6:
        connected.add(a.expect(lambda m: m.get("send", {}).get("st") == "connected")["send"]["chid"])
    assert connected == {"71", "72", "73", "74", "75", "76"}, connected
    assert b.answer("chan_tcp", **channel("80", "42", "07")) == "bad_node"

    assert a.answer("chan_use", chid="71", use="chat") == "OK"
    a.expect(lambda m: m.get("event") == "handover" and m["kind"] == "chat" and m["id"] == "42")
    assert a.answer("chan_use", chid="72", use="dev", params={"cid": "900", "zip": "no"}) == "OK"
    a.expect(lambda m: m.get("kind") == "connection" and m["id"] == "900")
    assert a.answer("chan_use", chid="73", use="reconnect_dev",
                    params={"cid": "901", "symmetric_key": "a2V5"}) == "OK"
    a.expect(lambda m: m.get("kind") == "reconnect_dev" and m["id"] == "901")
    assert a.answer("chan_use", chid="74", use="dev", params={"zip": "no"}) == "error"
    assert a.answer("chan_use", chid=["75", "76", "79"], use="release") == "error"
    failed = [m["send"]["chid"] for m in a.drain()
              if m.get("send", {}).get("st") == "disconnected"]
    assert sorted(failed) == ["74", "75", "76"], failed
    # The chat channel carries bytes to B's end of channel 71.
    transfer(a, b, "42", "71", 1 << 16)

    # B drops A's SYNs: the attempt hangs; a stop with another phase warns and
    # cancels, with one report.
    subprocess.run(["ip", "netns", "exec", os.environ["CVNET_B"], "nft", "-f", "-"],
                   input="table inet cvdrop {\n chain input {\n"
                         "  type filter hook input priority 0;\n"
                         "  tcp dport %d tcp flags & (syn | ack) == syn drop\n }\n}\n" % b.port,
                   text=True, check=True)
    assert a.answer("conn_tcp", **connection("2000", ssl_crt_other="2a",
                                              tcp_addr=["%s:%d" % (b_ip, b.port)])) == "OK"
    assert a.answer("conn_stop", cid="2000", phase="other") == "OK"
    reports = [m for m in a.drain(1.0) if "send" in m or m.get("event") == "failed"]
    assert reports == [{"event": "failed", "id": "2000", "code": 0},
                       {"send": {"cmd": "conn_info", "cid": "2000", "st": "disconnected",
                                 "reason": "tcp_error", "phase": "ph1"}}], reports
    assert a.answer("conn_stop", cid="2000", phase="ph1", reason="gone") == "OK"
    aborted = a.expect(lambda m: "send" in m)["send"]
    assert aborted["st"] == "aborted" and aborted["reason"] == "gone", aborted
    # Without a local UDP address the UDP preparations are refused outright.
    assert a.answer("conn_udp", **connection("2001")) == "error"
    assert a.answer("chan_udp_start", chid="2002", peer_nid="42", phase="ph1") == "error"
    assert not a.drain(0.3)
    print("pair links: ok")
finally:
    a.close()
    b.close()
