"""A record of every message the stand-in received and sent.

Tests read it through the control socket to see what the daemon asked for
(a subscription, a log-on, the close records of the operation log). It is
bounded: the oldest entries go first.
"""

import collections
import threading
import time

MAX_ENTRIES = 10000
MAX_TEXT = 1024 * 1024


class Journal:
    def __init__(self, limit=MAX_ENTRIES):
        self._entries = collections.deque(maxlen=limit)
        self._seq = 0
        self._lock = threading.Lock()

    def add(self, direction, connection, kind, text="", **facts):
        if isinstance(text, bytes):
            text = text.decode("utf-8", "replace")
        with self._lock:
            self._seq += 1
            entry = {"seq": self._seq, "time": time.time(), "dir": direction,
                     "conn": connection, "kind": kind, "text": text[:MAX_TEXT]}
            entry.update({k: v for k, v in facts.items() if v is not None})
            self._entries.append(entry)
            return entry

    def entries(self, since=0):
        with self._lock:
            return [e for e in self._entries if e["seq"] > since]

    def clear(self):
        with self._lock:
            self._entries.clear()

    @property
    def last_seq(self):
        with self._lock:
            return self._seq
