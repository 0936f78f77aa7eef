#!/usr/bin/python3
"""UDP links between two link drivers behind filtering masquerade routers
(`world run` with CVNET_NAT=1), the probe stand-in in the internet namespace
and the test playing the central server: "conn_udp" prepare and punch (one
side late), UDT, the node handshake, data both ways; a channel over UDP
put to chat use; a stop during a punch; blocked UDP (re-bind, new endpoint,
then a second punch); a randomising router (preparation fails, nothing left
open). The decoy target comes from the configuration file and is blackholed
in the internet namespace, where a counter sees every datagram sent to it."""
import json
import os
import re
import subprocess
import sys
import time

from link_drivers import Driver, Identities, connection, transfer
from nat_routers import FirstUnsolicited, nft, nft_packets, randomise_ports

driver, ca_tool, ca_dir, probe_program = sys.argv[1:5]
env = os.environ
a_ns, b_ns, ra, rb, inet = (env["CVNET_A"], env["CVNET_B"], env["CVNET_RA"], env["CVNET_RB"],
                            env["CVNET_INET"])
server_ip = env["CVNET_SERVER_IP"]
MIB = int(env.get("CORVANE_NATT_WORLD_MIB", "64"))
DECOY = "100.64.99.7"

for ns in (a_ns, b_ns):
    os.makedirs("/etc/netns/%s" % ns, exist_ok=True)
    with open("/etc/netns/%s/hosts" % ns, "w") as hosts:
        hosts.write("127.0.0.1 localhost\n%s accounts.corvane.example\n" % server_ip)

work = os.environ["CVNET_TMP"]
root = os.path.join(work, "root")
conf_dir = os.path.join(root, "etc/Quenmark/corvane")
os.makedirs(conf_dir)
with open(os.path.join(conf_dir, "main.conf"), "w") as conf:
    json.dump({"natt_decoy_address": DECOY}, conf)
env["CORVANE_ROOT"] = root
env["CORVANE_LINK_DRIVER_LOG"] = "3"


# Home routers drop unsolicited datagrams before conntrack confirms them, so
# an early punch leaves no entry that would move the late side's source port.
for r in (ra, rb):
    nft(r, "add chain ip cvnet input { type filter hook input priority 0 ; }")
    nft(r, "add rule ip cvnet input iifname wan0 ct state new drop")
subprocess.run(["ip", "-n", inet, "route", "add", "blackhole", "100.64.99.0/24"], check=True)
nft(inet, "add table ip cvdecoy")
nft(inet, "add chain ip cvdecoy seen { type filter hook prerouting priority 0 ; }")
nft(inet, "add rule ip cvdecoy seen ip daddr %s udp dport 30000-30002 counter" % DECOY)
nft(inet, "add rule ip cvdecoy seen ip daddr 100.64.99.0/24 counter")

counter = os.path.join(work, "probe")
probe = subprocess.Popen(["ip", "netns", "exec", inet, "/usr/bin/python3", probe_program,
                          "--host", server_ip, "--mode", "normal", "--counter", counter],
                         stdout=subprocess.PIPE, text=True)
assert probe.stdout.readline().strip() == "ready"

ids = Identities(ca_tool, ca_dir)
logs = {n: os.path.join(work, "node%s.log" % n) for n in ("17", "42")}
a = Driver(driver, a_ns, "17", ids.issue("17", "7"), "--udp-local", env["CVNET_A_IP"],
           log=open(logs["17"], "w"))
b = Driver(driver, b_ns, "42", ids.issue("42", "0x2A"), "--udp-local", env["CVNET_B_IP"],
           log=open(logs["42"], "w"))
peer_serial = {a: "2A", b: "7"}


def sends(node, cmd, key, value, timeout=20):
    return node.expect(lambda m: m.get("send", {}).get("cmd") == cmd and
                       m["send"].get(key) == value, timeout=timeout, what=cmd)["send"]


def prepare(node, cid, phase):
    """conn_udp without an address: "OK" first, then conn_udp_addr."""
    assert node.answer("conn_udp",
                       **connection(cid, phase, ssl_crt_other=peer_serial[node])) == "OK"
    assert not [m for m in node.pending if m.get("send", {}).get("cid") == cid], node.pending
    return sends(node, "conn_udp_addr", "cid", cid)["udp_addr"]


def punch(node, cid, phase, peer_addr):
    assert node.answer("conn_udp", udp_addr=peer_addr,
                       **connection(cid, phase, ssl_crt_other=peer_serial[node])) == "OK"


