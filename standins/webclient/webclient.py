#!/usr/bin/python3
"""A client for the daemon's local socket, as the web front end uses it.

The front end connects, reads the greeting (a packet whose target is the
name the daemon gave the connection, "webclient<N>"), then writes request
messages (an "http_request" packet for the web operator) and reads the
replies. Messages are XML text followed by one NUL byte.

As a library (tests):

    with WebClient("/tmp/qorhb/run/qorhb.sock") as client:
        print(client.name)                       # webclient1
        reply = client.http_request("/index", get={"a": "1"})
        print(http_response(reply))

Connection is the plain NUL-framed packet link underneath; it also talks to
the stand-in agent over a local socket, TCP or TLS, or over a process's
pipes.

As a command:

    webclient.py --socket PATH [--uri /x] [--method GET] [--get k=v]...
                 [--post k=v]... [--cookie k=v]... [--env k=v]...
                 [--mode authonly] [--file packet.xml] [--timeout 10]

prints the greeting's name on standard error and the reply on standard
output; --file sends that file's text as the message instead of a built
http_request.
"""

import argparse
import itertools
import os
import select
import socket
import ssl
import sys
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "agent"))

from kxstandin import codec, elements, routing  # noqa: E402


class LinkClosed(Exception):
    """The peer closed the link."""


class _SocketIO:
    def __init__(self, sock):
        self.sock = sock

    def read(self, size, timeout):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(size)
        except socket.timeout:
            raise TimeoutError("no data in time") from None
        finally:
            self.sock.settimeout(None)

    def write(self, data):
        self.sock.sendall(data)

    def close(self):
        self.sock.close()


class _PipeIO:
    """A process's stdout (read) and stdin (write) as one link."""

    def __init__(self, read_file, write_file):
        self.read_fd = read_file.fileno()
        self.write_file = write_file

    def read(self, size, timeout):
        readable, _, _ = select.select([self.read_fd], [], [], timeout)
        if not readable:
            raise TimeoutError("no data in time")
        return os.read(self.read_fd, size)

    def write(self, data):
        self.write_file.write(data)
        self.write_file.flush()

    def close(self):
        self.write_file.close()


def connect_socket(address, timeout=5.0, ssl_context=None):
    """A connected socket for unix:PATH, tcp:HOST:PORT or tls:HOST:PORT (a
    bare path means unix:)."""
    kind, _, rest = address.partition(":")
    if kind not in ("unix", "tcp", "tls"):
        kind, rest = "unix", address
    if kind == "unix":
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(timeout)
        sock.connect(rest)
    else:
        host, _, port = rest.rpartition(":")
        sock = socket.create_connection((host.strip("[]"), int(port)), timeout=timeout)
        if kind == "tls":
            if ssl_context is None:
                ssl_context = ssl.create_default_context()
                ssl_context.check_hostname = False
                ssl_context.verify_mode = ssl.CERT_NONE
            sock = ssl_context.wrap_socket(sock, server_hostname=host.strip("[]"))
    sock.settimeout(None)
    return sock


