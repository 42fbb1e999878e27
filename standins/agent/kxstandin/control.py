"""The control socket: how a test steers the running stand-in.

A local stream socket; each request is one line of JSON, each answer one
line of JSON: {"ok": true, ...} or {"ok": false, "error": "..."}.

  {"cmd": "ping"}
  {"cmd": "state"}                        links, faults, last journal number
  {"cmd": "fault", "fault": {...}}        adds a fault switch (faults.py)
  {"cmd": "faults.clear"}
  {"cmd": "event", "name": N, "xml": "<a/>", "connection": C}
                                          sends an event: "xml" is the
                                          content of its data part (or
                                          "records": event records as JSON,
                                          events.py); to the links
                                          subscribed to N, or to the link C
                                          only
  {"cmd": "subscription.end", "name": N, "connection": C,
   "how": "notice"|"drop"|"silent", "code": 410, "text": "..."}
                                          ends the subscription of N (on
                                          link C only, when given)
  {"cmd": "configuration.notify", "connection": C, "empty": false}
                                          sends the configuration (or, with
                                          empty, a notice without one) to
                                          the subscribers of the
                                          configuration notices
  {"cmd": "session.expire", "id": S}      the session S expires
  {"cmd": "journal", "since": 0, "clear": false}
  {"cmd": "drop", "connection": C}        closes link C (all when absent)
  {"cmd": "send", "connection": C, "text": T}
                                          writes T and a NUL on link C
  {"cmd": "scenario"}                     the scenario now
  {"cmd": "scenario", "key": K, "value": V}
                                          replaces one top-level key
  {"cmd": "shutdown"}

What reads or changes the services' state (scenario, session.expire, the
record of configuration.notify) runs where service work runs (worker.py):
on the loop, or on the service thread behind the requests that wait there.
"""

import asyncio
import copy
import json
import logging
import os

from . import codec, events, scenario as scenario_mod
from .faults import FaultError

log = logging.getLogger("kxagent-standin")

MAX_LINE = 64 * 1024 * 1024


class ControlError(Exception):
    pass


def fragment(text):
    """The elements of an XML fragment ("" gives none)."""
    try:
        return list(codec.parse_xml(f"<fragment>{text}</fragment>"))
    except codec.DecodeError as e:
        raise ControlError(f"'xml' is not a well-formed fragment: {e}") from None


