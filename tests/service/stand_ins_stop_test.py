#!/usr/bin/python3
"""The Python stand-ins end as a user who presses Ctrl-C (or a test that
sends SIGTERM) expects: no traceback, status 128 + the signal's number, and
nothing they made left in the temporary directory.

  stand_ins_stop_test.py SOURCE CA_TOOL CA_DIR
"""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE, CA_TOOL, CA_DIR = sys.argv[1:4]
TIMEOUT = 30


def testing(*path):
    return os.path.join(SOURCE, "testing", *path)


class StandInStop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="corvane-stand-ins-")
        cls.server = os.path.join(cls.work, "server")
        subprocess.run([CA_TOOL, "issue", CA_DIR, cls.server, "/CN=stand-in", "78", "localhost"],
                       check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.work], check=False)

    def stand_ins(self):
        """(name, argv, first words of its ready line)"""
        cert, key = self.server + ".pem", self.server + ".key"
        return [
            ("central", [testing("central", "central.py"), "--cert", cert, "--key", key,
                         "--ca", os.path.join(CA_DIR, "ca.pem"), "--ca-tool", CA_TOOL,
                         "--ca-dir", CA_DIR, "--broker"], "READY "),
            ("account server", [testing("account_server", "account_server.py"), "--cert", cert,
                                "--key", key, "--salt", "s", "--accounts",
                                "--account", "a@example.test:pw", "--ca-tool", CA_TOOL,
                                "--ca-dir", CA_DIR], "PORT "),
            ("relay", [testing("relay", "relay.py")], "listening "),
            ("control service", [testing("json_peer", "control_service.py")], "READY "),
            ("probe", [testing("probe", "probe.py"), "--host", "127.0.0.1", "--port", "0",
                       "--counter", os.path.join(self.work, "probe-counter")], "ready"),
        ]

    def test_each_stand_in_ends_quietly_with_its_status_and_leaves_nothing(self):
        for name, argv, ready in self.stand_ins():
            for number in (signal.SIGINT, signal.SIGTERM):
                with self.subTest(stand_in=name, signal=number.name):
                    scratch = tempfile.mkdtemp(prefix="stand-in-", dir=self.work)
                    process = subprocess.Popen(
                        [sys.executable] + argv, env=dict(os.environ, TMPDIR=scratch),
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                        text=True)
                    try:
                        line = process.stdout.readline()
                        self.assertTrue(line.startswith(ready), line)
                        # A stand-in may be between two reads of its input.
                        time.sleep(0.2)
                        process.send_signal(number)
                        _, errors = process.communicate(timeout=TIMEOUT)
                    finally:
                        if process.poll() is None:
                            process.kill()
                            process.wait()
                    self.assertEqual(process.returncode, 128 + number, errors)
                    self.assertNotIn("Traceback", errors)
                    self.assertEqual(os.listdir(scratch), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
