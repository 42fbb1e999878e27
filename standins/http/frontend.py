#!/usr/bin/python3
"""The HTTP front end: a small web server in front of the daemon.

It stands where a web server's module would stand in production: every
HTTP request under its location becomes one "http_request" packet on the
daemon's local socket, and the "http_response" in the reply becomes the
HTTP answer.

The packet (element names from the element table):

    <packet id="…" type="2" target="webcp"><data><webcp><http_request>
      <env>      param items: the CGI variables of the request
      <get>      param items: the query string (left out when empty)
      <post>     param items: a posted form (left out when empty)
      <cookies>  param items: the Cookie header (left out when empty)
      <mode>     "authonly" for the auth-check location (left out otherwise)
      <config>   the location's settings:
        <paths>  param item "xsl": the stylesheet directory
        <access> one token/method per allowed authentication method
    </http_request></webcp></data></packet>

A param item is <param><name>N</name><value>V</value></param>; items keep
the order and the repetitions of the request.

The answer: http_response/status (code, text: the status line),
http_response/headers (param items), http_response/body (Base64: the
page's or image's bytes) or http_response/download (path, size, cwd as
Base64, eid, dst): a file sent as an attachment from the location's
download root, never from outside it. A reply without http_response, or
with a status outside 100..599, is 502; no reply in time, or the daemon's
time-out (error 5: the request ran past its operator's time limit), is
504; a daemon that cannot be reached is 503. A request the daemon refused because it is
busy (error 3: every worker busy and the queue full, or the daemon
stopping) is 503 with "Retry-After", for the browser may ask again.

Configuration (an INI file, as a web server's location block would say it;
relative paths are taken from the file's directory):

    [frontend]
    listen = 127.0.0.1:8080     address of the HTTP server
    socket = /tmp/qorhb/run/qorhb.sock
    location = /cp              the SCRIPT_NAME of the panel
    authonly = /cp-auth         requests here carry the mode "authonly"
    timeout = 30                seconds to wait for the daemon's answer
    link_timeout = 20           seconds a browser's link may take to send a
                                request (head and body), or stay idle
                                between two requests; then it is closed
    max_links = 512             browser links served at a time; one more is
                                answered 503 with "Retry-After" and closed
    download_root = /srv/files  where downloads are read (none: no downloads)
    [paths]
    xsl = ../stylesheets        the stylesheet directory
    [access]
    methods = clusteruser       allowed authentication methods, blank-separated

The access log (standard error; --quiet: none) shows each request's line,
and the front end's own lines on standard error show a request's path,
masked by the daemon's rule for its records (mask_url): the value of a
ticket parameter (LoginTicket, kxcpSession, ...) and a window key are shown
by the first 8 hex digits of their SHA-256, the value of any other
parameter whose name is a secret (LoginPass, ...) is "***", and so is a
secret that a path or a parameter carries escaped (a link passed on in a
parameter). A line the server could not read is masked as a text.

Run:  frontend.py --config frontend.conf [--listen HOST:PORT]
"""

import argparse
import configparser
import socket
import email.parser
import email.policy
import hashlib
import http
import http.server
import io
import itertools
import os
import re
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
for _path in (os.path.join(HERE, "..", "agent"), os.path.join(HERE, "..", "webclient")):
    if _path not in sys.path:
        sys.path.insert(0, _path)

from kxstandin import codec, routing  # noqa: E402
from webclient import LinkClosed, WebClient  # noqa: E402
from webclient import _table as table  # noqa: E402  (the element table, loaded once)

# Element IDs of the request and the answer.
WEBCP, HTTP_REQUEST, HTTP_RESPONSE = 1750, 1751, 1752
PARAM, NAME, VALUE = 1017, 1026, 1018
CONFIG, TOKEN, METHOD = 1185, 1399, 1007
STATUS, CODE, TEXT = 1192, 1405, 1224
BODY, DOWNLOAD = 1328, 1162
PATH, SIZE, CWD, EID = 1156, 1024, 1157, 1866
ERROR = 1396

