"""One link to the stand-in agent: greeting, log-on gate, requests, answers.

A link greets its peer first (a packet whose target is the link's name,
"agentconn<N>"), then reads NUL-framed packets. Every request is answered,
whether or not it asks for a reply: the daemon's log-on and configuration
query read the answer without setting the reply flag. On links that need a
log-on (TCP, TLS, stdio unless the scenario says otherwise) everything but
the log-on is refused until one succeeds. Answers longer than the
scenario's chunk threshold go out in chunks. The fault switches decide,
per message, how the answer goes wrong.

Handling runs to the first await without yielding, so answers leave in the
order of their requests unless a fault delays one.
"""

import asyncio
import copy
import logging
import traceback
import xml.etree.ElementTree as ET

from . import codec, events, ids, routing
from .services.base import (AgentError, ERR_BAD_REQUEST, ERR_INTERNAL,
                            ERR_LOGIN_REFUSED, ERR_LOGIN_REQUIRED,
                            ERR_UNKNOWN_TARGET, Request)

log = logging.getLogger("kxagent-standin")

READ_SIZE = 65536
BLOCK = "block"
DEFAULT_MALFORMED = '<packet version="4.5.0" id="{id}"><data><broken></packet>'


class Link:
    def __init__(self, agent, reader, writer, kind):
        self.agent = agent
        self.reader = reader
        self.writer = writer
        self.kind = kind
        self.name = agent.next_connection_name()
        self.user = None
        self.subscriptions = set()
        self.closed = False
        self.needs_login = agent.login_required(kind)
        self._framer = codec.Framer()
        self._tasks = set()

    def describe(self):
        return {"name": self.name, "kind": self.kind,
                "user": self.user["name"] if self.user else None,
                "needs_login": self.needs_login,
                "subscriptions": sorted(self.subscriptions)}

    # -- life ---------------------------------------------------------------

    async def run(self):
        self.agent.links[self.name] = self
        log.info("%s: connected (%s)", self.name, self.kind)
        try:
            if await self._greet():
                await self._read_loop()
        except (ConnectionError, asyncio.IncompleteReadError) as e:
            log.info("%s: link error: %s", self.name, e)
        finally:
            await self._finish()

    async def _greet(self):
        fault = self.agent.faults.take("greeting", {"connection": self.name})
        greeting = routing.greeting(self.name)
        if fault is None:
            self._send(greeting, "greeting")
            return True
        self._journal_fault(fault)
        if fault.kind == "no_reply":
            return True
        if fault.kind == "delay":
            await asyncio.sleep(fault.delay())
            self._send(greeting, "greeting")
            return True
        if fault.kind == "malformed":
            self._write_raw(fault.param("bytes", DEFAULT_MALFORMED.format(id="")), "malformed")
            return True
        if fault.kind == "error":
            # The link is refused: an error in place of the greeting; the
            # peer is left to close the link.
            put_error(greeting, self.agent.names, fault.param("code", ERR_INTERNAL),
                      fault.param("text", "agent failure"))
            self._send(greeting, "error")
            return True
        self.close()  # drop
        return False

    async def _read_loop(self):
        while not self.closed:
            chunk = await self.reader.read(READ_SIZE)
            if not chunk:
                log.info("%s: peer closed the link", self.name)
                return
            try:
                messages = self._framer.feed(chunk)
            except OverflowError as e:
                log.warning("%s: %s; closing", self.name, e)
                return
            for raw in messages:
                if self.closed:
                    return
                try:
                    self.handle_raw(raw)
                except Exception:  # the stand-in's own fault: keep serving
                    log.error("%s: message handling failed:\n%s", self.name,
                              traceback.format_exc())
            await self._drain()

    async def _drain(self):
        if self.closed:
            return
        try:
            await self.writer.drain()
        except ConnectionError:
            self.close()

    def close(self):
        if self.closed:
            return
        self.closed = True
        try:
            self.writer.close()
        except (OSError, RuntimeError):
            pass

    async def _finish(self):
        self.close()
        for task in list(self._tasks):
            task.cancel()
        self.agent.links.pop(self.name, None)
        log.info("%s: closed", self.name)

    # -- writing ------------------------------------------------------------

    def _write_raw(self, data, kind, terminate=True, **facts):
        if self.closed:
            return
        if isinstance(data, str):
            data = data.encode("utf-8")
        self.agent.journal.add("out", self.name, kind, data, **facts)
        self.writer.write(data + codec.NUL if terminate else data)

    def _send(self, packet, kind):
        self._write_raw(packet.to_text(), kind, id=packet.msg_id,
                        target=routing.target(packet), type=packet.type_flags)

    def send_event(self, name, payload):
        """An event for a subscribed name; payload: elements for "data"."""
        packet = routing.event(name)
        data = packet.ensure_data()
        for element in payload:
            data.append(copy.deepcopy(element))
        self._send(packet, "event")

    def send_subscription_end(self, name, code=None, text=None):
        """Tells the peer that the subscription of name has ended: an error
        without ID addressed to the name."""
        packet = routing.event(name)
        put_error(packet, self.agent.names, code or events.ERR_SUBSCRIPTION_ENDED,
                  text or "subscription ended")
        self._send(packet, "subscription_end")

    def send_raw(self, text):
        self._write_raw(text, "raw")

    # -- requests -----------------------------------------------------------

    def handle_raw(self, raw):
        try:
            packet = codec.decode(raw)
        except codec.DecodeError as e:
            log.warning("%s: malformed message skipped: %s", self.name, e)
            self.agent.journal.add("in", self.name, "malformed", raw, error=str(e))
            return
        service, commands, reason = self.agent.services.find(routing.target(packet), packet.data)
        command = commands[0] if commands else None
        facts = {
            "service": service.name if service is not None else "",
            "command": command.tag if command is not None else "",
            "id": packet.msg_id,
            "connection": self.name,
            "target": routing.target(packet),
        }
        self.agent.journal.add("in", self.name, "request", raw, type=packet.type_flags,
                               **{k: v for k, v in facts.items() if k != "connection"})
        is_login = (service is not None and command is not None
                    and service.name == "system" and service.is_login(command))

        fault = self.agent.faults.take("login" if is_login else "request", facts)
        if fault is not None:
            self._journal_fault(fault)
        if fault is not None and fault.kind == "refuse_login":
            answer = self._error(packet, ERR_LOGIN_REFUSED, "authentication failed")
            fault = None
        else:
            answer = self._answer(packet, service, commands, reason, is_login)
        self._deliver(packet, answer, fault)

    def _answer(self, packet, service, commands, reason, is_login):
        if self.needs_login and self.user is None and not is_login:
            return self._error(packet, ERR_LOGIN_REQUIRED, "login required")
        if service is None:
            return self._error(packet, ERR_UNKNOWN_TARGET, reason)
        if not commands:
            return self._error(packet, ERR_BAD_REQUEST, "request has no command")
        try:
            return service.handle_all(
                [Request(self.agent, self, packet, service, c) for c in commands])
        except AgentError as e:
            return self._error(packet, e.code, e.text, sender=service.name)
        except Exception:  # a bug of the stand-in must not end the link
            log.error("%s: service %s failed:\n%s", self.name, service.name,
                      traceback.format_exc())
            return self._error(packet, ERR_INTERNAL, "internal error", sender=service.name)

    def _error(self, request, code, text, sender=None):
        reply = routing.reply_to(request, sender or self.agent.name)
        put_error(reply, self.agent.names, code, text)
        return reply

    def _journal_fault(self, fault):
        self.agent.journal.add("note", self.name, "fault", fault=fault.kind)

    # -- answers and their faults ---------------------------------------------

    def _deliver(self, request, answer, fault):
        if fault is None:
            self._send_answer(answer)
            return
        kind = fault.kind
        if kind == "no_reply":
            return
        if kind == "delay":
            self._later(fault.delay(), answer)
        elif kind == "foreign_id":
            foreign = copy.deepcopy(answer)
            foreign.msg_id = fault.param("id", "foreign-" + (request.msg_id or "0"))
            self._send(foreign, "reply")
            if fault.param("follow", True):
                self._send_answer(answer)
        elif kind == "idless_error":
            error = self._error(request, fault.param("code", ERR_INTERNAL),
                                fault.param("text", "agent failure"))
            error.msg_id = None
            self._send(error, "error")
        elif kind == "error":
            self._send(self._error(request, fault.param("code", ERR_INTERNAL),
                                   fault.param("text", "agent failure")), "error")
        elif kind == "progress_report":
            # A request sent with progress "off" gets no reports.
            if request.get("progress", "on") != "off":
                self._send(progress_report(request, self.agent.table,
                                           fault.param("percent", 50)), "progress")
            self._send_answer(answer)
        elif kind == "progress_first":
            interim = copy.deepcopy(answer)
            interim.type_flags = interim.type_flags | codec.FLAG_PROGRESS
            self._send(interim, "progress")
            self._send_answer(answer)
        elif kind == "drop":
            if fault.param("partial", False):
                text = answer.to_text().encode("utf-8")
                self._write_raw(text[: len(text) // 2], "partial", terminate=False)
            self.close()
        elif kind in ("chunked", "chunk_gap", "chunk_no_first"):
            self._send_chunks(answer, fault.param("size", 64),
                              skip=fault.param("skip", 1) if kind == "chunk_gap" else None,
                              no_first=kind == "chunk_no_first")
        elif kind == "chunk_first_last":
            self._send_chunks(answer, None, single=True)
        elif kind == "malformed":
            self._write_raw(fault.param("bytes", DEFAULT_MALFORMED.format(id=request.msg_id)),
                            "malformed")

    def _later(self, seconds, answer):
        async def send_later():
            await asyncio.sleep(seconds)
            self._send_answer(answer)
            await self._drain()

        task = asyncio.get_running_loop().create_task(send_later())
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    def _send_answer(self, answer):
        settings = self.agent.scenario["agent"]
        data = answer.to_text().encode("utf-8")
        if len(data) > settings["chunk_threshold"] and _chunk_source(answer) is not None:
            self._send_chunks(answer, settings["chunk_size"])
        else:
            self._write_raw(data, "reply", id=answer.msg_id, target=routing.target(answer),
                            type=answer.type_flags)

    def _send_chunks(self, answer, size, skip=None, no_first=False, single=False):
        for chunk in make_chunks(answer, self.agent.names, size, skip, no_first, single):
            self._send(chunk, "chunk")


def progress_report(request, table, percent):
    """An interim report of a running request: its ID, type flag 0x10 and a
    progress record under data/event."""
    report = routing.reply_to(request, routing.AGENT_NAME, codec.FLAG_PROGRESS_REPORT)
    record = {"id": request.msg_id, "progress": percent, "status": 1}
    report.ensure_data().append(events.build(table, {"progress": record}))
    return report


def put_error(packet, names, code, text):
    error = ET.SubElement(packet.ensure_data(), names(ids.ERROR))
    codec.put_text(error, names(ids.ERROR_CODE), int(code))
    codec.put_text(error, names(ids.ERROR_TEXT), text)
    return error


def _chunk_source(answer):
    data = answer.data
    return codec.first_child(data) if data is not None else None


def make_chunks(answer, names, size, skip=None, no_first=False, single=False):
    """The chunk packets of an answer.

    The bytes sent are the answer's first element under "data" as a
    document of its own; the receiver puts that document's children back
    under an element of the same name below "data". Every chunk carries the
    answer's header and cookie, and data/<source>/block holding the chunk's
    index and its bytes in Base64. skip leaves that index out of the
    numbering (a gap); no_first drops the first-chunk flag; single sends one
    chunk flagged first and last.
    """
    source = _chunk_source(answer)
    if source is None:
        source = ET.SubElement(answer.ensure_data(), "answer")
    payload = ET.tostring(source, encoding="utf-8", xml_declaration=False)
    if single or not size:
        pieces = [payload]
    else:
        pieces = [payload[i:i + size] for i in range(0, len(payload), size)] or [b""]
    chunks = []
    for number, piece in enumerate(pieces):
        flags = codec.FLAG_CHUNK
        if number == 0 and not no_first:
            flags |= codec.FLAG_FIRST_CHUNK
        if number == len(pieces) - 1:
            flags |= codec.FLAG_LAST_CHUNK
        index = number + 1 if skip is not None and number >= skip else number
        chunk = codec.Packet(ET.Element("packet", dict(answer.root.attrib)))
        chunk.type_flags = flags
        cookie = answer.child(routing.COOKIE)
        if cookie is not None:
            chunk.root.append(copy.deepcopy(cookie))
        block = ET.SubElement(ET.SubElement(chunk.ensure_data(), source.tag), BLOCK)
        codec.put_text(block, names(ids.CHUNK_INDEX), index)
        codec.put_text(block, names(ids.DATA), codec.b64encode(piece))
        chunks.append(chunk)
    return chunks
