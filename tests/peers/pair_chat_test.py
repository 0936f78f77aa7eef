#!/usr/bin/python3
"""Chat between two link drivers in the namespaces of `pair run`: a chat
channel reaches "ready" on both ends, the link is cut with nftables, a
message written while it is down waits, and after the next channel it goes
out once and is acknowledged once; the other end stays "ready", or is ready
again on the next channel."""
import os
import subprocess
import sys

from link_drivers import Driver, Identities

driver, ca_tool, ca_dir = sys.argv[1:4]
ids = Identities(ca_tool, ca_dir)
b_ip = os.environ["CVNET_B_IP"]
a = Driver(driver, os.environ["CVNET_A"], "17", ids.issue("17", "7"), "--chat", "1")
b = Driver(driver, os.environ["CVNET_B"], "42", ids.issue("42", "0x2A"), "--chat", "1")


def nft(namespace, script):
    subprocess.run(["ip", "netns", "exec", namespace, "nft", "-f", "-"], input=script,
                   text=True, check=True)


def chat_channel(chid):
    """A channel from A to B, put to the use "chat" on both ends."""
    assert b.answer("chan_accept", chid=chid, peer_nid="17", peer_crt="07", phase="p") == "OK"
    assert a.answer("chan_tcp", chid=chid, peer_nid="42", peer_crt="2A", phase="p",
                    tcp_addr=["%s:%d" % (b_ip, b.port)]) == "OK"
    a.expect(lambda m: m.get("send", {}).get("chid") == chid
             and m["send"].get("st") == "connected", what="channel " + chid)
    b.expect(lambda m: m.get("event") == "handover" and m["id"] == chid, what="handover")
    assert a.answer("chan_use", chid=chid, use="chat") == "OK"
    assert b.answer("chan_use", chid=chid, use="chat") == "OK"


def status(node, nid, word):
    return node.expect(lambda m: m.get("event") == "chat_status" and m["nid"] == nid
                       and m["status"] == word, what="chat status " + word)


def message(node, mid, st="any"):
    """A report of message `mid`; with `st`, one that shows that status (None:
    none yet)."""
    return node.expect(lambda m: m.get("event") == "chat_msg" and m["msg"]["id"] == mid
                       and (st == "any" or m["msg"].get("st") == st),
                       what="message %s %s" % (mid, st))


try:
    chat_channel("81")
    status(a, "42", "ready")
    status(b, "17", "ready")
    assert a.answer("chat_msg", nid="42", mid="m1", text="hello") == "OK"
    assert message(b, "m1")["msg"]["text"] == "hello"
    message(a, "m1", "recv")

    # Cut: A's packets to B's port are answered with a reset. The next write
    # finds the channel broken; a message written after that waits.
    nft(os.environ["CVNET_A"], "table inet cvchatcut {\n chain output {\n"
        "  type filter hook output priority 0;\n"
        "  tcp dport %d reject with tcp reset\n }\n}\n" % b.port)
    a.answer("chat_msg", nid="42", mid="m2", text="into the cut")
    status(a, "42", "idle")
    assert a.answer("chat_msg", nid="42", mid="m3", text="while down") == "pending"
    message(a, "m3", None)
    nft(os.environ["CVNET_A"], "delete table inet cvchatcut\n")

    # The next channel: both pending messages go out, each once.
    chat_channel("82")
    status(a, "42", "ready")
    for mid in ("m2", "m3"):
        message(b, mid)
        message(a, mid, "recv")
    assert b.answer("chat_msg", nid="17", mid="back", text="sync") == "OK"
    message(a, "back")
    message(b, "back", "recv")
    a.drain()
    b.drain()

    def reports(node, mid, st="any"):
        return [m for m in node.seen if m.get("event") == "chat_msg" and m["msg"]["id"] == mid
                and (st == "any" or m["msg"].get("st") == st)]

    # B reports each message once; A reports its own when written and when
    # acknowledged (a report shows the message as it is when it runs).
    for mid in ("m1", "m2", "m3"):
        assert len(reports(b, mid)) == 1, reports(b, mid)
        assert len(reports(a, mid)) == 2, reports(a, mid)
        assert reports(a, mid)[-1]["msg"]["st"] == "recv", reports(a, mid)
    # B keeps "ready" through the cut and the new handshake, unless it saw
    # the old channel end before the new one came (its reads wait on a loaded
    # machine): then it went idle once and was ready again on the new
    # channel. Either way the checks above show each message arrived once.
    b_statuses = [m["status"] for m in b.seen if m.get("event") == "chat_status"]
    assert b_statuses in (["handshake", "ready"],
                          ["handshake", "ready", "idle", "handshake", "ready"]), b_statuses
    print("pair chat: ok")
finally:
    a.close()
    b.close()