# RFC 7230 token: the only header names passed on.
TOKEN_RE = re.compile(r"^[!#$%&'*+.^_`|~0-9A-Za-z-]+$")
# Characters XML 1.0 cannot carry; they reach the daemon as U+FFFD.
XML_INVALID_RE = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff\ud800-\udfff]")
# The largest form body read (uploads are not this stand-in's business).
MAX_BODY = 16 * 1024 * 1024
# Headers the front end writes itself.
OWN_HEADERS = {"content-length", "connection", "transfer-encoding", "date", "server"}

def xml_text(text):
    return XML_INVALID_RE.sub("\ufffd", text)


# -- secrets in the records --------------------------------------------------------------
#
# The daemon's rule, step for step, so that the front end's records (the
# access log and its own lines on standard error) show a request as the
# daemon's records show it. Texts are taken byte for byte: the request line
# arrives as ISO-8859-1, one character per byte, and a "%XX" escape decodes to
# the character of that byte. Letter case is compared in ASCII only.

# The names whose values are secrets (lower case), the words that make any
# parameter name secret, and the names a session ticket travels under.
SECRET_NAMES = {
    "password", "passwd", "pwd", "secret", "loginpass", "token", "ticket", "loginticket",
    "ticketid", "session", "session_key", "session_id", "sessionid", "kxcpsession",
    "session_unique_key", "samlresponse", "sso_response", "kxcp",
}
# ("authorization" and "cookie": the headers that carry credentials)
SECRET_WORDS = ("pass", "secret", "token", "ticket", "session", "authorization", "cookie")
TICKET_PARAMETERS = {"sid", "t", "access_token", "loginticket", "kxcpsession"}
MASK = "***"
# How many times a text is decoded again in search of secrets it carries
# escaped; a text still escaped after that many decodings is masked whole.
MAX_DECODES = 8
_WORD = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-")
_KEY = _WORD | {"%", "+"}
_WINDOW_KEY = _WORD | {"{", "}"}
_HEX = "0123456789abcdefABCDEF"
# A value ends at these ('&' unless a character reference "&#" begins; a
# ';' only before white space, as cookies are parted); a token of a text (a
# URL in it) at the second.
_VALUE_ENDS = frozenset("&<\"' \t\r\n")
_TOKEN_ENDS = frozenset("<>\"' \t\r\n")
_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def _lower(text):
    return text.translate(_ASCII_LOWER)


def _decode_at(text, at):
    """(character, length) of text[at] in a URL: a "%XX" escape is one."""
    if text[at] == "%" and at + 2 < len(text) and text[at + 1] in _HEX and text[at + 2] in _HEX:
        return chr(int(text[at + 1:at + 3], 16)), 3
    return text[at], 1


def url_decode(text):
    """The text with "%XX" decoded and "+" read as a space."""
    out, at = [], 0
    while at < len(text):
        c, n = _decode_at(text, at)
        out.append(" " if c == "+" else c)
        at += n
    return "".join(out)


def secret_name(name):
    """Whether name, without a namespace prefix, is one of SECRET_NAMES."""
    return _lower(name.rpartition(":")[2]) in SECRET_NAMES


def ticket_parameter(name):
    """Whether name, URL-decoded, is one a session ticket travels under."""
    return _lower(url_decode(name)) in TICKET_PARAMETERS


def secret_parameter(name):
    """Whether a parameter of this name carries a secret."""
    decoded = url_decode(name)
    if secret_name(decoded) or ticket_parameter(decoded):
        return True
    folded = _lower(decoded)
    return any(word in folded for word in SECRET_WORDS)


def mask_ticket(ticket):
    """The first 8 hex digits of a ticket's SHA-256; "" for no ticket."""
    if not ticket:
        return ""
    data = ticket.encode("latin-1") if max(ticket) <= "\xff" else ticket.encode("utf-8")
    return hashlib.sha256(data).hexdigest()[:8]


