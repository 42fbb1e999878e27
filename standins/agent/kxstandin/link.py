"""One link to the stand-in agent: greeting, log-on gate, requests, answers.

A link greets its peer first (a packet whose target is the link's name,
"agentconn<N>"), then reads NUL-framed packets. Every request is answered,
whether or not it asks for a reply: the daemon's log-on and configuration
query read the answer without setting the reply flag. On links that need a
log-on (TCP, TLS, stdio unless the scenario says otherwise) everything but
the log-on is refused until one succeeds. Answers longer than the
scenario's chunk threshold go out in chunks. The fault switches decide,
per message, how the answer goes wrong.

The loop reads each request, journals it and takes its fault switch as it
comes. Serving it and making the answer's bytes (an Outgoing: its text or
chunks and what its fault makes of them) happen on the loop too, unless the
work can take long: a slow command (a service's slow_commands), or the
bytes of an answer of more than LARGE_ANSWER elements, go to the service
thread (worker.py), and so does every request behind them while they wait
there. Requests are served one after another in the order they came, and a
link's answers wait for the ones before them, so they leave in the order of
their requests unless a fault delays one. The heartbeat's probe (the system
group's ping alone) does not wait: it is answered on the loop at once (it
touches nothing that serving other requests changes), as the agent the
daemon's heartbeat is made for answers probes within milliseconds while it
works on slow requests; the heartbeat takes an agent whose probe stays
unanswered for under a second as hung.
"""

import asyncio
import collections
import copy
import functools
import itertools
import logging
import os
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
# An answer of more elements than this has its bytes made on the service
# thread: ten thousand environments are some 70,000 elements and take a
# quarter of a second to write out; a few thousand, milliseconds.
LARGE_ANSWER = 2000
# Answers of one link that may wait to be written before the link stops
# reading: a peer that sends without reading is held up, as before.
MAX_WAITING = 256


