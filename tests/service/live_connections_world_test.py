#!/usr/bin/python3
"""A live device connection between two nodes of a world (testing/world, node
1 sharing the simulated device "Demo", node 2 attaching it) through what may
befall it, driven with cvcli as users drive it:

  live_connections_world_test.py central-restart CVCLI
      the central stand-in dies during a transfer and comes back without its
      connection table: the transfer goes on, B still lists the device
      connected, a second connect leaves the live one alone, the server
      learns the connection back so that a disconnect ends it, and a new
      connect makes one new connection that carries data
  live_connections_world_test.py central-forgot CVCLI
      the central stand-in dies and comes back without its connection table
      and learns nothing back: B's disconnect, which the server answers
      "connection_not_found", ends the connection on B all the same and
      empties its port
  live_connections_world_test.py lock CVCLI
      A locks the device while B has it connected: the connection ends, B's
      disconnect (then, locked again, its forget) takes effect, and after the
      unlock the device is connected again only when B asks

Prints each failed check and exits 1 when there is one. Run as
  testing/world/world --build BUILD --nodes 2 --device "1:plug 1-1 1 2 product=Demo" \\
      run tests/service/live_connections_world_test.py MODE BUILD/cli/cvcli
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "testing", "world"))
from world_script import Checks, World, alias_of, wait_for  # noqa: E402

check = Checks()
CONNECTED = re.compile(r"Connected to computer 2 \(direct connection; compression=\w+; "
                       r"connection id=(\d+)\)")


UNREAD = "unread"  # a listing that did not come out whole


def listing(node, *options):
    """B's "show-remote" output, or None when cvcli did not list."""
    status, text = node.run("show-remote", *options)
    return text if status == 0 and "Remote computer" in text else None


def connection_id(node):
    """The connection id B's verbose listing shows for the device, None when
    it shows none, UNREAD when there was no listing."""
    text = listing(node, "--verbose")
    if text is None:
        return UNREAD
    found = CONNECTED.search(text)
    return found.group(1) if found else None


def unlisted(node):
    """True when B's listing holds no device "Demo", online or not."""
    text = listing(node)
    return text is not None and "\tDemo" not in text


def shared_device(a, b):
    """The device's alias, once both sides list it."""
    local = wait_for(lambda: alias_of(a.run("show-local")[1], "Demo"), 60)
    remote = wait_for(lambda: alias_of(b.run("show-remote")[1], "Demo"), 60)
    check(local and local == remote, "aliases %r and %r" % (local, remote))
    return local if local == remote else None


def connect(b, alias):
    """B connects the device: the connection id its listing then shows."""
    status, text = b.run("connect-device", alias)
    check((status, text) == (0, "Success\n"), "connect-device: %d %r" % (status, text))
    cid = wait_for(lambda: (lambda shown: None if shown == UNREAD else shown)(connection_id(b)), 60)
    check(cid, "B does not list the device connected")
    return cid


def enumerated_port(b):
    """The port of B's controller on which the device came up; None (a
    failed check) when it did not."""
    enumerated = b.test_port("enumerated 1 60000").split()
    if check(len(enumerated) == 3 and enumerated[1] != "timeout", "enumerated: %r" % enumerated):
        return enumerated[1]
    return None


def stream_count(answer):
    """Messages completed by a "stream running|stopped <n> -" answer; -1 for
    anything else (a failed stream included)."""
    words = answer.split()
    if len(words) == 4 and words[0] == "stream" and words[1] in ("running", "stopped"):
        return int(words[2])
    return -1