def _window_keys(text, cuts):
    at = 0
    while at < len(text):
        if _lower(text[at]) != "w" and text[at] != "%":
            at += 1
            continue
        end = at
        for expected in "wnd,":
            if end is None or end >= len(text):
                end = None
                break
            c, n = _decode_at(text, end)
            end = end + n if _lower(c) == expected else None
        if end is None:
            at += 1
            continue
        key, key_end = [], end
        while key_end < len(text):
            c, n = _decode_at(text, key_end)
            if c not in _WINDOW_KEY:
                break
            key.append(c)
            key_end += n
        if key:
            cuts.append((end, key_end, mask_ticket("".join(key))))
            at = key_end
        else:
            at += 1


def _ends_value(text, at):
    c = text[at]
    if c == "&":
        return text[at + 1:at + 2] != "#"
    if c == ";":
        return text[at + 1:at + 2] in (" ", "\t", "\r", "\n")
    return c in _VALUE_ENDS


def _secret_values(text, cuts):
    done, eq = 0, text.find("=")
    while eq != -1:
        start = eq
        while start > done and text[start - 1] in _KEY:
            start -= 1
        if start == eq or not secret_parameter(text[start:eq]):
            eq = text.find("=", eq + 1)
            continue
        end = eq + 1
        while end < len(text) and not _ends_value(text, end):
            end += 1
        if end > eq + 1:
            cuts.append((eq + 1, end, MASK))
        done = end
        eq = text.find("=", max(end - 1, 0) + 1)


def _bare_fragment_pieces(fragment, offset, cuts):
    """Each piece of a URL fragment that stands without a name, masked as a
    ticket (a ticket may be carried there bare)."""
    begin = 0
    for piece in fragment.split("&"):
        window_keys = []
        _window_keys(piece, window_keys)
        if piece and "=" not in piece and not window_keys:
            cuts.append((offset + begin, offset + begin + len(piece), mask_ticket(url_decode(piece))))
        begin += len(piece) + 1


def _url_fragments(text, cuts):
    """The fragments of the URLs in a text: a '#' in a token that has a '/'
    or a '?' before it, through the token's end or the next '#'."""
    urlish, at = False, 0
    while at < len(text):
        c = text[at]
        if c in _TOKEN_ENDS:
            urlish = False
        elif c in "/?":
            urlish = True
        elif c == "#" and urlish:
            end = at + 1
            while end < len(text) and text[end] not in _TOKEN_ENDS and text[end] != "#":
                end += 1
            _bare_fragment_pieces(text[at + 1:end], at + 1, cuts)
            at = end - 1
        at += 1


def _secrets(text, cuts, decodings):
    """The parts of text to mask, as written and as carried escaped."""
    _secret_values(text, cuts)
    _window_keys(text, cuts)
    if "#" in text:
        _url_fragments(text, cuts)
    if "%" not in text:
        return
    decoded, offsets, at = [], [], 0
    while at < len(text):
        c, n = _decode_at(text, at)
        decoded.append(c)
        offsets.append(at)
        at += n
    offsets.append(len(text))
    if len(decoded) == len(text):
        return
    if decodings == MAX_DECODES:
        cuts.append((0, len(text), MASK))
        return
    inner = []
    _secrets("".join(decoded), inner, decodings + 1)
    cuts.extend((offsets[b], offsets[e], w) for b, e, w in inner)


def _cut(text, cuts):
    cuts.sort(key=lambda cut: cut[0])
    out, emitted, i = [], 0, 0
    while i < len(cuts):
        begin, end, what = cuts[i]
        while i + 1 < len(cuts) and cuts[i + 1][0] < end:
            i += 1
            if cuts[i][:2] != (begin, end):
                end, what = max(end, cuts[i][1]), MASK
        out += [text[emitted:begin], what]
        emitted = end
        i += 1
    out.append(text[emitted:])
    return "".join(out)


def mask_text(text):
    """A text with the values of secret key=value pairs "***" and every
    window key masked, also where the text carries them escaped."""
    cuts = []
    _secrets(text, cuts, 0)
    return _cut(text, cuts) if cuts else text