class Outgoing:
    """What answering one request makes the link do: the messages to write
    (bytes, journal kind and facts), after how many seconds (None: at once),
    and whether the link closes after them. ready is false while its bytes
    are being made on the service thread."""

    def __init__(self, ready=True):
        self.writes = []
        self.delay = None
        self.hold = None  # a file whose existence releases the messages
        self.close = False
        self.ready = ready

    def add(self, data, kind, terminate=True, **facts):
        if isinstance(data, str):
            data = data.encode("utf-8")
        self.writes.append((data, kind, terminate, facts))

    def add_packet(self, packet, kind):
        self.add(packet.to_text(), kind, id=packet.msg_id, target=routing.target(packet),
                 type=packet.type_flags)

    def take(self, made):
        """Takes what the service thread made in place of this one."""
        self.writes, self.delay, self.close = made.writes, made.delay, made.close
        self.hold = made.hold
        self.ready = True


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
        # Answers not written yet, oldest first; _ending: one of them closes
        # the link (a drop fault), so nothing after its request is read.
        self._waiting = collections.deque()
        self._ending = False
        self._written = asyncio.Event()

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
            # Answers to what the peer sent before its end (or a drop) go
            # out before the link closes.
            await self._wait_written(0)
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
            await asyncio.sleep(self._journal_delay(fault, None))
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
        while not self.closed and not self._ending:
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
                if self.closed or self._ending:
                    return
                try:
                    self.handle_raw(raw)
                except Exception:  # the stand-in's own fault: keep serving
                    log.error("%s: message handling failed:\n%s", self.name,
                              traceback.format_exc())
            await self._drain()
            await self._wait_written(MAX_WAITING)

    async def _wait_written(self, most):
        """Returns once no more than most answers wait to be written."""
        while len(self._waiting) > most:
            self._written.clear()
            await self._written.wait()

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

    def _write_all(self, writes):
        for data, kind, terminate, facts in writes:
            self._write_raw(data, kind, terminate, **facts)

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
            serve = functools.partial(self._error, packet, ERR_LOGIN_REFUSED,
                                      "authentication failed")
            fault = None
        else:
            serve = functools.partial(self._answer, packet, service, commands, reason, is_login)
        # The scenario's settings as the request found them.
        write = functools.partial(self._outgoing, packet, fault, dict(self.agent.scenario["agent"]))
        if self._is_probe(service, commands):
            self._perform(write(serve()))
            return
        if fault is not None and fault.kind == "drop":
            self._ending = True
        outgoing = Outgoing(ready=False)
        self._waiting.append(outgoing)
        self._serve(serve, write, service is not None and service.is_slow(commands),
                    functools.partial(self._made, outgoing))

    def _serve(self, serve, write, slow, done):
        """Serves a request and makes its answer's bytes, where worker.py
        says; done(outgoing or None, error) follows on the loop. A request
        that waited for the thread while its link closed is not served."""
        thread = self.agent.service_thread
        if slow or thread.busy:
            thread.submit(lambda: None if self.closed else write(serve()), done)
            return
        try:
            answer = serve()
            if not _is_large(answer):
                done(write(answer), None)
                return
        except Exception as e:  # the stand-in's own fault: the link goes on
            done(None, e)
            return
        thread.submit(functools.partial(write, answer), done)

    def _is_probe(self, service, commands):
        """Whether a request is the heartbeat's probe: the system group's
        ping and nothing else."""
        ping = self.agent.names(ids.PING)
        return (service is not None and service.name == "system" and bool(commands)
                and all(c.tag == ping for c in commands))

    def _made(self, outgoing, made, error):
        """On the loop: the bytes of outgoing are made."""
        if error is not None:
            log.error("%s: a request could not be answered: %r", self.name, error)
        outgoing.take(made if made is not None else Outgoing())
        self._write_waiting()

    def _write_waiting(self):
        """Writes the waiting answers that are ready, oldest first, up to
        the first that is not."""
        while self._waiting and self._waiting[0].ready and not self.closed:
            self._perform(self._waiting.popleft())
        if self.closed:  # nothing more goes out
            self._waiting.clear()
        self._written.set()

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

    def _journal_delay(self, fault, msg_id):
        """Draws a delay fault's time for one message and notes it."""
        seconds = fault.delay()
        self.agent.journal.add("note", self.name, "delay", seconds=seconds, id=msg_id)
        return seconds

    # -- answers and their faults ---------------------------------------------

    def _perform(self, outgoing):
        """Writes an answer's messages (a delayed one: later)."""
        if outgoing.delay is not None:
            self._later(outgoing.delay, outgoing.writes)
            return
        if outgoing.hold is not None:
            self._when_file(outgoing.hold, outgoing.writes)
            return
        self._write_all(outgoing.writes)
        if outgoing.close:
            self.close()

    def _when_file(self, path, writes):
        async def send_when_released():
            while not os.path.exists(path):
                await asyncio.sleep(0.02)
            self._write_all(writes)
            await self._drain()

        task = asyncio.get_running_loop().create_task(send_when_released())
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    def _later(self, seconds, writes):
        async def send_later():
            await asyncio.sleep(seconds)
            self._write_all(writes)
            await self._drain()

        task = asyncio.get_running_loop().create_task(send_later())
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    def _outgoing(self, request, fault, settings, answer):
        """The messages that answer request, as fault makes them (settings:
        the scenario's "agent")."""
        out = Outgoing()
        if fault is None:
            self._add_answer(out, answer, settings)
            return out
        kind = fault.kind
        if kind == "no_reply":
            return out
        if kind == "delay":
            out.delay = self._journal_delay(fault, request.msg_id)
            self._add_answer(out, answer, settings)
        elif kind == "hold":
            out.hold = fault.param("file")
            self._add_answer(out, answer, settings)
        elif kind == "foreign_id":
            foreign = copy.deepcopy(answer)
            foreign.msg_id = fault.param("id", "foreign-" + (request.msg_id or "0"))
            out.add_packet(foreign, "reply")
            if fault.param("follow", True):
                self._add_answer(out, answer, settings)
        elif kind == "idless_error":
            error = self._fault_error(request, fault, settings)
            error.msg_id = None
            out.add_packet(error, "error")
        elif kind == "error":
            out.add_packet(self._fault_error(request, fault, settings), "error")
        elif kind == "progress_report":
            # A request sent with progress "off" gets no reports.
            if request.get("progress", "on") != "off":
                out.add_packet(progress_report(request, self.agent.table,
                                               fault.param("percent", 50)), "progress")
            self._add_answer(out, answer, settings)
        elif kind == "progress_first":
            interim = copy.deepcopy(answer)
            interim.type_flags = interim.type_flags | codec.FLAG_PROGRESS
            out.add_packet(interim, "progress")
            self._add_answer(out, answer, settings)
        elif kind == "drop":
            if fault.param("partial", False):
                text = answer.to_text().encode("utf-8")
                out.add(text[: len(text) // 2], "partial", terminate=False)
            out.close = True
        elif kind in ("chunked", "chunk_gap", "chunk_no_first"):
            self._add_chunks(out, answer, fault.param("size", 64),
                             skip=fault.param("skip", 1) if kind == "chunk_gap" else None,
                             no_first=kind == "chunk_no_first")
        elif kind == "chunk_first_last":
            self._add_chunks(out, answer, None, single=True)
        elif kind == "malformed":
            out.add(fault.param("bytes", DEFAULT_MALFORMED.format(id=request.msg_id)),
                    "malformed")
        return out

    def _fault_error(self, request, fault, settings):
        return self._error(request, fault.param("code", ERR_INTERNAL),
                           fault.param("text", "agent failure"), sender=settings["name"])

    def _add_answer(self, out, answer, settings):
        data = answer.to_text().encode("utf-8")
        if len(data) > settings["chunk_threshold"] and _chunk_source(answer) is not None:
            self._add_chunks(out, answer, settings["chunk_size"])
        else:
            out.add(data, "reply", id=answer.msg_id, target=routing.target(answer),
                    type=answer.type_flags)

    def _add_chunks(self, out, answer, size, skip=None, no_first=False, single=False):
        for chunk in make_chunks(answer, self.agent.names, size, skip, no_first, single):
            out.add_packet(chunk, "chunk")


def _is_large(answer):
    """Whether an answer has more than LARGE_ANSWER elements."""
    elements = itertools.islice(answer.root.iter(), LARGE_ANSWER + 1)
    return sum(1 for _ in elements) > LARGE_ANSWER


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
