#!/usr/bin/python3
"""The README's demo as CI runs it, interrupted half-way as a user may, and
with node A's device missing: it passes only in the first case, never prints
a traceback, and nothing it made is left behind (namespaces, processes,
roots).

  demo_test.py DEMO BUILD full|interrupted|missing

Exit status 0 when every check holds, 1 otherwise, 77 without root.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

BOUND = 240


def namespaces():
    done = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True)
    return {line.split()[0] for line in done.stdout.splitlines() if line.strip()}


def processes_mentioning(text):
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                line = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if text in line:
            found.append("%s %s" % (pid, line))
    return found


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in ("full", "interrupted", "missing"):
        sys.stderr.write(__doc__)
        return 2
    if os.geteuid() != 0:
        return 77
    demo, build, mode = sys.argv[1:]
    failures = []
    with tempfile.TemporaryDirectory(prefix="cvdemo-test-") as scratch:
        os.chmod(scratch, 0o755)
        env = dict(os.environ, TMPDIR=scratch)
        argv = [demo, build]
        if mode == "missing":
            # The demo's own steps in its world, without the device on A.
            here = os.path.dirname(os.path.abspath(demo))
            argv = [os.path.join(here, "..", "world", "world"), "--build", build, "--nodes", "2",
                    "run", os.path.join(here, "steps"), os.path.join(build, "cli", "cvcli")]
            env["DEMO_WAIT_SECONDS"] = "10"
        process = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, start_new_session=True)
        tag = "cvn-%d-" % process.pid  # the world is the demo's own process
        output = []
        deadline = time.monotonic() + BOUND
        interrupted = False
        for line in process.stdout:
            output.append(line)
            # Ctrl-C once the first node's command has been shown.
            if mode == "interrupted" and not interrupted and line.startswith("A$ "):
                os.killpg(process.pid, signal.SIGINT)
                interrupted = True
            if time.monotonic() > deadline:
                os.killpg(process.pid, signal.SIGKILL)
                failures.append("the demo did not end within %d s" % BOUND)
                break
        status = process.wait()
        text = "".join(output)
        if mode == "full":
            if status != 0:
                failures.append("status %d" % status)
            for wanted in ("B$ cvcli show-remote\n", "B$ cvcli connect-device ",
                           "B$ cvcli disconnect-device ", "Demo done.\n"):
                if wanted not in text:
                    failures.append("no %r" % wanted)
            if text.count("Success\n") != 2:
                failures.append("\"Success\" %d times, not twice" % text.count("Success\n"))
        elif mode == "missing":
            if status != 1:
                failures.append("status %d without the device" % status)
            if "demo: FAILED: A's listing does not show exactly the device Demo" not in text:
                failures.append("the failure does not name A's listing")
            if "B$ " in text or "Demo done." in text:
                failures.append("the demo went on after A's listing")
        else:
            if not interrupted:
                failures.append("the demo never reached its first step")
            if status == 0:
                failures.append("an interrupted demo ended with status 0")
        if "Traceback" in text:
            failures.append("a traceback was printed")
        # Whatever the demo made is gone once it has ended.
        left = sorted(ns for ns in namespaces() if ns.startswith(tag))
        if left:
            failures.append("namespaces left: %s" % " ".join(left))
        running = processes_mentioning(scratch)
        if running:
            failures.append("processes left: %s" % "; ".join(running))
        roots = os.listdir(scratch)
        if roots:
            failures.append("left in the scratch directory: %s" % " ".join(roots))
    if failures:
        sys.stdout.write(text)
        for failure in failures:
            print("FAILED: " + failure)
        return 1
    print("demo %s: every check holds" % mode)
    return 0


if __name__ == "__main__":
    sys.exit(main())