def mask_fragment(fragment):
    """A URL's fragment (from its '#') masked as a text, each piece without a
    name masked as a ticket."""
    if not fragment.startswith("#"):
        return mask_text(fragment)
    cuts = []
    _secrets(fragment, cuts, 0)
    _bare_fragment_pieces(fragment[1:], 1, cuts)
    return _cut(fragment, cuts) if cuts else fragment


def mask_url(url):
    """A URL as the records show it: the path, the fragment and the names
    masked as texts, the query's ticket parameters masked as tickets, the
    other secret parameters "***"."""
    fragment = url.find("#") if "#" in url else len(url)
    query = min(url.find("?") if "?" in url else len(url), fragment)
    path = mask_text(url[:query])
    if query == fragment:
        return path + mask_fragment(url[fragment:])

    def param(piece):
        name, equals, value = piece.partition("=")
        if not equals:
            return mask_text(piece)
        if ticket_parameter(name):
            return mask_text(name) + "=" + mask_ticket(url_decode(value))
        if secret_parameter(name):
            return mask_text(name) + ("=***" if value else "=")
        return mask_text(name) + "=" + mask_text(value)

    return (path + "?" + "&".join(param(p) for p in url[query + 1:fragment].split("&"))
            + mask_fragment(url[fragment:]))


def mask_request_line(line):
    """A request line ("GET /cp/?a=1 HTTP/1.1") with its target masked as a
    URL; any other text (a line the server could not read) as a text."""
    parts = line.split(" ")
    if 2 <= len(parts) <= 3 and parts[1].startswith("/"):
        parts[1] = mask_url(parts[1])
        return " ".join(parts)
    return mask_text(line)


# -- configuration -------------------------------------------------------------------


class Settings:
    """The location's settings (see the module's text)."""

    def __init__(self, listen=("127.0.0.1", 8080), socket_path="/tmp/qorhb/run/qorhb.sock",
                 location="/cp", authonly=None, timeout=30.0, download_root=None, xsl_dir="",
                 methods=(), link_timeout=20.0, max_links=512):
        self.listen = listen
        self.socket_path = socket_path
        self.location = location.rstrip("/") or "/"
        self.authonly = authonly.rstrip("/") if authonly else None
        self.timeout = timeout
        if link_timeout <= 0 or max_links < 1:
            raise ValueError("link_timeout and max_links must be positive")
        self.link_timeout = link_timeout
        self.max_links = max_links
        self.download_root = download_root
        self.xsl_dir = xsl_dir
        self.methods = tuple(methods)

    @classmethod
    def load(cls, path):
        parser = configparser.ConfigParser(interpolation=None)
        with open(path, encoding="utf-8") as f:
            parser.read_file(f)
        base = os.path.dirname(os.path.abspath(path))

        def get(section, key, default=None):
            return parser.get(section, key, fallback=default)

        def local(value):
            return os.path.normpath(os.path.join(base, value)) if value else value

        return cls(listen=parse_address(get("frontend", "listen", "127.0.0.1:8080")),
                   socket_path=local(get("frontend", "socket", "/tmp/qorhb/run/qorhb.sock")),
                   location=get("frontend", "location", "/cp"),
                   authonly=get("frontend", "authonly"),
                   timeout=float(get("frontend", "timeout", "30")),
                   link_timeout=float(get("frontend", "link_timeout", "20")),
                   max_links=int(get("frontend", "max_links", "512")),
                   download_root=local(get("frontend", "download_root")),
                   xsl_dir=local(get("paths", "xsl", "")),
                   methods=(get("access", "methods", "") or "").split())


def parse_address(text):
    host, sep, port = text.rpartition(":")
    if not sep:
        raise ValueError(f"'{text}' is not HOST:PORT")
    return host.strip("[]") or "127.0.0.1", int(port)


# -- HTTP request -> http_request --------------------------------------------------


def _items(parent, tag, pairs, always=False):
    """A section of param items; None (and nothing added) when it is empty,
    unless always."""
    pairs = list(pairs)
    if not pairs and not always:
        return None
    t = table()
    section = ET.SubElement(parent, tag)
    for name, value in pairs:
        item = ET.SubElement(section, t.name(PARAM))
        codec.put_text(item, t.name(NAME), xml_text(name))
        codec.put_text(item, t.name(VALUE), xml_text(value))
    return section


