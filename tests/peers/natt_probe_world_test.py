#!/usr/bin/python3
"""LocalInterfaceState from node A behind its masquerading router against the
probe stand-in in the internet namespace, one mode at a time: the verdict, the
number of probes (a second request sends none) and the fresh port of each."""
import os
import subprocess
import sys
import time

tool, probe_program = sys.argv[1:3]
a, inet = os.environ["CVNET_A"], os.environ["CVNET_INET"]
a_ip, router_ip, server_ip = (os.environ["CVNET_A_IP"], os.environ["CVNET_RA_IP"],
                              os.environ["CVNET_SERVER_IP"])
for ns in (a, inet):
    os.makedirs("/etc/netns/%s" % ns, exist_ok=True)
    with open("/etc/netns/%s/hosts" % ns, "w") as hosts:
        hosts.write("127.0.0.1 localhost\n%s accounts.corvane.example\n" % server_ip)
work = os.environ["CVNET_TMP"]


def run(mode, namespace, local):
    counter = os.path.join(work, mode + "-" + namespace)
    probe = subprocess.Popen(
        ["ip", "netns", "exec", inet, "/usr/bin/python3", probe_program, "--host", server_ip,
         "--mode", mode, "--counter", counter],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert probe.stdout.readline().strip() == "ready"
        started = time.monotonic()
        out = subprocess.run(["ip", "netns", "exec", namespace, tool, local],
                             capture_output=True, text=True, timeout=60)
        took = time.monotonic() - started
        assert out.returncode == 0, out.stderr
        lines = out.stdout.splitlines()
        assert len(lines) == 2 and lines[0] == lines[1], lines
        with open(counter) as counts:
            good, bad = map(int, counts.read().split())
        assert bad == 0, probe.stderr
        return lines[0].split()[1:], good, took
    finally:
        probe.terminate()
        probe.wait()


def check(mode, namespace, local, verdict, probes):
    got, good, took = run(mode, namespace, local)
    assert got == verdict, (mode, got, verdict)
    assert good == probes, (mode, good, probes)
    print("ok %-9s %s %d probe(s) %.1fs" % (mode, " ".join(got), good, took), flush=True)
    return took


# Masquerade keeps the free source port: one probe settles it.
check("normal", a, a_ip, [router_ip, "natt=1", "public=0"], 1)
# A changed port: three probes, traversal impossible, the address still kept.
check("rewrite", a, a_ip, [router_ip, "natt=0", "public=0"], 3)
# Silent, a 7- or 9-byte reply, a reply from another port: no reply at all.
for mode in ("silent", "short", "long", "otherport"):
    took = check(mode, a, a_ip, ["0.0.0.0", "natt=0", "public=0"], 3)
    # Waiting out the time-out shows the stray reply was not taken.
    assert mode in ("short", "long") or took >= 2.5, took
# No translation on the way: publicly visible.
check("normal", inet, server_ip, [server_ip, "natt=1", "public=1"], 1)
