#!/usr/bin/python3
"""cvcli on two logged-in nodes whose every settings save takes a second, as
on a loaded disk (CORVANE_SIM_TIMINGS=settings_sync_ms=1000 in the world's
environment): each command still hears from its service at once and says
the right thing, also right after the logins, while the nodes save. Node 1 (A) runs without its host-controller driver
("moduless") and shares the simulated device "Demo"; node 2 (B) attaches it.

  cvcli_slow_disk_test.py CVCLI

Prints each failed check and exits 1 when there is one. Run it as
  CORVANE_SIM_TIMINGS=settings_sync_ms=1000 testing/world/world --build BUILD \
      --nodes 2 --device "1:plug 1-1 1 2 product=Demo" --node-config 1:moduless=1 \
      run tests/cli/cvcli_slow_disk_test.py BUILD/cli/cvcli
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "testing", "world"))
from world_script import Checks, World, alias_of, wait_for  # noqa: E402

check = Checks()

LOGGED_IN = "Computer is logged in to central server.\n"
NO_DRIVER = "USB driver installation problem. Re-install the software.\n"


def settled(node):
    """Once the saves the node's login queued on its session are done: a
    control call is answered on that session's loop, after them."""
    reply = node.control_call({"cmd": "get_local_list_dev"})
    check(reply is not None and reply.get("err") == "OK",
          "node %s: no answer to a control call: %r" % (node.nid, reply))


def main():
    world = World(sys.argv[1])
    a, b = world.node(1), world.node(2)

    # Right after the logins, while each node's session still saves what its
    # login brought: a new client hears from the service at once all the same.
    for node in (a, b):
        status, text = node.run("whoami")
        check((status, text) == (0, world.account + "\n"),
              "first whoami on %s: %d %r" % (node.nid, status, text))
    status, text = a.run("status")
    check((status, text) == (0, LOGGED_IN + NO_DRIVER), "first status on A: %d %r" % (status, text))

    # Set up as a user would, asking again while a node is busy after its
    # login; both nodes then have nothing of it left to save.
    alias = wait_for(lambda: alias_of(a.run("show-local")[1], "Demo"))
    check(alias is not None, "A never listed Demo: %r" % (a.run("show-local"),))
    check(wait_for(lambda: alias_of(b.run("show-remote")[1], "Demo")) == alias,
          "B never listed A's Demo as %r" % alias)
    if alias is None:
        return 1
    for node in (a, b):
        settled(node)
    status, text = b.run("connect-device", alias, "--no-auto-reconnect")
    check((status, text) == (0, "Success\n"), "connect-device: %d %r" % (status, text))
    for node in (a, b):
        settled(node)

    # What is measured: every command on its first try.
    status, text = a.run("show-local")
    check(status == 0 and "%s\t\tDemo - connected to computer %s\n" % (alias, b.nid) in text,
          "show-local: %d %r" % (status, text))
    status, text = a.run("disconnect-device", alias)
    check((status, text) == (0, "Success\n"), "disconnect-device: %d %r" % (status, text))
    # The driver line whenever the service has one, and only then.
    for run in range(20):
        status, text = a.run("status")
        check((status, text) == (0, LOGGED_IN + NO_DRIVER), "status #%d: %d %r" % (run, status, text))
    status, text = b.run("status")
    check((status, text) == (0, LOGGED_IN), "status on B: %d %r" % (status, text))

    if check.status():
        world.show_outputs()
    return check.status()


if __name__ == "__main__":
    sys.exit(main())
