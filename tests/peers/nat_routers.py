"""nftables on the routers and the internet namespace of a NAT world
(testing/net/world with CVNET_NAT=1)."""
import re
import subprocess


def nft(namespace, command):
    subprocess.run(["ip", "netns", "exec", namespace, "nft"] + command.split(), check=True)


def nft_packets(namespace, table):
    """The packet counts of the table's counters, in order."""
    listing = subprocess.run(["ip", "netns", "exec", namespace, "nft", "list", "table", "ip",
                              table], check=True, capture_output=True, text=True).stdout
    return [int(n) for n in re.findall(r"counter packets (\d+)", listing)]


def randomise_ports(router):
    """Makes `router` a randomising router: each new UDP flow leaves from a
    random outside port, drawn below the ports the nodes' punchers bind
    (20000 to 49999) so that it never equals the node's own (from the whole
    range, about one run in 64,000 drew it and the router looked
    port-preserving). Other traffic is masqueraded at random."""
    nft(router, "flush chain ip cvnet postrouting")
    nft(router, "add rule ip cvnet postrouting oifname wan0 meta l4proto udp "
        "masquerade to :1024-19999 fully-random")
    nft(router, "add rule ip cvnet postrouting oifname wan0 masquerade fully-random")


class FirstUnsolicited:
    """Counts the unsolicited datagrams that reach `router`'s outside port
    `port` (which its input filter drops): `wait()` returns once the early
    side of a punch has been turned away there, so the late side may go.
    The late side has only the early side's tries to start in, so the wait
    spends nothing past the datagram: one process inside the router polls
    (not an `ip netns exec`, with its own mount namespace, per look), and the
    table goes at the end of the `with` block, after the late side started."""

    def __init__(self, router, port):
        self.router = router
        nft(router, "add table ip cvlate")
        nft(router, "add chain ip cvlate seen { type filter hook input priority -1 ; }")
        nft(router, "add rule ip cvlate seen iifname wan0 ct state new udp dport %s counter"
            % port)

    def __enter__(self):
        return self

    def __exit__(self, *failure):
        nft(self.router, "delete table ip cvlate")

    def wait(self, timeout=30):
        poll = ("until nft list table ip cvlate | grep -q 'counter packets [1-9]'; "
                "do sleep 0.02; done")
        try:
            subprocess.run(["ip", "netns", "exec", self.router, "sh", "-c", poll], check=True,
                           timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("no punch reached the late side's router")
