"""How a stand-in ends on SIGINT or SIGTERM: quietly, with no traceback, and
with status 128 + the signal's number, as a shell reports a program a signal
ended. Its `finally` blocks and context managers still run, so it removes
what it made on the way out.

  sys.path.insert(0, <testing/support>); from quiet_stop import stop_quietly
  stop_quietly()     # once, in the main thread, before serving
"""
import signal


def _later_signal(_number, _frame):
    pass


def _on_signal(number, _frame):
    # Once is enough: a second signal while cleaning up must not cut it short.
    # It is taken by a handler that does nothing rather than ignored: a
    # signal already on its way when the handler changes to SIG_IGN makes
    # the interpreter print a complaint.
    signal.signal(signal.SIGINT, _later_signal)
    signal.signal(signal.SIGTERM, _later_signal)
    raise SystemExit(128 + number)


def stop_quietly():
    signal.signal(signal.SIGINT, _on_signal)
    signal.signal(signal.SIGTERM, _on_signal)
