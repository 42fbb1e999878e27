"""A record of every message the stand-in received and sent.

Tests read it through the control socket to see what the daemon asked for
(a subscription, a log-on, the close records of the operation log). It is
bounded: the oldest entries go first. A message's bytes are kept as
received or sent and turned into text only when the journal is read: most
entries are never read, and decoding every message would cost the link.
"""

import collections
import threading
import time

MAX_ENTRIES = 10000
MAX_TEXT = 1024 * 1024


def _as_text(text):
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    return text if len(text) <= MAX_TEXT else text[:MAX_TEXT]


class Journal:
    def __init__(self, limit=MAX_ENTRIES):
        self._entries = collections.deque(maxlen=limit)
        self._seq = 0
        self._lock = threading.Lock()

    def add(self, direction, connection, kind, text="", **facts):
        entry = {"time": time.time(), "dir": direction, "conn": connection, "kind": kind,
                 "text": text}
        for k, v in facts.items():
            if v is not None:
                entry[k] = v
        with self._lock:
            self._seq += 1
            entry["seq"] = self._seq
            self._entries.append(entry)
        return entry

    def entries(self, since=0):
        with self._lock:
            found = [e for e in self._entries if e["seq"] > since]
            for entry in found:
                entry["text"] = _as_text(entry["text"])
            return found

    def clear(self):
        with self._lock:
            self._entries.clear()

    @property
    def last_seq(self):
        with self._lock:
            return self._seq