_ids = itertools.count(1)


def build_packet(env, get=(), post=(), cookies=(), mode=None, xsl_dir="", methods=(),
                 msg_id=None):
    """The http_request packet for the daemon's web operator."""
    t = table()
    packet = codec.Packet.new(msg_id=msg_id or f"http-{os.getpid()}-{next(_ids)}",
                              type_flags=codec.FLAG_REPLY_WANTED)
    routing.set_target(packet, t.name(WEBCP))
    request = ET.SubElement(ET.SubElement(packet.ensure_data(), t.name(WEBCP)),
                            t.name(HTTP_REQUEST))
    _items(request, "env", env, always=True)
    _items(request, "get", get)
    _items(request, "post", post)
    _items(request, "cookies", cookies)
    if mode:
        codec.put_text(request, "mode", mode)
    config = ET.SubElement(request, t.name(CONFIG))
    if xsl_dir:
        _items(config, "paths", [("xsl", xsl_dir)])
    if methods:
        access = ET.SubElement(config, "access")
        for method in methods:
            codec.put_text(ET.SubElement(access, t.name(TOKEN)), t.name(METHOD), method)
    return packet


def parse_cookies(header):
    """(name, value) pairs of a Cookie header, in order, as browsers send it
    ("a=1; b=2"); a value in double quotes loses them. Pieces without "="
    are skipped, so one odd cookie of another site costs no other."""
    pairs = []
    for piece in (header or "").split(";"):
        name, sep, value = piece.partition("=")
        name, value = name.strip(), value.strip()
        if not sep or not name:
            continue
        if len(value) >= 2 and value[0] == value[-1] == '"':
            value = value[1:-1]
        pairs.append((name, value))
    return pairs


def parse_form(content_type, body):
    """(name, value) pairs of a form body: urlencoded, or the text fields
    of multipart/form-data (files are not passed on)."""
    kind = (content_type or "").split(";", 1)[0].strip().lower()
    if kind == "application/x-www-form-urlencoded":
        return urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True)
    if kind == "multipart/form-data":
        head = f"Content-Type: {content_type}\r\nMIME-Version: 1.0\r\n\r\n".encode("latin-1")
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
        pairs = []
        for part in message.iter_parts() if message.is_multipart() else ():
            name = part.get_param("name", header="content-disposition")
            if name is None or part.get_filename() is not None:
                continue
            payload = part.get_payload(decode=True) or b""
            pairs.append((name, payload.decode(part.get_content_charset() or "utf-8", "replace")))
        return pairs
    return []


def cgi_env(handler, settings, path):
    """The CGI variables of one request (path: the URL path without query)."""
    host = handler.headers.get("Host") or "%s:%d" % handler.server.server_address[:2]
    script_name = settings.location if settings.location != "/" else ""
    path_info = path[len(script_name):] if path.startswith(script_name) else ""
    env = [("REQUEST_METHOD", handler.command),
           ("REQUEST_URI", handler.path),
           ("SCRIPT_NAME", script_name),
           ("PATH_INFO", path_info),
           ("QUERY_STRING", urllib.parse.urlsplit(handler.path).query),
           ("SCRIPT_URI", f"http://{host}{path}"),
           ("HTTP_HOST", host),
           ("REMOTE_ADDR", handler.client_address[0]),
           ("REMOTE_PORT", str(handler.client_address[1])),
           ("SERVER_ADDR", handler.server.server_address[0]),
           ("SERVER_PORT", str(handler.server.server_address[1])),
           ("SERVER_NAME", host.rsplit(":", 1)[0]),
           ("SERVER_PROTOCOL", handler.request_version)]
    for name in ("Content-Type", "Content-Length"):
        if handler.headers.get(name) is not None:
            env.append((name.upper().replace("-", "_"), handler.headers[name]))
    for name, value in handler.headers.items():
        key = name.upper().replace("-", "_")
        if key in ("HOST", "CONTENT_TYPE", "CONTENT_LENGTH", "COOKIE", "AUTHORIZATION"):
            continue
        env.append(("HTTP_" + key, value))
    return env


