"""Two link drivers (and a relay) inside the namespaces of testing/net, for
the tests that run under `pair run` or `world run`."""
import atexit
import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time

TIMEOUT = 20


class Driver:
    """One corvane-link-driver inside a namespace, fed orders as JSON lines."""

    def __init__(self, driver, namespace, node, identity, *extra, log=None):
        """`log`: a file that takes the driver's standard error (its log lines
        when CORVANE_LINK_DRIVER_LOG is set)."""
        command = ["ip", "netns", "exec", namespace, driver, "--node", node,
                   "--identity", identity, *extra]
        self.node = node
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=log, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.seen = []
        self.pending = []  # read, not yet matched
        threading.Thread(target=self._read, daemon=True).start()
        self.port = self.expect(lambda m: m.get("event") == "listening")["port"]

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def order(self, **message):
        self.process.stdin.write(json.dumps(message) + "\n")
        self.process.stdin.flush()

    def expect(self, match, timeout=TIMEOUT, what=""):
        """The first unmatched line that matches, waiting for it if need be."""
        for i, line in enumerate(self.pending):
            if match(line):
                return self.pending.pop(i)
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("node %s: no %s; saw %s" % (self.node, what or "match",
                                                                  self.seen[-10:]))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("node %s ended; saw %s" % (self.node, self.seen[-10:]))
            self.seen.append(line)
            if match(line):
                return line
            self.pending.append(line)

    def drain(self, quiet=0.5):
        """Unmatched lines, and those that arrive until none came for `quiet` seconds."""
        got, self.pending = self.pending, []
        while True:
            try:
                line = self.lines.get(timeout=quiet)
            except queue.Empty:
                return got
            if line is None:
                return got
            self.seen.append(line)
            got.append(line)

    def answer(self, cmd, **message):
        self.order(cmd=cmd, **message)
        return self.expect(lambda m: m.get("answer") == cmd, what="answer to " + cmd)["err"]

    def close(self):
        """Ends the driver; its exit status (a sanitizer finding makes it non-zero)."""
        if self.process.poll() is not None:
            return self.process.returncode
        try:
            self.order(cmd="quit")
            self.process.stdin.close()
            return self.process.wait(timeout=30)
        except Exception:
            self.process.kill()
            self.process.wait()
            return None


class Identities:
    """Node certificates from testing/ca under the build's authority."""

    def __init__(self, ca_tool, ca_dir):
        self.ca_tool = ca_tool
        self.ca_dir = ca_dir
        self.dir = tempfile.mkdtemp(prefix="corvane-links-")
        atexit.register(shutil.rmtree, self.dir, ignore_errors=True)

    def issue(self, node, serial):
        out = os.path.join(self.dir, "node%s-%s" % (node, serial))
        subprocess.run([self.ca_tool, "issue", self.ca_dir, out, "/CN=node %s" % node,
                        serial], check=True)
        return out + ".ident"


def connection(cid, phase="ph1", **extra):
    order = {"cid": cid, "devid": "dev-7", "nid_client": "17", "nid_server": "42",
             "phase": phase, "restore": False, "zip": "lz4"}
    order.update(extra)
    return order


def transfer(sender, receiver, sender_id, receiver_id, size, seed=5):
    receiver.order(cmd="recv", id=receiver_id, bytes=size)
    sender.order(cmd="send", id=sender_id, bytes=size, seed=seed)
    sent = sender.expect(lambda m: m.get("event") == "sent", timeout=120)
    got = receiver.expect(lambda m: m.get("event") == "received", timeout=120)
    assert sent["bytes"] == size and got["bytes"] == size, (sent, got)
    assert sent["sha256"] == got["sha256"], (sent, got)
    return sent, got


def sampled_transfer(sender, receiver, sender_id, receiver_id, size, seed, expected_seed):
    """An unhashed transfer (nothing drawn or hashed while timed): the
    receiver's "verified" after it checked its samples against the stream of
    `expected_seed`."""
    receiver.order(cmd="recv", id=receiver_id, bytes=size, hash=False, seed=expected_seed)
    sender.order(cmd="send", id=sender_id, bytes=size, hash=False, seed=seed)
    sent = sender.expect(lambda m: m.get("event") == "sent", timeout=120)
    got = receiver.expect(lambda m: m.get("event") == "received", timeout=120)
    assert sent["bytes"] == size and got["bytes"] == size, (sent, got)
    assert sent["sha256"] == "" and got["sha256"] == "", (sent, got)
    return got["verified"]