def central_restart(world, alias):
    a, b, central = world.node(1), world.node(2), world.central
    cid = connect(b, alias)
    port = enumerated_port(b)
    if not port:
        return
    check(b.test_port("stream start %s 4096 4 30000" % port) == "stream started", "stream start")
    check(stream_count(b.test_port("stream wait 10 60000")) >= 10, "stream before the crash")

    logins = len(central.lines("NODE "))
    central.tell("crash")
    check(wait_for(lambda: len(central.lines("NODE ")) >= logins + 2, 60),
          "both nodes logged in again")
    check(wait_for(lambda: any(line.split()[1] == cid for line in central.lines("LEARNED ")), 60),
          "the restarted server did not learn connection %s back" % cid)
    before = stream_count(b.test_port("stream status"))
    check(before >= 10, "stream after the crash: %d" % before)
    check(stream_count(b.test_port("stream wait %d 60000" % (before + 10))) >= before + 10,
          "the transfer did not go on")
    check(wait_for(lambda: connection_id(b) == cid, 60),
          "B does not list connection %s after the restart" % cid)

    # A second connect, from cvcli and straight to the service, leaves the
    # live connection alone.
    connects = len(central.received("connect_remote_dev"))
    status, text = b.run("connect-device", alias)
    check((status, text) == (1, "ERROR: device is already connected.\n"),
          "second connect-device: %d %r" % (status, text))
    devid = re.search(r"Real device id: (\S+)", b.run("show-remote", "--verbose")[1])
    reply = b.control_call({"cmd": "connect_remote_dev", "devid": devid.group(1) if devid else "",
                            "nid_server": a.nid, "nid_client": b.nid, "zip": "lz4"})
    check(reply and reply.get("err") == "already_connected", "service's answer %r" % reply)
    check(len(central.received("connect_remote_dev")) == connects,
          "a second connect reached the server")
    now = stream_count(b.test_port("stream status"))
    check(stream_count(b.test_port("stream wait %d 60000" % (now + 10))) >= now + 10,
          "the transfer did not survive the second connect")
    check(stream_count(b.test_port("stream stop 30000")) > now, "stream stop")

    status, text = b.run("disconnect-device", alias)
    check((status, text) == (0, "Success\n"), "disconnect-device: %d %r" % (status, text))
    check(b.test_port("detached %s 30000" % port) == "detached", "the port did not empty")
    check(wait_for(lambda: connection_id(b) is None, 60), "still connected after the disconnect")

    # One new connection, and it carries data.
    brokered = len(central.lines("TIMING connect"))
    again = connect(b, alias)
    check(again and again != cid, "new connection %r (old %s)" % (again, cid))
    check(len(central.lines("TIMING connect")) == brokered + 1, "not exactly one new connection")
    # (The old port is empty: only the new device counts.)
    port = enumerated_port(b)
    if port:
        check(b.test_port("bulk %s 0x01 65536 5 30000" % port) == "bulk 0 65536", "bulk out")
        check(b.test_port("bulk %s 0x81 65536 5 30000" % port) == "bulk 0 65536 match", "bulk in")


def central_forgot(world, alias):
    b, central = world.node(2), world.central
    cid = connect(b, alias)
    port = enumerated_port(b)
    if not port:
        return

    central.tell("set learn off")
    received = len(central.lines("RECV "))
    central.tell("crash")
    # B's report that it still carries the connection comes once it is
    # logged in again; the server takes no notice of it.
    check(wait_for(lambda: any(m.get("cid") == cid and m.get("st") == "connected"
                               for m in central.received("conn_info", received)), 60),
          "B did not report connection %s again" % cid)
    check(not any(line.split()[1] == cid for line in central.lines("LEARNED ")),
          "the server learned connection %s back" % cid)
    check(wait_for(lambda: connection_id(b) == cid, 60),
          "B does not list connection %s after the restart" % cid)

    status, text = b.run("disconnect-device", alias)
    check((status, text) == (0, "Success\n"), "disconnect-device: %d %r" % (status, text))
    asked = central.received("disconnect_remote_dev", received)
    check([m.get("cid") for m in asked] == [cid], "disconnects the server got: %r" % asked)
    check(b.test_port("detached %s 30000" % port) == "detached", "the port did not empty")
    check(wait_for(lambda: connection_id(b) is None, 60), "still connected after the disconnect")


def lock(world, alias):
    a, b, central = world.node(1), world.node(2), world.central
    cid = connect(b, alias)
    for letting_go in ("disconnect-device", "forget-connection"):
        # The lock ends the connection; B's listing keeps the device only as
        # one that waits to be connected again, until B lets it go.
        status, text = a.run("lock-device", alias)
        check((status, text) == (0, "Success\n"), "lock-device: %d %r" % (status, text))
        check(wait_for(lambda: connection_id(b) is None, 60), "B still lists connection %s" % cid)
        status, text = b.run(letting_go, alias)
        check((status, text) == (0, "Success\n"), "%s after the lock: %d %r"
              % (letting_go, status, text))
        check(wait_for(lambda: unlisted(b), 60),
              "B still lists the locked device after its %s" % letting_go)

        # After the unlock B sees the device again, not connected, until it
        # asks.
        connects = len(central.received("connect_remote_dev"))
        status, text = a.run("unlock-device", alias)
        check((status, text) == (0, "Success\n"), "unlock-device: %d %r" % (status, text))
        check(wait_for(lambda: alias_of(b.run("show-remote")[1], "Demo") == alias, 60),
              "B does not list the unlocked device")
        check(connection_id(b) is None, "connected again without B asking (%s)" % letting_go)
        again = connect(b, alias)
        check(again and again != cid, "new connection %r (old %s)" % (again, cid))
        asked = len(central.received("connect_remote_dev")) - connects
        check(asked == 1, "connects since the unlock after %s: %d" % (letting_go, asked))
        cid = again


def main():
    modes = {"central-restart": central_restart, "central-forgot": central_forgot, "lock": lock}
    if len(sys.argv) != 3 or sys.argv[1] not in modes or "CVWORLD" not in os.environ:
        sys.stderr.write(__doc__)
        return 2
    world = World(sys.argv[2])
    alias = shared_device(world.node(1), world.node(2))
    if alias:
        modes[sys.argv[1]](world, alias)
    if check.status():
        world.show_outputs()
    return check.status()


if __name__ == "__main__":
    sys.exit(main())
