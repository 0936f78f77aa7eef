#!/usr/bin/python3
"""testing/world/world leaves nothing behind, whichever way it ends: the
namespaces, the node and stand-in processes and its directory are gone.

  central_world_test.py WORLD BUILD
"""
import json
import os
import select
import signal
import subprocess
import sys
import time
import unittest

WORLD, BUILD = sys.argv[1], os.path.abspath(sys.argv[2])


def namespaces():
    return subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie of an adopted child counts as gone.
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


def start(*extra, shell=False):
    argv = [WORLD, "--build", BUILD, "--nodes", "1", *extra]
    if shell:
        # The world's parent is a process of its own, which can be killed outright.
        argv = [sys.executable, "-c",
                "import subprocess, sys; subprocess.Popen(sys.argv[1:]).wait()", *argv]
    return subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, bufsize=1)


# Twice the world's own bound on its nodes' logins.
DESCRIBED_SECONDS = 180


def described(process):
    # Read from the descriptor itself: select() cannot see what a file
    # object's buffer already holds.
    fd = process.stdout.fileno()
    deadline = time.monotonic() + DESCRIBED_SECONDS
    pending = b""
    while True:
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            if line.startswith(b"WORLD "):
                return json.loads(line[6:])
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            process.kill()
            raise AssertionError("no WORLD line within %d s" % DESCRIBED_SECONDS)
        chunk = os.read(fd, 65536)
        if not chunk:
            raise AssertionError("the world ended without a WORLD line")
        pending += chunk


class WorldTeardownTest(unittest.TestCase):
    def assertGone(self, world):
        deadline = time.monotonic() + 60
        names = [world["central"]["ns"]] + [node["ns"] for node in world["nodes"]]
        pids = [node["pid"] for node in world["nodes"]]
        while time.monotonic() < deadline:
            listed = namespaces()
            if not any(n in listed for n in names) and not any(alive(p) for p in pids) \
                    and not os.path.exists(world["dir"]):
                return
            time.sleep(0.1)
        self.fail("left behind: %s %s %s" % ([n for n in names if n in namespaces()],
                                             [p for p in pids if alive(p)], world["dir"]))

    def test_every_way_out_removes_everything(self):
        def by_quit(process):
            process.stdin.write("quit\n")
            process.stdin.flush()
            self.assertEqual(process.wait(timeout=60), 0)

        def by_end_of_input(process):
            process.stdin.close()
            self.assertEqual(process.wait(timeout=60), 0)

        def by_sigterm(process):
            process.send_signal(signal.SIGTERM)
            self.assertEqual(process.wait(timeout=60), 128 + signal.SIGTERM)

        def by_parent_killed(process):
            process.kill()  # the parent; the world is told by the kernel
            process.wait(timeout=60)

        cases = [(by_quit, False), (by_end_of_input, False), (by_sigterm, False),
                 (by_parent_killed, True)]
        for end, shell in cases:
            with self.subTest(end.__name__):
                process = start(shell=shell)
                world = described(process)
                self.assertIn(world["nodes"][0]["ns"], namespaces())
                self.assertTrue(alive(world["nodes"][0]["pid"]))
                end(process)
                self.assertGone(world)

    def test_run_returns_the_commands_status_and_relays_the_script(self):
        script = ('d=$(printf %s "$CVWORLD" | python3 -c "import json,sys; '
                  'print(json.load(sys.stdin)[\\"dir\\"])"); '
                  'printf "%s\\n" "$CVWORLD" > "$OUT"; echo "set ping 7" > "$d/central.in"; '
                  'for i in $(seq 100); do grep -q "DONE set" "$d/central.log" && exit 3; '
                  'sleep 0.1; done; exit 9')
        out = os.path.join(BUILD, "world-run-%d.json" % os.getpid())
        try:
            status = subprocess.run([WORLD, "--build", BUILD, "--nodes", "1", "run", "sh", "-c",
                                     script], env=dict(os.environ, OUT=out),
                                    stderr=subprocess.DEVNULL).returncode
            self.assertEqual(status, 3)
            with open(out) as text:
                self.assertGone(json.load(text))
        finally:
            if os.path.exists(out):
                os.unlink(out)

    def test_a_node_that_cannot_start_ends_the_world_with_an_error(self):
        # No corvaned-sim in this "build": the node's launcher gives up.
        empty = os.path.join(BUILD, "world-empty-%d" % os.getpid())
        os.makedirs(os.path.join(empty, "testing"), exist_ok=True)
        os.symlink(os.path.join(BUILD, "testing", "ca"), os.path.join(empty, "testing", "ca"))
        try:
            world = subprocess.Popen([WORLD, "--build", empty, "--nodes", "1"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
            _, errors = world.communicate(timeout=120)
            self.assertEqual(world.returncode, 1, errors)
            self.assertIn("nodes not logged in", errors)
            # Its namespaces carry its process id.
            self.assertNotIn("cvn-%d-" % world.pid, namespaces())
        finally:
            subprocess.run(["rm", "-rf", empty])


if __name__ == "__main__":
    if os.geteuid() != 0:
        sys.exit(77)
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
