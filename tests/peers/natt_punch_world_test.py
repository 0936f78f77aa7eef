#!/usr/bin/python3
"""Hole punching between node A and node B behind masquerading routers, with
the probe stand-in in the internet namespace: both punch, one side late; a UDT
link carries data byte-exact both ways. Then the variants: UDP dropped on one
router (the punch fails, a new port is bound) and a randomising router (no
puncher at all)."""
import os
import subprocess
import sys

from nat_routers import FirstUnsolicited, nft, randomise_ports

tool, probe_program = sys.argv[1:3]
env = os.environ
a, b, ra, rb, inet = env["CVNET_A"], env["CVNET_B"], env["CVNET_RA"], env["CVNET_RB"], \
    env["CVNET_INET"]
server_ip = env["CVNET_SERVER_IP"]
for ns in (a, b):
    os.makedirs("/etc/netns/%s" % ns, exist_ok=True)
    with open("/etc/netns/%s/hosts" % ns, "w") as hosts:
        hosts.write("127.0.0.1 localhost\n%s accounts.corvane.example\n" % server_ip)
# The tool reads settings of its own root, none of this machine's.
env["CORVANE_ROOT"] = os.path.join(env["CVNET_TMP"], "root")
os.makedirs(env["CORVANE_ROOT"])
counter = os.path.join(env["CVNET_TMP"], "probe")
probe = subprocess.Popen(["ip", "netns", "exec", inet, "/usr/bin/python3", probe_program,
                          "--host", server_ip, "--mode", "normal", "--counter", counter],
                         stdout=subprocess.PIPE, text=True)
assert probe.stdout.readline().strip() == "ready"


def node(namespace, ip, mib="8"):
    return subprocess.Popen(["ip", "netns", "exec", namespace, tool, ip, mib],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def bound(process):
    words = process.stdout.readline().split()
    assert words[0] == "bound", words
    return words[1], words[2]


try:
    # Home routers drop unsolicited datagrams before conntrack confirms them,
    # so an early punch leaves no entry that would make the router change
    # the late side's source port.
    for r in (ra, rb):
        nft(r, "add chain ip cvnet input { type filter hook input priority 0 ; }")
        nft(r, "add rule ip cvnet input iifname wan0 ct state new drop")
    # Both punch (B once A's first datagram was turned away at B's router);
    # UDT and 8 MiB each way.
    na, nb = node(a, env["CVNET_A_IP"]), node(b, env["CVNET_B_IP"])
    ea, eb = bound(na), bound(nb)
    assert ea[0] == env["CVNET_RA_IP"] and eb[0] == env["CVNET_RB_IP"], (ea, eb)
    with FirstUnsolicited(rb, eb[1]) as late:
        na.stdin.write("%s %s\n" % eb)
        na.stdin.flush()
        late.wait()
        nb.stdin.write("%s %s\n" % ea)
        nb.stdin.flush()
    results = [n.stdout.readline().strip() for n in (na, nb)]
    print(results, flush=True)
    for n in (na, nb):
        try:
            n.stdin.write("\ndone\n")
            n.stdin.close()
        except BrokenPipeError:
            pass
    assert results == ["transfer ok", "transfer ok"], results
    assert [n.wait(timeout=30) for n in (na, nb)] == [0, 0]
    print("ok punch + UDT, 8 MiB each way", flush=True)

    # UDP dropped on router B's outside: three tries fail, a new port is bound.
    nft(rb, "add table ip cvdrop")
    nft(rb, "add chain ip cvdrop forward { type filter hook forward priority 0 ; }")
    nft(rb, "add rule ip cvdrop forward oifname wan0 meta l4proto udp drop")
    nft(rb, "add rule ip cvdrop forward iifname wan0 meta l4proto udp drop")
    na = node(a, env["CVNET_A_IP"])
    ea = bound(na)
    na.stdin.write("%s 40000\n" % env["CVNET_RB_IP"])
    na.stdin.flush()
    assert na.stdout.readline().strip() == "punch-failed"
    words = na.stdout.readline().split()
    assert words[0] == "rebound" and words[1] == ea[0] and words[2] != "0", words
    assert na.wait(timeout=30) == 4
    print("ok blocked UDP: punch failed, re-bound on a new port", flush=True)
    nft(rb, "delete table ip cvdrop")

    # A randomising router: the probe sees another port, no puncher is made.
    randomise_ports(ra)
    na = node(a, env["CVNET_A_IP"])
    assert na.stdout.readline().strip() == "noprobe"
    assert na.wait(timeout=30) == 3
    print("ok randomising router: no puncher", flush=True)
finally:
    probe.terminate()
    probe.wait()