# -- http_response -> HTTP answer ------------------------------------------------------


class Answer:
    """What goes back to the browser: status, reason, headers, body."""

    def __init__(self, status=200, reason=None, headers=(), body=b""):
        self.status = status
        self.reason = reason
        self.headers = list(headers)
        self.body = body

    @classmethod
    def error(cls, status, text):
        body = (f"<html><head><title>{status}</title></head><body><h1>{status}</h1>"
                f"<p>{codec.xml_escape(text)}</p></body></html>").encode("utf-8")
        return cls(status, None, [("Content-Type", "text/html; charset=utf-8")], body)


class BadResponse(Exception):
    """The daemon's answer cannot be turned into HTTP."""


class Refused(Exception):
    """The daemon refused the request for now (error 3, busy)."""


class TimedOut(Exception):
    """The daemon gave up on the request in time (error 5)."""


# The daemon's error codes for a request refused because it is busy, and for
# one that ran past its time limit.
BUSY = 3
TIMED_OUT = 5
# Seconds after which a refused request may be sent again.
RETRY_AFTER = 1


def _text(parent, ident):
    return codec.element_text(parent.find(table().name(ident))) if parent is not None else ""


def valid_header(name, value):
    return bool(TOKEN_RE.match(name)) and not any(c in value for c in "\r\n\0")


def convert_response(reply, settings):
    """The Answer for the daemon's reply packet."""
    t = table()
    if reply.data is not None and reply.data.find(t.name(ERROR)) is not None:
        error = reply.data.find(t.name(ERROR))
        if _text(error, CODE).strip() == str(BUSY):
            raise Refused(_text(error, TEXT))
        if _text(error, CODE).strip() == str(TIMED_OUT):
            raise TimedOut(_text(error, TEXT))
        raise BadResponse(f"daemon error {_text(error, CODE)} {_text(error, TEXT)}")
    response = reply.root.find(".//" + t.name(HTTP_RESPONSE))
    if response is None:
        raise BadResponse("the reply holds no http_response")

    answer = Answer()
    status = response.find(t.name(STATUS))
    if status is not None:
        try:
            answer.status = int(_text(status, CODE).strip())
        except ValueError:
            raise BadResponse(f"status code '{_text(status, CODE)}'") from None
        if not 100 <= answer.status <= 599:
            raise BadResponse(f"status code {answer.status}")
        line = _text(status, TEXT).strip()
        code, _, reason = line.partition(" ")
        answer.reason = reason if code == str(answer.status) and reason else None
        if answer.reason and any(c in answer.reason for c in "\r\n\0"):
            answer.reason = None

    headers = response.find("headers")
    for item in headers.findall(t.name(PARAM)) if headers is not None else ():
        name, value = _text(item, NAME), _text(item, VALUE)
        if name.lower() == "status":
            continue  # a CGI pseudo-header, never sent as such
        if not valid_header(name, value):
            print(f"frontend: header {name!r} refused", file=sys.stderr)
            continue
        if name.lower() not in OWN_HEADERS:
            answer.headers.append((name, value))

    body = response.find(t.name(BODY))
    download = response.find(t.name(DOWNLOAD))
    if body is not None:
        try:
            answer.body = codec.b64decode(codec.element_text(body))
        except ValueError as e:
            raise BadResponse(f"body: {e}") from None
        if answer.body == b"\0":
            answer.body = b""  # an answer that wrote no page
        if not any(n.lower() == "content-type" for n, _ in answer.headers) and answer.body:
            answer.headers.append(("Content-Type", "text/html; charset=utf-8"))
    elif download is not None:
        return _download(answer, download, settings)
    return answer


