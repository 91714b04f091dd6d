"""The simulator's event log: one line per event,

    <unix time with milliseconds> <EVENT> <details>

appended to a file and flushed at once, so that tests can read it while the
simulator runs. Control characters in details are written as \\xNN, so
one event is always one line. Passwords never reach it (ftp.py logs a PASS
command as "PASS ****").
"""

import threading
import time


def _clean(text):
    return "".join(c if " " <= c != "\x7f" else "\\x%02x" % ord(c)
                   for c in str(text))


class EventLog:
    def __init__(self, path=None):
        self._file = open(path, "a", encoding="utf-8") if path else None
        self._lock = threading.Lock()

    def write(self, event, *details, at=None):
        """Log an event, at `at` (a time.time()) when it happened a moment
        before it could be written."""
        if self._file is None:
            return
        line = "%.3f %s" % (time.time() if at is None else at, event)
        if details:
            line += " " + " ".join(_clean(d) for d in details)
        with self._lock:
            self._file.write(line + "\n")
            self._file.flush()

    def close(self):
        if self._file is not None:
            self._file.close()
            self._file = None
