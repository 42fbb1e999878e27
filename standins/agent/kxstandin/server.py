"""The stand-in agent: its shared state and the listeners that feed it links.

Agent holds what every link shares: the element table, the scenario, the
fault switches, the journal, the services and the live links. Listeners
(local socket, TCP, TLS) hand each accepted connection to a Link; the stdio
mode runs one link over standard input and output, as an SSH command would.
Everything runs in one asyncio loop but slow service work (the service
thread, worker.py).
"""

import asyncio
import logging
import os
import socket
import ssl
import stat

from . import ids
from .faults import FaultBook
from .journal import Journal
from .link import Link
from .services import Registry
from .services.base import Names
from .worker import ServiceThread

log = logging.getLogger("kxagent-standin")

# Stream buffers: one NUL-framed message can be large (chunked answers are
# the agent's business, requests are not split).
STREAM_LIMIT = 1024 * 1024


class AgentSetupError(Exception):
    pass


class Agent:
    def __init__(self, table, scenario):
        missing = table.missing(ids.REQUIRED)
        if missing:
            raise AgentSetupError(
                "the element table lacks IDs the stand-in needs: "
                + ", ".join(str(i) for i in missing))
        self.table = table
        self.names = Names(table)
        self.scenario = scenario
        self.faults = FaultBook()
        for spec in scenario["faults"]:
            self.faults.add(spec)
        self.journal = Journal()
        self.links = {}
        self._connections = 0
        self.services = Registry(self)
        self.service_thread = ServiceThread()

    @property
    def name(self):
        return self.scenario["agent"]["name"]

    def next_connection_name(self):
        self._connections += 1
        return f"{self.scenario['agent']['connection_prefix']}{self._connections}"

    def login_required(self, kind):
        mode = self.scenario["agent"]["login"]
        if mode == "auto":
            return kind != "unix"
        return mode == "always"

    async def serve(self, reader, writer, kind):
        await Link(self, reader, writer, kind).run()

    def emit_event(self, name, payload, connection=None):
        """Sends an event to every link subscribed to name (or to the one
        named link, subscribed or not); returns how many got it."""
        sent = 0
        for link in list(self.links.values()):
            if link.closed:
                continue
            if connection is not None:
                if link.name != connection:
                    continue
            elif name not in link.subscriptions:
                continue
            if link.needs_login and link.user is None:
                continue
            link.send_event(name, payload)
            sent += 1
        return sent

    def end_subscription(self, name, connection=None, how="notice", code=None, text=None):
        """Ends the subscription of name on every link that holds it (or on
        link connection only): "notice" sends an error addressed to the
        name first, "drop" closes the link, "silent" only forgets the name.
        Returns the names of the links."""
        ended = []
        for link in list(self.links.values()):
            if link.closed or name not in link.subscriptions:
                continue
            if connection is not None and link.name != connection:
                continue
            link.subscriptions.discard(name)
            ended.append(link.name)
            if how == "drop":
                link.close()
            elif how == "notice":
                link.send_subscription_end(name, code, text)
        return ended

    def drop_links(self, connection=None):
        dropped = []
        for link in list(self.links.values()):
            if connection is None or link.name == connection:
                link.close()
                dropped.append(link.name)
        return dropped


# -- listeners ------------------------------------------------------------------


def parse_address(text):
    """("unix", path) | ("tcp"|"tls", host, port) from unix:/p, tcp:h:p, tls:h:p."""
    kind, _, rest = text.partition(":")
    if kind == "unix" and rest:
        return ("unix", rest)
    if kind in ("tcp", "tls"):
        host, _, port = rest.rpartition(":")
        if host.startswith("[") and host.endswith("]"):
            host = host[1:-1]
        if host and port.isdigit() and int(port) < 65536:
            return (kind, host, int(port))
    raise ValueError(f"bad address '{text}': use unix:PATH, tcp:HOST:PORT or tls:HOST:PORT")


def _remove_stale_socket(path):
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return
    if not stat.S_ISSOCK(mode):
        raise AgentSetupError(f"{path} exists and is not a socket")
    os.unlink(path)


def tls_context(cert, key):
    if not cert or not key:
        raise AgentSetupError("a tls: listener needs --cert and --key")
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    try:
        context.load_cert_chain(cert, key)
    except (OSError, ssl.SSLError) as e:
        raise AgentSetupError(f"cannot load certificate {cert} / key {key}: {e}") from e
    return context


class Listener:
    """One listening socket and the address it really got (port 0 → real)."""

    def __init__(self, address, server, description):
        self.address = address
        self.server = server
        self.description = description

    def close(self):
        self.server.close()
        if self.address[0] == "unix":
            try:
                os.unlink(self.address[1])
            except OSError:
                pass


async def listen(agent, text, cert=None, key=None):
    address = parse_address(text)
    kind = address[0]

    async def on_connect(reader, writer):
        await agent.serve(reader, writer, kind)

    if kind == "unix":
        _remove_stale_socket(address[1])
        server = await asyncio.start_unix_server(on_connect, address[1], limit=STREAM_LIMIT)
        return Listener(address, server, f"unix:{address[1]}")
    context = tls_context(cert, key) if kind == "tls" else None
    server = await asyncio.start_server(on_connect, address[1], address[2], ssl=context,
                                        limit=STREAM_LIMIT, family=socket.AF_UNSPEC)
    host, port = server.sockets[0].getsockname()[:2]
    shown = f"[{host}]" if ":" in host else host
    return Listener(address, server, f"{kind}:{shown}:{port}")


def _take_standard_stream(fd, mode):
    """The link's own file for standard descriptor fd: a duplicate that the
    link closes when it ends. The standard descriptor itself is pointed at
    /dev/null, so closing the link really closes the pipe (the peer sees the
    end) and nothing written to sys.stdout later lands in the link."""
    own = os.dup(fd)
    null = os.open(os.devnull, os.O_RDWR)
    try:
        os.dup2(null, fd)
    finally:
        os.close(null)
    return open(own, mode, buffering=0)


class _StdioWriter(asyncio.StreamWriter):
    """Closing a stdio link closes both pipes: the peer sees the end of its
    input, and the link's read loop sees the end of standard input at once
    instead of waiting for the peer to close."""

    def __init__(self, transport, protocol, reader, loop, read_transport):
        super().__init__(transport, protocol, reader, loop)
        self._read_transport = read_transport

    def close(self):
        self._read_transport.close()
        super().close()


async def serve_stdio(agent):
    """One link over stdin/stdout; returns when either end closes it."""
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=STREAM_LIMIT)
    read_transport, _ = await loop.connect_read_pipe(
        lambda: asyncio.StreamReaderProtocol(reader), _take_standard_stream(0, "rb"))
    transport, protocol = await loop.connect_write_pipe(
        asyncio.streams.FlowControlMixin, _take_standard_stream(1, "wb"))
    writer = _StdioWriter(transport, protocol, reader, loop, read_transport)
    await agent.serve(reader, writer, "stdio")