def _download(answer, download, settings):
    """The answer with the download's file, read from the download root; 404
    when there is no root, no such file, or a path that leaves the root."""
    path = _text(download, PATH)
    try:
        cwd = codec.b64decode(_text(download, CWD)).decode("utf-8")
    except (ValueError, UnicodeDecodeError):
        raise BadResponse("download cwd is not Base64 text") from None
    if not settings.download_root:
        return Answer.error(404, "downloads are not served here")
    root = os.path.realpath(settings.download_root)
    wanted = os.path.realpath(os.path.join(root, cwd.lstrip("/"), path.lstrip("/")))
    if os.path.commonpath([root, wanted]) != root or not os.path.isfile(wanted):
        return Answer.error(404, "no such file")
    with open(wanted, "rb") as f:
        answer.body = f.read()
    name = os.path.basename(wanted).replace('"', "")
    answer.headers = [h for h in answer.headers if h[0].lower() != "content-type"]
    answer.headers += [("Content-Type", "application/octet-stream"),
                       ("Content-Disposition", f'attachment; filename="{name}"')]
    return answer


# -- the daemon link -----------------------------------------------------------------


class DaemonLinks:
    """Greeted connections to the daemon's socket, one per request at a time
    and kept for the next; a connection that failed is dropped."""

    def __init__(self, settings):
        self.settings = settings
        self._idle = []
        self._lock = threading.Lock()

    def exchange(self, packet):
        """The reply to the packet; OSError when the daemon cannot be
        reached, TimeoutError when it does not answer in time."""
        with self._lock:
            client = self._idle.pop() if self._idle else None
        if client is None:
            client = WebClient(self.settings.socket_path, timeout=self.settings.timeout)
        try:
            reply = client.request(packet, self.settings.timeout)
        except BaseException:
            client.close()
            raise
        with self._lock:
            self._idle.append(client)
        return reply

    def close(self):
        with self._lock:
            idle, self._idle = self._idle, []
        for client in idle:
            client.close()


# -- the HTTP server -----------------------------------------------------------------


