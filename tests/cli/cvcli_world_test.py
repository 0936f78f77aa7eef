#!/usr/bin/python3
"""cvcli on two logged-in nodes of one account, as users run it: run inside
a world of testing/world (CVWORLD in the environment) whose node 1 has the
simulated device "Demo" plugged. Node 1 (A) shares it; node 2 (B) attaches it.

  cvcli_world_test.py CVCLI

Prints each failed check and exits 1 when there is one. Run it as
  testing/world/world --build BUILD --nodes 2 --device "1:plug 1-1 1 2 product=Demo" \
      run tests/cli/cvcli_world_test.py BUILD/cli/cvcli
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "testing", "world"))
from world_script import Checks, World, alias_of, wait_for  # noqa: E402

check = Checks()


def main():
    world = World(sys.argv[1])
    a, b, central = world.node(1), world.node(2), world.central

    for node in (a, b):
        status, text = node.run("whoami")
        check((status, text) == (0, world.account + "\n"), "whoami: %d %r" % (status, text))

    # One alias on both sides, once B has heard of the device.
    local = wait_for(lambda: alias_of(a.run("show-local")[1], "Demo"))
    remote = wait_for(lambda: alias_of(b.run("show-remote")[1], "Demo"))
    check(local is not None and local == remote, "aliases %r and %r" % (local, remote))
    if local is None or remote is None:
        return 1
    alias = local

    for command, locked in (("lock-device", True), ("unlock-device", False)):
        status, text = a.run(command, alias)
        check((status, text) == (0, "Success\n"), "%s: %d %r" % (command, status, text))
        listing = a.run("show-local")[1]
        check((" - LOCKED" in listing) == locked, "%s: listing %r" % (command, listing))

    before = len(central.received("connect_remote_dev"))
    status, text = b.run("connect-device", alias)
    check((status, text) == (0, "Success\n"), "connect-device: %d %r" % (status, text))
    verbose = wait_for(lambda: (lambda t: t if "direct connection" in t else None)(
        b.run("show-remote", "--verbose")[1]))
    check(verbose and re.search(r"Connected to computer %s \(direct connection; "
                                r"compression=bestspeed; connection id=\d+\)" % b.nid,
                                verbose), "verbose listing: %r" % verbose)
    status, text = b.run("connect-device", alias)
    check((status, text) == (1, "ERROR: device is already connected.\n"),
          "second connect: %d %r" % (status, text))
    check(len(central.received("connect_remote_dev")) == before + 1,
          "the refused connect reached the server")
    status, text = b.run("ccp", alias, "--compression=bestsize")
    check((status, text) == (0, "Success\n"), "ccp bestsize: %d %r" % (status, text))
    status, text = b.run("ccp", alias)
    check(status == 1 and text.endswith("error: bad_parameter\n"), "ccp bare: %d %r" % (status, text))
    status, text = b.run("disconnect-device", alias)
    check((status, text) == (0, "Success\n"), "disconnect-device: %d %r" % (status, text))
    check(wait_for(lambda: "Connected to computer" not in b.run("show-remote", "--verbose")[1]),
          "still connected after the disconnect")

    # Stored defaults reach a bare connect.
    status, text = b.run("dcp", "--compression=bestsize", "--no-auto-reconnect")
    check(status == 0, "dcp: %d %r" % (status, text))
    status, text = b.run("connect-device", alias)
    check(status == 0, "bare connect: %d %r" % (status, text))
    sent = central.received("connect_remote_dev")
    check(sent and sent[-1].get("zip") == "zlib" and sent[-1].get("restore") is False,
          "bare connect sent %r" % (sent[-1] if sent else None))
    b.run("disconnect-device", alias)

    # Without the server the node says so.
    central.tell("stop")
    status, text = wait_for(lambda: (lambda r: r if r[1].startswith("ERROR: no connection") else None)(
        b.run("whoami")), 60) or b.run("whoami")
    check((status, text) == (1, "ERROR: no connection to central server\n"),
          "whoami without the server: %d %r" % (status, text))
    return check.status()


if __name__ == "__main__":
    sys.exit(main())
