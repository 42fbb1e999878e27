"""Fault switches: misbehaviour that a test asks the stand-in for.

A fault is a JSON object:

    {"kind": "delay", "seconds": 2, "count": 1,
     "match": {"on": "request", "service": "pager2", "command": "...",
               "id": "17", "connection": "agentconn1"}}

"kind" says what goes wrong (KINDS below), "match" which message it hits
(every key optional; "on" is "request" unless given), "count" how many
times it fires (absent or null: until cleared). Faults are tried in the
order they were set; the first that matches fires.

Kinds and their parameters:
  no_reply           the request is swallowed
  delay              the reply goes out after "seconds" (default 1); with
                     "up_to", after a time drawn anew for each reply
                     between "seconds" and "up_to"
  hold               the reply goes out once the file "file" exists (the
                     test makes it when the reply may go); later replies
                     overtake it
  foreign_id         a reply with another ID ("id", default "foreign-"+ID)
                     goes first; the real reply follows unless "follow"
                     is false
  idless_error       an error without an ID ("code" default 500, "text")
                     instead of the reply
  progress_first     a copy of the reply with type flag 0x1 goes first
  progress_report    a progress report goes first: the request's ID, type
                     flag 0x10 and data/event holding a progress record
                     (id, progress "percent" (default 50), status 1);
                     none when the request has progress "off"
  error              an error answer with the request's ID ("code" default
                     500, "text" default "agent failure") instead of the
                     reply
  drop               the link is closed; "partial": true writes the first
                     half of the reply's bytes first
  chunked            the reply goes out in chunks of "size" bytes
                     (default 64) whatever its length
  chunk_gap          chunked as above, but the index "skip" (default 1)
                     is left out
  chunk_first_last   the reply goes out as one chunk flagged both first
                     and last
  chunk_no_first     chunked, but the first chunk lacks the first flag
  refuse_login       a log-on is refused whatever the user table says
                     (matches only log-ons)
  malformed          "bytes" (text, default a broken packet) followed by a
                     NUL instead of the reply; "on": "greeting" sends them
                     in place of the greeting
A greeting ("on": "greeting") can also be hit by no_reply (no greeting),
delay, drop and error (an error in place of the greeting: the link is
refused).
"""

import random
import threading

KINDS = (
    "no_reply", "delay", "hold", "foreign_id", "idless_error", "progress_first",
    "progress_report",
    "error",
    "drop", "chunked", "chunk_gap", "chunk_first_last", "chunk_no_first",
    "refuse_login", "malformed",
)
ON = ("request", "login", "greeting")
MATCH_KEYS = ("on", "service", "command", "id", "connection", "target")
GREETING_KINDS = ("no_reply", "delay", "drop", "malformed", "error")
PARAMETER_TYPES = {"code": int, "text": str, "bytes": str, "id": str, "follow": bool,
                   "partial": bool, "file": str}
TYPE_NAMES = {int: "an integer", str: "a text", bool: "true or false"}


class FaultError(Exception):
    pass


class Fault:
    def __init__(self, spec):
        if not isinstance(spec, dict):
            raise FaultError("a fault must be a JSON object")
        kind = spec.get("kind")
        if kind not in KINDS:
            raise FaultError(f"unknown fault kind {kind!r}; known: {', '.join(KINDS)}")
        match = spec.get("match", {})
        if not isinstance(match, dict):
            raise FaultError("'match' must be an object")
        unknown = set(match) - set(MATCH_KEYS)
        if unknown:
            raise FaultError(f"unknown match keys: {', '.join(sorted(unknown))}")
        on = match.get("on", "login" if kind == "refuse_login" else "request")
        if on not in ON:
            raise FaultError(f"'match.on' must be one of {ON}")
        if on == "greeting" and kind not in GREETING_KINDS:
            raise FaultError(f"fault {kind} cannot hit a greeting")
        if kind == "refuse_login" and on != "login":
            raise FaultError("refuse_login hits log-ons only")
        count = spec.get("count")
        if count is not None and (not isinstance(count, int) or count < 1):
            raise FaultError("'count' must be a positive integer or null")
        seconds = spec.get("seconds", 1)
        if not isinstance(seconds, (int, float)) or seconds < 0:
            raise FaultError("'seconds' must be a non-negative number")
        up_to = spec.get("up_to", seconds)
        if not isinstance(up_to, (int, float)) or isinstance(up_to, bool) or up_to < seconds:
            raise FaultError("'up_to' must be a number no smaller than 'seconds'")
        percent = spec.get("percent", 50)
        if not isinstance(percent, int) or isinstance(percent, bool) or not 0 <= percent <= 100:
            raise FaultError("'percent' must be an integer from 0 to 100")
        for key in ("size", "skip"):
            if key in spec and (not isinstance(spec[key], int) or spec[key] < 1):
                raise FaultError(f"'{key}' must be a positive integer")
        if kind == "hold" and "file" not in spec:
            raise FaultError("a hold needs the 'file' that releases it")
        for key, wanted in PARAMETER_TYPES.items():
            # bool is an int in Python; a flag is no code.
            value = spec.get(key)
            if key in spec and (not isinstance(value, wanted)
                                or (wanted is int and isinstance(value, bool))):
                raise FaultError(f"'{key}' must be {TYPE_NAMES[wanted]}")
        self.kind = kind
        self.on = on
        self.match = {k: str(v) for k, v in match.items() if k != "on"}
        self.count = count
        self.spec = dict(spec)

    def param(self, name, default=None):
        return self.spec.get(name, default)

    def delay(self):
        """The seconds a delay fault holds its message this time."""
        seconds = self.spec.get("seconds", 1)
        return random.uniform(seconds, self.spec.get("up_to", seconds))

    def matches(self, on, facts):
        """facts: the message's service, command, id, connection, target."""
        if on != self.on:
            return False
        return all(facts.get(key, "") == value for key, value in self.match.items())

    def describe(self):
        out = dict(self.spec)
        out["remaining"] = self.count
        return out


class FaultBook:
    """The active faults; shared by every link and the control socket."""

    def __init__(self):
        self._faults = []
        self._lock = threading.Lock()

    def add(self, spec):
        fault = Fault(spec)
        with self._lock:
            self._faults.append(fault)
        return fault

    def clear(self):
        with self._lock:
            self._faults.clear()

    def take(self, on, facts):
        """The first fault that matches, its count spent by one; or None."""
        with self._lock:
            for fault in self._faults:
                if not fault.matches(on, facts):
                    continue
                if fault.count is not None:
                    fault.count -= 1
                    if fault.count == 0:
                        self._faults.remove(fault)
                return fault
        return None

    def describe(self):
        with self._lock:
            return [f.describe() for f in self._faults]