class DeadlineInput(io.RawIOBase):
    """A browser link's input with one deadline for each request: its head
    and body must arrive (and an idle link must bring the next request)
    within the link time-out, however slowly the bytes trickle in: every
    read waits only for the time left."""

    def __init__(self, sock, seconds):
        super().__init__()
        self._sock = sock
        self._seconds = seconds
        self._deadline = time.monotonic() + seconds

    def restart(self):
        self._deadline = time.monotonic() + self._seconds

    def readable(self):
        return True

    def readinto(self, buffer):
        left = self._deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("the link sent its request too slowly")
        self._sock.settimeout(left)
        return self._sock.recv_into(buffer)


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "qorhb-frontend"
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # An answer is one write (below); without Nagle's wait a keep-alive
        # answer is not held for the previous one's delayed ACK either.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.rfile.close()
        self.input = DeadlineInput(self.request, self.server.settings.link_timeout)
        self.rfile = io.BufferedReader(self.input)

    def handle_one_request(self):
        self.input.restart()
        try:
            super().handle_one_request()
        except TimeoutError:
            self.close_connection = True  # the link is dropped, its thread ends

    def log_request(self, code="-", size="-"):
        if isinstance(code, http.HTTPStatus):
            code = code.value
        self._log('"%s" %s %s' % (mask_request_line(self.requestline), code, size))

    def log_message(self, format, *args):  # noqa: A002 (the base class's name)
        self._log(mask_text(format % args))

    def _log(self, message):
        """One access-log line of a message already masked."""
        if not self.server.quiet:
            sys.stderr.write("%s - - [%s] %s\n" % (self.address_string(),
                                                    self.log_date_time_string(),
                                                    message.translate(self._control_char_table)))

    def do_GET(self):
        self._serve()

    def do_POST(self):
        self._serve()

    def do_HEAD(self):
        self._serve(head=True)

    def _serve(self, head=False):
        settings = self.server.settings
        answer = self._answer(settings)
        # The answer may take the link's whole time to go out (the time left
        # to read the request does not bound it).
        self.request.settimeout(settings.link_timeout)
        self.send_response(answer.status, answer.reason)
        for name, value in answer.headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(answer.body)))
        # Headers and body go out in one write (end_headers would write the
        # headers on their own).
        self._headers_buffer.append(b"\r\n" if head else b"\r\n" + answer.body)
        self.flush_headers()

    def _answer(self, settings):
        split = urllib.parse.urlsplit(self.path)
        path = split.path
        mode = None
        if settings.authonly and _under(path, settings.authonly):
            mode = "authonly"
        elif not _under(path, settings.location):
            return Answer.error(404, "not under the panel's location")
        try:
            post = self._form()
        except ValueError as e:
            self.close_connection = True  # the body was not read
            return Answer.error(400, str(e))
        packet = build_packet(
            cgi_env(self, settings, path),
            get=urllib.parse.parse_qsl(split.query, keep_blank_values=True),
            post=post, cookies=parse_cookies(self.headers.get("Cookie")), mode=mode,
            xsl_dir=settings.xsl_dir, methods=settings.methods)
        try:
            reply = self.server.links.exchange(packet)
        except TimeoutError:
            return Answer.error(504, "the panel did not answer in time")
        except (OSError, LinkClosed, codec.DecodeError) as e:
            return Answer.error(503, f"the panel cannot be reached: {e}")
        try:
            return convert_response(reply, settings)
        except TimedOut:
            return Answer.error(504, "the panel did not answer in time")
        except Refused as e:
            answer = Answer.error(503, f"the panel is busy: {e}")
            answer.headers.append(("Retry-After", str(RETRY_AFTER)))
            return answer
        except BadResponse as e:
            print(f"frontend: {mask_url(self.path)}: {mask_text(str(e))}", file=sys.stderr)
            return Answer.error(502, "the panel gave an answer that is not HTTP")

    def _form(self):
        length = self.headers.get("Content-Length")
        if not length:
            return []
        try:
            size = int(length)
        except ValueError:
            raise ValueError("bad Content-Length") from None
        if size < 0 or size > MAX_BODY:
            raise ValueError("request body too large")
        body = self.rfile.read(size)
        if self.command != "POST":
            return []
        return parse_form(self.headers.get("Content-Type"), body)


def _under(path, location):
    return location == "/" or path == location or path.startswith(location + "/")


class FrontEnd(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # Connections of a burst wait in the kernel's queue, not in SYN retries.
    request_queue_size = 1024

    def __init__(self, settings, quiet=False):
        self.settings = settings
        self.links = DaemonLinks(settings)
        self.quiet = quiet
        # A thread per browser link, max_links at most.
        self._slots = threading.BoundedSemaphore(settings.max_links)
        super().__init__(settings.listen, Handler)

    def process_request(self, request, client_address):
        if not self._slots.acquire(blocking=False):
            self._refuse(request)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self._slots.release()
            raise

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._slots.release()

    def _refuse(self, request):
        """One link more than max_links: 503 at once, without a thread."""
        body = b"too many links\n"
        try:
            request.settimeout(1.0)
            request.sendall(b"HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n"
                            b"Retry-After: %d\r\nContent-Type: text/plain\r\n"
                            b"Content-Length: %d\r\n\r\n%s" % (RETRY_AFTER, len(body), body))
        except OSError:
            pass
        self.shutdown_request(request)

    @property
    def url(self):
        host, port = self.server_address[:2]
        return f"http://{host}:{port}{self.settings.location}"

    def server_close(self):
        super().server_close()
        self.links.close()


def main(argv=None):
    p = argparse.ArgumentParser(prog="frontend.py", description=__doc__.split("\n")[0])
    p.add_argument("--config", required=True, help="the location's settings (INI)")
    p.add_argument("--listen", help="HOST:PORT, instead of the configured one")
    p.add_argument("--quiet", action="store_true", help="no access log")
    args = p.parse_args(argv)
    settings = Settings.load(args.config)
    if args.listen:
        settings.listen = parse_address(args.listen)
    server = FrontEnd(settings, quiet=args.quiet)
    print(f"frontend: serving {server.url}/", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