class Control:
    def __init__(self, agent, stop):
        self.agent = agent
        self.stop = stop  # a callable that ends the agent
        self.server = None
        self.path = None

    async def start(self, path):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        self.path = path
        self.server = await asyncio.start_unix_server(self._serve, path, limit=MAX_LINE)

    def close(self):
        if self.server is not None:
            self.server.close()
            try:
                os.unlink(self.path)
            except OSError:
                pass

    async def _serve(self, reader, writer):
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                answer = await self.execute_line(line)
                writer.write(json.dumps(answer, default=str).encode("utf-8") + b"\n")
                await writer.drain()
                if answer.get("stopping"):
                    self.stop()
        except (ConnectionError, ValueError) as e:
            log.info("control: %s", e)
        finally:
            writer.close()

    async def execute_line(self, line):
        try:
            request = json.loads(line)
            if not isinstance(request, dict):
                raise ControlError("a request must be a JSON object")
            answer = await self.execute(request)
        except json.JSONDecodeError as e:
            return {"ok": False, "error": f"not JSON: {e}"}
        except (ControlError, FaultError, scenario_mod.ScenarioError, ValueError,
                TypeError) as e:
            return {"ok": False, "error": str(e)}
        answer.setdefault("ok", True)
        return answer

    async def execute(self, request):
        command = request.get("cmd")
        handler = COMMANDS.get(command)
        if handler is None:
            raise ControlError(f"unknown command {command!r}")
        if command in WITH_THE_SERVICES:
            return await self.agent.service_thread.call(lambda: handler(self, request))
        answer = handler(self, request)
        return await answer if asyncio.iscoroutine(answer) else answer

    # -- commands -------------------------------------------------------------

    def _ping(self, request):
        return {}

    def _state(self, request):
        agent = self.agent
        return {"links": [link.describe() for link in agent.links.values()],
                "faults": agent.faults.describe(),
                "journal_seq": agent.journal.last_seq}

    def _fault(self, request):
        self.agent.faults.add(request.get("fault"))
        return {}

    def _faults_clear(self, request):
        self.agent.faults.clear()
        return {}

    def _event(self, request):
        name = request.get("name")
        if not isinstance(name, str) or not name:
            raise ControlError("'name' must be a non-empty text")
        if "records" in request:
            records = request["records"]
            if not isinstance(records, list):
                raise ControlError("'records' must be a list")
            try:
                payload = [events.build(self.agent.table, r) for r in records]
            except (events.EventError, KeyError) as e:
                raise ControlError(str(e)) from None
        else:
            payload = fragment(request.get("xml", ""))
        return {"sent": self.agent.emit_event(name, payload, request.get("connection"))}

    def _subscription_end(self, request):
        name = request.get("name")
        if not isinstance(name, str) or not name:
            raise ControlError("'name' must be a non-empty text")
        how = request.get("how", "notice")
        if how not in ("notice", "drop", "silent"):
            raise ControlError("'how' must be notice, drop or silent")
        code = request.get("code")
        if code is not None and (not isinstance(code, int) or isinstance(code, bool)):
            raise ControlError("'code' must be an integer")
        ended = self.agent.end_subscription(name, request.get("connection"), how, code,
                                            request.get("text"))
        return {"ended": ended}

    async def _configuration_notify(self, request):
        record = None
        if not request.get("empty", False):
            record = await self.agent.service_thread.call(
                lambda: scenario_mod.configuration_record(self.agent.scenario))
        payload = events.configuration_notice(self.agent.table, record)
        return {"sent": self.agent.emit_event(events.CONFIGURATION_EVENT, payload,
                                              request.get("connection"))}

    def _session_expire(self, request):
        for session in self.agent.scenario["sessions"]:
            if session["id"] == request.get("id"):
                session["expired"] = True
                return {}
        raise ControlError(f"no session {request.get('id')!r}")

    def _journal(self, request):
        entries = self.agent.journal.entries(int(request.get("since", 0)))
        if request.get("clear"):
            self.agent.journal.clear()
        return {"entries": entries}

    def _drop(self, request):
        return {"dropped": self.agent.drop_links(request.get("connection"))}

    def _send(self, request):
        link = self.agent.links.get(request.get("connection"))
        if link is None:
            raise ControlError(f"no link {request.get('connection')!r}")
        link.send_raw(request.get("text", ""))
        return {}

    def _scenario(self, request):
        if "key" not in request:
            # A copy: the answer is written out after requests may have
            # changed the state again.
            return {"scenario": copy.deepcopy(self.agent.scenario)}
        changed = dict(self.agent.scenario)
        changed[request["key"]] = request.get("value")
        changed = scenario_mod.normalise(changed)
        # Faults live in the fault book, not in the scenario once running.
        changed["faults"] = self.agent.scenario["faults"]
        # The normalised copy has every key the scenario has: the loop, which
        # reads the agent's settings, never sees the scenario without them.
        self.agent.scenario.update(changed)
        return {}

    def _shutdown(self, request):
        return {"stopping": True}


# Commands that run where service work runs.
WITH_THE_SERVICES = ("scenario", "session.expire")

COMMANDS = {
    "ping": Control._ping,
    "state": Control._state,
    "fault": Control._fault,
    "faults.clear": Control._faults_clear,
    "event": Control._event,
    "subscription.end": Control._subscription_end,
    "configuration.notify": Control._configuration_notify,
    "session.expire": Control._session_expire,
    "journal": Control._journal,
    "drop": Control._drop,
    "send": Control._send,
    "scenario": Control._scenario,
    "shutdown": Control._shutdown,
}
