"""nftables on the routers and the internet namespace of a NAT world
(testing/net/world with CVNET_NAT=1)."""
import re
import subprocess
import time


def nft(namespace, command):
    subprocess.run(["ip", "netns", "exec", namespace, "nft"] + command.split(), check=True)


def nft_packets(namespace, table):
    """The packet counts of the table's counters, in order."""
    listing = subprocess.run(["ip", "netns", "exec", namespace, "nft", "list", "table", "ip",
                              table], check=True, capture_output=True, text=True).stdout
    return [int(n) for n in re.findall(r"counter packets (\d+)", listing)]


class FirstUnsolicited:
    """Counts the unsolicited datagrams that reach `router`'s outside port
    `port` (which its input filter drops): `wait()` returns once the early
    side of a punch has been turned away there, so the late side may go."""

    def __init__(self, router, port):
        self.router = router
        nft(router, "add table ip cvlate")
        nft(router, "add chain ip cvlate seen { type filter hook input priority -1 ; }")
        nft(router, "add rule ip cvlate seen iifname wan0 ct state new udp dport %s counter"
            % port)

    def wait(self, timeout=30):
        deadline = time.monotonic() + timeout
        try:
            while nft_packets(self.router, "cvlate") == [0]:
                assert time.monotonic() < deadline, "no punch reached the late side's router"
                time.sleep(0.02)
        finally:
            nft(self.router, "delete table ip cvlate")
