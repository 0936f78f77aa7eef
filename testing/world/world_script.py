"""What a script run inside a world of testing/world (`world ... run`, with
CVWORLD in its environment) uses to drive it: cvcli on a node as the node's
user runs it, a control client on a node, the node's test port
(testing/sim_node/test_port.h), and the central stand-in's log and script.

  sys.path.insert(0, <testing/world>); import world_script
  world = world_script.World(cvcli)
  status, text = world.node(2).run("show-remote")

Every wait is bounded; a bound that passes gives the last value seen.
"""
import json
import os
import subprocess
import threading
import time


class Checks:
    """check(condition, what): a failed one is printed and counted; the
    script's exit status is check.status()."""

    def __init__(self):
        self.failures = []

    def __call__(self, condition, what):
        if not condition:
            self.failures.append(what)
            print("FAILED: " + what, flush=True)
        return condition

    def status(self):
        return 1 if self.failures else 0


def wait_for(condition, seconds=30, period=0.2):
    """The first true value of condition() within `seconds`, else its last."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(period)
    return condition()


def alias_of(listing, name):
    """The alias a cvcli device listing gives the device called `name` (one
    listed " [OFFLINE]" is not it)."""
    for line in listing.splitlines():
        fields = line.split("\t")
        if len(fields) >= 3 and fields[0] and fields[-1].split(" - ")[0] == name:
            return fields[0]
    return None


class Node:
    def __init__(self, record, cvcli, client):
        self.record = record
        self.cvcli = cvcli
        self.client = client
        self.nid = record["nid"]

    def run(self, *arguments, stdin=""):
        """cvcli with these arguments: (exit status, output)."""
        env = {"PATH": "/usr/bin:/bin", "CORVANE_ROOT": self.record["root"],
               "HOME": self.record["root"]}
        done = subprocess.run(["ip", "netns", "exec", self.record["ns"], self.cvcli, *arguments],
                              env=env, input=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, errors="replace")
        return done.returncode, done.stdout

    def test_port(self, line, seconds=90):
        """One command of the node's test port and its answer line ("" when
        none came within `seconds`)."""
        out = os.path.join(self.record["root"], "test-port.out")

        def answers():
            try:
                with open(out, errors="replace") as text:
                    return text.read().splitlines()
            except OSError:
                return []

        before = len(answers())
        with open(os.path.join(self.record["root"], "test-port"), "w") as pipe:
            pipe.write(line + "\n")
        found = wait_for(lambda: len(answers()) > before, seconds, 0.02)
        return answers()[before] if found else ""

    def control_call(self, message, seconds=60):
        """One command through a control client of the node (the world's
        client program): its reply, or None when none came in time."""
        process = subprocess.Popen(["ip", "netns", "exec", self.record["ns"], self.client,
                                    str(self.record["gui_port"])],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        reply = []

        def read():
            for line in process.stdout:
                if line.startswith("REPLY "):
                    reply.append(json.loads(line[6:]))
                    return
                if line.startswith(("FAILED", "CLOSED")):
                    return
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        try:
            process.stdin.write("call %s\n" % json.dumps(message))
            process.stdin.flush()
            reader.join(seconds)
        finally:
            try:
                process.stdin.write("quit\n")
                process.stdin.close()
            except OSError:
                pass
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        return reply[0] if reply else None


class Central:
    """The central stand-in: its output (DIR/central.log) and its script
    (lines into DIR/central.in)."""

    def __init__(self, directory):
        self.log = os.path.join(directory, "central.log")
        self.fifo = os.path.join(directory, "central.in")

    def lines(self, prefix=""):
        try:
            with open(self.log, errors="replace") as text:
                return [line.rstrip("\n") for line in text if line.startswith(prefix)]
        except OSError:
            return []

    def received(self, cmd, after=0):
        """The requests "cmd" the nodes sent, from the `after`-th RECV line on."""
        messages = []
        for line in self.lines("RECV ")[after:]:
            parts = line.split(" ", 2)
            if len(parts) == 3:
                message = json.loads(parts[2])
                if message.get("cmd") == cmd and "err" not in message:
                    messages.append(message)
        return messages

    def tell(self, line):
        with open(self.fifo, "w") as fifo:
            fifo.write(line + "\n")


class World:
    def __init__(self, cvcli):
        self.description = json.loads(os.environ["CVWORLD"])
        self.central = Central(self.description["dir"])
        self.nodes = [Node(record, cvcli, self.description["client"])
                      for record in self.description["nodes"]]
        self.account = self.description["account"]

    def node(self, k):
        """Node K, 1-based as the world numbers them."""
        return self.nodes[k - 1]

    def show_outputs(self, lines=60):
        """The end of each node's output and of the central's log, for a
        failed script to print."""
        for path in [node.record["output"] for node in self.nodes] + [self.central.log]:
            try:
                with open(path, errors="replace") as text:
                    tail = text.readlines()[-lines:]
            except OSError:
                continue
            print("---- %s" % path)
            print("".join("  " + line for line in tail), end="", flush=True)