class Connection:
    """A NUL-framed packet link with time limits on every read."""

    def __init__(self, io, timeout=5.0):
        self._io = io
        self._framer = codec.Framer()
        self._ready = []
        self.timeout = timeout
        self.closed = False

    @classmethod
    def connect(cls, address, timeout=5.0, ssl_context=None):
        return cls(_SocketIO(connect_socket(address, timeout, ssl_context)), timeout)

    @classmethod
    def over_pipes(cls, read_file, write_file, timeout=5.0):
        return cls(_PipeIO(read_file, write_file), timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if not self.closed:
            self.closed = True
            self._io.close()

    # -- sending --------------------------------------------------------------

    def send_raw(self, data):
        """Writes bytes as they are (no NUL is added)."""
        self._io.write(data if isinstance(data, bytes) else data.encode("utf-8"))

    def send(self, message):
        """Writes a Packet or a message text, followed by the NUL."""
        text = message.to_text() if isinstance(message, codec.Packet) else message
        self.send_raw(codec.frame(text))

    # -- receiving ------------------------------------------------------------

    def recv_raw(self, timeout=None):
        """The next message's bytes (without the NUL). TimeoutError when none
        is complete in time, LinkClosed when the peer closed the link."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while not self._ready:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no complete message in time")
            chunk = self._io.read(65536, left)
            if not chunk:
                raise LinkClosed(f"link closed ({self._framer.pending} bytes pending)")
            self._ready.extend(self._framer.feed(chunk))
        return self._ready.pop(0)

    def recv(self, timeout=None):
        """The next message as a Packet (DecodeError when it is not one)."""
        return codec.decode(self.recv_raw(timeout))

    def recv_reply(self, msg_id, timeout=None):
        """The next message with this ID; others are skipped."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            packet = self.recv(max(0.0, deadline - time.monotonic()))
            if packet.msg_id == msg_id:
                return packet

    def expect_silence(self, seconds):
        """True when nothing arrives within the time (the link stays open)."""
        try:
            self.recv_raw(seconds)
        except TimeoutError:
            return True
        return False


# -- the web front end ------------------------------------------------------------

_ids = itertools.count(1)

WEBCP = 1750
HTTP_REQUEST = 1751
HTTP_RESPONSE = 1752
PARAM = 1017
CONFIG = 1185
TOKEN = 1399
METHOD = 1007


def _items(parent, name, values):
    section = ET.SubElement(parent, name)
    for key, value in (values or {}).items():
        item = ET.SubElement(section, _table().name(PARAM))
        codec.put_text(item, "name", key)
        codec.put_text(item, "value", value)
    return section


_TABLE = None


def _table():
    global _TABLE
    if _TABLE is None:
        _TABLE = elements.ElementTable.load(os.environ.get("QORHB_ELEMENTS")
                                            or elements.default_table_path())
    return _TABLE


def build_http_request(uri="/", method="GET", env=None, get=None, post=None, cookies=None,
                       mode=None, paths=None, access=None, msg_id=None, target="webcp"):
    """An http_request packet: data/webcp/http_request with the sections
    env, get, post, cookies, mode and the front end's config (paths and
    access). env gets REQUEST_METHOD, REQUEST_URI, REMOTE_ADDR and
    SERVER_ADDR unless given."""
    table = _table()
    packet = codec.Packet.new(msg_id=msg_id or f"web-{os.getpid()}-{next(_ids)}",
                              type_flags=codec.FLAG_REPLY_WANTED)
    routing.set_target(packet, target)
    request = ET.SubElement(ET.SubElement(packet.ensure_data(), table.name(WEBCP)),
                            table.name(HTTP_REQUEST))
    full_env = {"REQUEST_METHOD": method, "REQUEST_URI": uri,
                "REMOTE_ADDR": "127.0.0.1", "SERVER_ADDR": "127.0.0.1"}
    full_env.update(env or {})
    _items(request, "env", full_env)
    if get:
        _items(request, "get", get)
    if post:
        _items(request, "post", post)
    if cookies:
        _items(request, "cookies", cookies)
    if mode is not None:
        codec.put_text(request, "mode", mode)
    config = ET.SubElement(request, table.name(CONFIG))
    if paths:
        _items(config, "paths", paths)
    if access:
        access_element = ET.SubElement(config, "access")
        for method_name in access:
            token = ET.SubElement(access_element, table.name(TOKEN))
            codec.put_text(token, table.name(METHOD), method_name)
    return packet


def http_response(packet):
    """The http_response element of a reply, or None."""
    return packet.root.find(".//" + _table().name(HTTP_RESPONSE))


class WebClient(Connection):
    """A web front end connection: greeted on connect, name in .name."""

    def __init__(self, path, timeout=5.0):
        super().__init__(_SocketIO(connect_socket(path, timeout)), timeout)
        try:
            self.greeting = self.recv()
        except Exception:
            self.close()
            raise
        self.name = routing.target(self.greeting)

    def request(self, packet, timeout=None):
        """Sends a packet and returns the reply with its ID."""
        self.send(packet)
        return self.recv_reply(packet.msg_id, timeout)

    def http_request(self, uri="/", timeout=None, **sections):
        return self.request(build_http_request(uri, **sections), timeout)


# -- command line -------------------------------------------------------------------


def _pairs(values):
    out = {}
    for text in values:
        key, sep, value = text.partition("=")
        if not sep:
            raise SystemExit(f"webclient.py: '{text}' is not NAME=VALUE")
        out[key] = value
    return out


def main(argv=None):
    p = argparse.ArgumentParser(prog="webclient.py", description=__doc__.split("\n")[0])
    p.add_argument("--socket", required=True, help="the daemon's local socket")
    p.add_argument("--uri", default="/")
    p.add_argument("--method", default="GET")
    for name in ("get", "post", "cookie", "env", "path"):
        p.add_argument(f"--{name}", action="append", default=[], metavar="NAME=VALUE")
    p.add_argument("--access", action="append", default=[], metavar="METHOD")
    p.add_argument("--mode")
    p.add_argument("--file", help="send this message text instead")
    p.add_argument("--timeout", type=float, default=10.0)
    args = p.parse_args(argv)
    try:
        with WebClient(args.socket, args.timeout) as client:
            print(f"connected as {client.name}", file=sys.stderr)
            if args.file:
                with open(args.file, encoding="utf-8") as f:
                    text = f.read()
                client.send(text.rstrip("\0"))
                reply = client.recv()
            else:
                reply = client.http_request(
                    args.uri, method=args.method, get=_pairs(args.get), post=_pairs(args.post),
                    cookies=_pairs(args.cookie), env=_pairs(args.env), paths=_pairs(args.path),
                    access=args.access, mode=args.mode)
            print(reply.to_text())
    except (OSError, TimeoutError, LinkClosed, codec.DecodeError) as e:
        print(f"webclient.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