def linked(node, ident, kind="connection"):
    return node.expect(lambda m: m.get("id") == ident and m.get("event") in ("handover", "failed"),
                       timeout=60, what="handover of " + ident)


def log_text(node):
    with open(logs[node]) as f:
        return f.read()


def udp_sockets(namespace, pid):
    listing = subprocess.run(["ip", "netns", "exec", namespace, "ss", "-uanp"], check=True,
                             capture_output=True, text=True).stdout
    return [line for line in listing.splitlines() if "pid=%d," % pid in line]


try:
    # A randomising router: the probe sees another port, so no puncher; the
    # preparation is reported as failed and leaves no socket behind.
    randomise_ports(ra)
    assert a.answer("conn_udp", **connection("500", "r1", ssl_crt_other="2A")) == "OK"
    info = sends(a, "conn_info", "cid", "500")
    assert info["st"] == "disconnected" and info["reason"] == "tcp_error", info
    assert info["phase"] == "r1", info
    assert not [m for m in a.drain(0.3) if m.get("send", {}).get("cmd") == "conn_udp_addr"]
    assert not udp_sockets(a_ns, a.process.pid), udp_sockets(a_ns, a.process.pid)
    nft(ra, "flush chain ip cvnet postrouting")
    nft(ra, "add rule ip cvnet postrouting oifname wan0 masquerade")
    assert a.answer("conn_stop", cid="500", phase="r1") == "OK"
    a.drain(0.3)
    print("ok randomising router: preparation failed, nothing open", flush=True)

    # Each side reports its router's outside address and its bound port;
    # B punches once A's first datagram was turned away at B's router; B has
    # the greater address and is the UDT Master.
    ea, eb = prepare(a, "501", "p1"), prepare(b, "501", "p1")
    assert ea.split(":")[0] == env["CVNET_RA_IP"] and eb.split(":")[0] == env["CVNET_RB_IP"], \
        (ea, eb)
    # The reported port is the one bound inside the home network: the router kept it.
    for node, space, local, reported in ((a, a_ns, env["CVNET_A_IP"], ea),
                                         (b, b_ns, env["CVNET_B_IP"], eb)):
        bound = "%s:%s" % (local, reported.split(":")[1])
        assert any(bound in line for line in udp_sockets(space, node.process.pid)), \
            (bound, udp_sockets(space, node.process.pid))
    # Punch orders that cannot be followed are refused.
    assert a.answer("conn_udp", udp_addr=eb, **connection("599", "p1")) == "error"
    for bad in ("", "%s:" % env["CVNET_RB_IP"], "name.example:4000"):
        assert a.answer("conn_udp", udp_addr=bad, **connection("501", "p1")) == "error", bad
    with FirstUnsolicited(rb, eb.split(":")[1]) as late:
        punch(a, "501", "p1", eb)
        late.wait()
        punch(b, "501", "p1", ea)
    ends = [linked(n, "501") for n in (a, b)]
    assert [e["event"] for e in ends] == ["handover", "handover"], ends
    # No TLS direction on a UDT link: both ends report it.
    assert [e["direction"] for e in ends] == [0, 0], ends
    assert ends[0]["peer"] == eb and ends[1]["peer"] == ea, ends
    infos = [sends(n, "conn_info", "cid", "501") for n in (a, b)]
    assert [(i["st"], i["phase"]) for i in infos] == [("connected", "p1")] * 2, infos
    transfer(a, b, "501", "501", MIB << 20)
    transfer(b, a, "501", "501", MIB << 20, seed=3)
    text = {n: log_text(n) for n in ("17", "42")}
    for node, peer in (("17", eb), ("42", ea)):
        host, port = peer.split(":")
        assert re.search(r"UDP hole punched with %s:%s at [123] retry" % (host, port),
                         text[node]), node
        assert "is not authenticated beyond the node handshake" in text[node], node
    assert "UDT-specific Master handshake complete" in text["42"]
    assert "UDT-specific Slave handshake complete" in text["17"]
    assert "UDT-specific Master" not in text["17"] and "UDT-specific Slave" not in text["42"]
    print("ok punch (one side late), UDT, handshake, %d MiB each way" % MIB, flush=True)

    # A channel over UDP, then put to chat use.
    for node, peer, serial in ((a, "42", "2A"), (b, "17", "7")):
        assert node.answer("chan_udp_start", chid="601", peer_nid=peer, peer_crt=serial,
                           phase="c1") == "OK"
    ca, cb = [sends(n, "chan_udp_addr", "chid", "601")["udp_addr"] for n in (a, b)]
    assert a.answer("chan_udp", chid="601", udp_addr=cb) == "OK"
    assert b.answer("chan_udp", chid="601", udp_addr=ca) == "OK"
    ends = [linked(n, "601") for n in (a, b)]
    assert [(e["event"], e["kind"]) for e in ends] == [("handover", "channel")] * 2, ends
    infos = [sends(n, "chan_info", "chid", "601") for n in (a, b)]
    assert [(i["st"], i["phase"]) for i in infos] == [("connected", "c1")] * 2, infos
    assert infos[0]["tcp_addr"] == cb and infos[1]["tcp_addr"] == ca, infos
    for node, peer in ((a, "42"), (b, "17")):
        assert node.answer("chan_use", chid="601", use="chat") == "OK"
        chat = node.expect(lambda m: m.get("event") == "handover" and m.get("kind") == "chat")
        assert chat["id"] == peer, chat
    transfer(a, b, "42", "17", 1 << 20)
    transfer(b, a, "17", "42", 1 << 20, seed=9)
    # Malformed punch orders are refused before the connector is asked.
    for bad in ("", "host:1", "1.2.3.4", "1.2.3.4:x", "1.2.3.4:70000"):
        assert a.answer("chan_udp", chid="601", udp_addr=bad) == "error", bad
    assert a.answer("chan_udp_start", chid="602", peer_nid="17", phase="c2") == "bad_node"
    print("ok channel over UDP used for chat", flush=True)

    # A stop during a punch: one report at once, no new endpoint afterwards.
    prepare(a, "502", "s1")
    eb = prepare(b, "502", "s1")
    started = time.monotonic()
    punch(a, "502", "s1", eb)
    time.sleep(0.5)
    assert a.answer("conn_stop", cid="502", phase="s1") == "OK"
    # Answered before the punch could have run out by itself (three tries of
    # 1 s and 0.5 s each): the stop did not wait for it. A fixed bound on
    # the round trip alone would be one on the machine's speed.
    assert time.monotonic() - started < 4.5
    failed = a.expect(lambda m: m.get("event") == "failed" and m.get("id") == "502")
    assert failed["code"] == 0, failed
    assert sends(a, "conn_info", "cid", "502")["st"] == "disconnected"
    late = [m for m in a.drain(6) if m.get("id") == "502" or
            m.get("send", {}).get("cid") == "502"]
    assert not late, late
    assert b.answer("conn_stop", cid="502", phase="s1") == "OK"
    b.drain(0.3)
    print("ok stop during a punch: one report, nothing after it", flush=True)

    # UDP dropped on router B's outside after both prepared: three tries fail
    # on both sides, each binds a new port and reports it; unblocked, the
    # second punch links.
    ea, eb = prepare(a, "503", "b1"), prepare(b, "503", "b1")
    nft(rb, "add table ip cvdrop")
    nft(rb, "add chain ip cvdrop forward { type filter hook forward priority 0 ; }")
    nft(rb, "add rule ip cvdrop forward oifname wan0 meta l4proto udp drop")
    nft(rb, "add rule ip cvdrop forward iifname wan0 meta l4proto udp drop")
    punch(a, "503", "b1", eb)
    punch(b, "503", "b1", ea)
    again = [sends(n, "conn_udp_addr", "cid", "503", timeout=30)["udp_addr"] for n in (a, b)]
    assert again[0].split(":")[0] == ea.split(":")[0] and again[0] != ea, (ea, again)
    assert again[1].split(":")[0] == eb.split(":")[0] and again[1] != eb, (eb, again)
    nft(rb, "delete table ip cvdrop")
    punch(a, "503", "b1", again[1])
    punch(b, "503", "b1", again[0])
    ends = [linked(n, "503") for n in (a, b)]
    assert [e["event"] for e in ends] == ["handover", "handover"], ends
    transfer(a, b, "503", "503", 1 << 20)
    print("ok blocked UDP: re-bound, reported, second punch linked", flush=True)

    exact, any_decoy = nft_packets(inet, "cvdecoy")
    assert exact > 0 and exact == any_decoy, (exact, any_decoy)
    with open(counter) as f:
        good, bad = map(int, f.read().split())
    assert good > 0 and bad == 0, (good, bad)
    print("ok decoy: %d datagrams, all to the configured address" % exact, flush=True)
    assert [a.close(), b.close()] == [0, 0]
    print("natt driver world: ok", flush=True)
finally:
    a.close()
    b.close()
    probe.terminate()
    probe.wait()
