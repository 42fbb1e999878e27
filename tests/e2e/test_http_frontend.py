"""The HTTP front end against a fake daemon of the test's own.

The fake daemon listens on a local socket, greets each connection as the
daemon does, records every http_request packet it receives and answers with
the packet the test scripted (or not at all). The front end runs in this
process on a free port; requests go to it with http.client.
"""

import http.client
import os
import re
import select
import socket
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

import pytest

from conftest import SOURCE_DIR
from test_daemon import wait_for

sys.path.insert(0, str(SOURCE_DIR / "standins" / "http"))

import frontend  # noqa: E402
from kxstandin import codec, routing  # noqa: E402

T = frontend.table()
N = T.name


class FakeDaemon:
    """A local socket that greets, records requests and answers as told."""

    def __init__(self, path):
        self.path = path
        self.requests = []
        self.answer = None  # callable(request Packet) -> reply text, or None: no answer
        self.connections = 0
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.bind(path)
        self._sock.listen(8)
        self._stop = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self._stop:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._serve, args=(conn, self.connections),
                             daemon=True).start()

    def _serve(self, conn, number):
        framer = codec.Framer()
        with conn:
            conn.sendall(routing.greeting(f"webclient{number}").to_wire())
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                for raw in framer.feed(chunk):
                    request = codec.decode(raw)
                    self.requests.append(request)
                    text = self.answer(request) if self.answer else None
                    if text is not None:
                        conn.sendall(codec.frame(text))

    def close(self):
        self._stop = True
        self._sock.close()


def reply_text(request, response_xml, wrap=True):
    body = f"<{N(1750)}>{response_xml}</{N(1750)}>" if wrap else response_xml
    return (f'<packet version="4.5.0" id="{request.msg_id}" type="0" origin="webcp" '
            f'target="webclient1"><data>{body}</data></packet>')


def response(status=None, headers=(), body=None, extra=""):
    parts = []
    if status is not None:
        code, line = status
        parts.append(f"<{N(1192)}><{N(1405)}>{code}</{N(1405)}><{N(1224)}>{line}</{N(1224)}>"
                     f"</{N(1192)}>")
    if headers:
        items = "".join(f"<{N(1017)}><{N(1026)}>{codec.xml_escape(n)}</{N(1026)}>"
                        f"<{N(1018)}>{codec.xml_escape(v)}</{N(1018)}></{N(1017)}>"
                        for n, v in headers)
        parts.append(f"<headers>{items}</headers>")
    if body is not None:
        parts.append(f"<{N(1328)}>{codec.b64encode(body)}</{N(1328)}>")
    return f"<{N(1752)}>{''.join(parts)}{extra}</{N(1752)}>"


@pytest.fixture
def stack(tmp_path):
    """(daemon, server, settings): a fake daemon and a front end before it."""
    daemon = FakeDaemon(str(tmp_path / "qorhb.sock"))
    downloads = tmp_path / "files"
    downloads.mkdir()
    # The wait for the daemon's answer is long: the fake daemon answers at
    # once, but its thread may wait for a processor on a busy machine; the
    # test that wants the time-out shortens it (settings.timeout).
    settings = frontend.Settings(listen=("127.0.0.1", 0), socket_path=daemon.path,
                                 location="/cp", authonly="/cp-auth", timeout=30.0,
                                 download_root=str(downloads), xsl_dir="/srv/xsl",
                                 methods=("clusteruser", "nosessionkeycheck"))
    server = frontend.FrontEnd(settings, quiet=True)
    thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    yield daemon, server, settings
    server.shutdown()
    server.server_close()
    daemon.close()


def fetch(server, path, method="GET", body=None, headers=None):
    host, port = server.server_address[:2]
    conn = http.client.HTTPConnection(host, port, timeout=10)
    conn.request(method, path, body=body, headers=headers or {})
    answer = conn.getresponse()
    data = answer.read()
    conn.close()
    return answer, data


def items(section):
    return [(codec.element_text(i.find(N(1026))), codec.element_text(i.find(N(1018))))
            for i in section.findall(N(1017))]


def http_request(packet):
    return packet.data.find(f"{N(1750)}/{N(1751)}")


def ok_page(request):
    return reply_text(request, response(body=b"<html>ok</html>"))


# -- HTTP request -> packet ----------------------------------------------------------------


def test_get_request_becomes_the_packet(stack):
    daemon, server, _ = stack
    daemon.answer = ok_page
    answer, data = fetch(server, "/cp/users/list?sort=name&sort=id&empty=",
                         headers={"Cookie": "kxcpSession=T1; clickid=c9",
                                  "Accept-Language": "de"})
    assert answer.status == 200 and data == b"<html>ok</html>"

    packet = daemon.requests[0]
    assert routing.target(packet) == "webcp" and packet.type_flags & codec.FLAG_REPLY_WANTED
    request = http_request(packet)
    assert [c.tag for c in request] == ["env", "get", "cookies", N(1185)]
    env = dict(items(request.find("env")))
    port = server.server_address[1]
    assert env["REQUEST_METHOD"] == "GET"
    assert env["REQUEST_URI"] == "/cp/users/list?sort=name&sort=id&empty="
    assert env["SCRIPT_NAME"] == "/cp" and env["PATH_INFO"] == "/users/list"
    assert env["QUERY_STRING"] == "sort=name&sort=id&empty="
    assert env["REMOTE_ADDR"] == "127.0.0.1" and env["SERVER_ADDR"] == "127.0.0.1"
    assert env["SERVER_PORT"] == str(port) and env["HTTP_HOST"] == f"127.0.0.1:{port}"
    assert env["SCRIPT_URI"] == f"http://127.0.0.1:{port}/cp/users/list"
    assert env["HTTP_ACCEPT_LANGUAGE"] == "de"
    assert "HTTP_COOKIE" not in env and "HTTPS" not in env
    assert items(request.find("get")) == [("sort", "name"), ("sort", "id"), ("empty", "")]
    assert items(request.find("cookies")) == [("kxcpSession", "T1"), ("clickid", "c9")]

    config = request.find(N(1185))
    assert items(config.find("paths")) == [("xsl", "/srv/xsl")]
    assert [codec.element_text(t.find(N(1007))) for t in config.find("access")] == [
        "clusteruser", "nosessionkeycheck"]


def test_post_form_and_empty_sections(stack):
    daemon, server, _ = stack
    daemon.answer = ok_page
    form = urllib.parse.urlencode([("LoginUser", "admin"), ("LoginPass", "a&b<c")])
    fetch(server, "/cp", "POST", form,
          {"Content-Type": "application/x-www-form-urlencoded"})
    request = http_request(daemon.requests[0])
    assert items(request.find("post")) == [("LoginUser", "admin"), ("LoginPass", "a&b<c")]
    assert request.find("get") is None and request.find("cookies") is None
    assert request.find("mode") is None

    # an empty form: no "post" section at all
    fetch(server, "/cp/x", "POST", "", {"Content-Type": "application/x-www-form-urlencoded"})
    request = http_request(daemon.requests[1])
    assert [c.tag for c in request] == ["env", N(1185)]


def test_multipart_form_text_fields(stack):
    daemon, server, _ = stack
    daemon.answer = ok_page
    body = ("--B\r\nContent-Disposition: form-data; name=\"LoginUser\"\r\n\r\nadmin\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
            "Content-Type: text/plain\r\n\r\nfile text\r\n--B--\r\n")
    fetch(server, "/cp/upload", "POST", body, {"Content-Type": "multipart/form-data; boundary=B"})
    assert items(http_request(daemon.requests[0]).find("post")) == [("LoginUser", "admin")]


def test_values_xml_cannot_carry_are_replaced(stack):
    daemon, server, _ = stack
    daemon.answer = ok_page
    answer, _ = fetch(server, "/cp?a=%01x%00")
    assert answer.status == 200
    assert items(http_request(daemon.requests[0]).find("get")) == [("a", "\ufffdx\ufffd")]


def test_authonly_location_sets_the_mode(stack):
    daemon, server, _ = stack
    daemon.answer = lambda r: reply_text(
        r, response(status=(299, "299 TicketAuthOK")))
    answer, data = fetch(server, "/cp-auth/check", headers={"Cookie": "kxcpSession=T"})
    assert answer.status == 299 and answer.reason == "TicketAuthOK" and data == b""
    assert codec.element_text(http_request(daemon.requests[0]).find("mode")) == "authonly"


def test_outside_the_location_is_not_sent(stack):
    daemon, server, _ = stack
    answer, _ = fetch(server, "/other")
    assert answer.status == 404 and daemon.requests == []


def test_connections_are_kept_for_the_next_request(stack):
    daemon, server, _ = stack
    daemon.answer = ok_page
    for _ in range(3):
        assert fetch(server, "/cp")[0].status == 200
    assert daemon.connections == 1


# -- http_response -> HTTP answer ------------------------------------------------------


def test_status_headers_and_body(stack):
    daemon, server, _ = stack
    daemon.answer = lambda r: reply_text(r, response(
        status=(404, "404 Not Found"),
        headers=[("Content-Type", "text/html; charset=utf-8"), ("Set-Cookie", "a=1"),
                 ("Set-Cookie", "b=2"), ("X-Panel", "yes"), ("status", "500 ignored")],
        body="<p>gone</p>".encode()))
    answer, data = fetch(server, "/cp/nothing")
    assert (answer.status, answer.reason) == (404, "Not Found")
    assert data == b"<p>gone</p>"
    assert answer.headers.get_all("Set-Cookie") == ["a=1", "b=2"]
    assert answer.getheader("X-Panel") == "yes"
    assert answer.getheader("Content-Type") == "text/html; charset=utf-8"
    assert answer.getheader("Content-Length") == str(len(data))


def test_image_bytes_and_default_type(stack):
    daemon, server, _ = stack
    png = bytes(range(256))
    daemon.answer = lambda r: reply_text(r, response(headers=[("Content-Type", "image/png")],
                                                     body=png))
    answer, data = fetch(server, "/cp/img")
    assert answer.status == 200 and data == png
    assert answer.getheader("Content-Type") == "image/png"

    daemon.answer = lambda r: reply_text(r, response(body=b"<html/>"))
    answer, _ = fetch(server, "/cp/page")
    assert answer.getheader("Content-Type") == "text/html; charset=utf-8"


def test_empty_page_body(stack):
    daemon, server, _ = stack
    daemon.answer = lambda r: reply_text(r, response(status=(404, "404 Not Found"), body=b"\0"))
    answer, data = fetch(server, "/cp/x")
    assert answer.status == 404 and data == b""


def test_unsafe_headers_are_refused(stack):
    daemon, server, _ = stack
    daemon.answer = lambda r: reply_text(r, response(
        headers=[("X-Bad", "a\r\nSet-Cookie: evil=1"), ("Bad Name", "x"), ("X-Good", "ok")],
        body=b"page"))
    answer, data = fetch(server, "/cp")
    assert answer.status == 200 and data == b"page"
    assert answer.getheader("Set-Cookie") is None and answer.getheader("X-Bad") is None
    assert answer.getheader("X-Good") == "ok"


def download(path, cwd="", size="4"):
    return (f"<{N(1162)}><{N(1866)}></{N(1866)}><{N(1156)}>{path}</{N(1156)}>"
            f"<{N(1024)}>{size}</{N(1024)}><{N(1157)}>{codec.b64encode(cwd)}</{N(1157)}>"
            f"</{N(1162)}>")


def test_download_from_the_root(stack):
    daemon, server, settings = stack
    os.makedirs(os.path.join(settings.download_root, "sub"))
    with open(os.path.join(settings.download_root, "sub", "report.csv"), "wb") as f:
        f.write(b"a,b\n")
    daemon.answer = lambda r: reply_text(r, response(extra=download("report.csv", "/sub")))
    answer, data = fetch(server, "/cp/download")
    assert answer.status == 200 and data == b"a,b\n"
    assert answer.getheader("Content-Disposition") == 'attachment; filename="report.csv"'
    assert answer.getheader("Content-Type") == "application/octet-stream"


@pytest.mark.parametrize("path, cwd", [("../../etc/passwd", ""), ("passwd", "/../../etc"),
                                       ("/etc/passwd", "/.."), ("missing.txt", "")])
def test_download_never_leaves_the_root(stack, path, cwd):
    daemon, server, _ = stack
    daemon.answer = lambda r: reply_text(r, response(extra=download(path, cwd)))
    answer, data = fetch(server, "/cp/download")
    assert answer.status == 404 and b"root:" not in data


@pytest.mark.parametrize("text, status", [
    (lambda r: reply_text(r, f"<{N(1396)}><{N(1405)}>500</{N(1405)}></{N(1396)}>", wrap=False),
     502),
    (lambda r: reply_text(r, "<nothing/>"), 502),
    (lambda r: reply_text(r, response(status=(42, "42 Odd"))), 502),
    (lambda r: reply_text(r, response(status=(600, "600 Odd"))), 502),
    (lambda r: reply_text(r, f"<{N(1752)}><{N(1328)}>***</{N(1328)}></{N(1752)}>"), 502),
    (lambda r: None, 504),
])
def test_answers_that_are_not_http(stack, text, status):
    daemon, server, settings = stack
    daemon.answer = text
    if status == 504:
        settings.timeout = 1.0  # no answer comes: the front end's wait ends it
    answer, _ = fetch(server, "/cp")
    assert answer.status == status


@pytest.mark.parametrize("code, status", [(3, 503), (2, 502), (5, 504), (1, 502)])
def test_a_busy_refusal_is_503_with_retry_after(stack, code, status):
    """The daemon refuses a request because it is busy (error 3): the browser
    gets 503 and may ask again after Retry-After; the daemon's time-out
    (error 5) is 504; other daemon errors stay 502 without it."""
    daemon, server, _ = stack
    daemon.answer = lambda r: (
        f'<packet version="4.5.0" id="{r.msg_id}" type="0" origin="webcp" target="webclient1">'
        f'<data><{N(1396)}><{N(1405)}>{code}</{N(1405)}><{N(1224)}>webcp is busy, the request '
        f'was refused</{N(1224)}></{N(1396)}></data></packet>')
    answer, body = fetch(server, "/cp")
    assert answer.status == status
    retry = answer.getheader("Retry-After")
    if status == 503:
        assert retry is not None and int(retry) >= 1
        assert b"busy" in body
    else:
        assert retry is None


def test_daemon_away_is_503(tmp_path):
    settings = frontend.Settings(listen=("127.0.0.1", 0),
                                 socket_path=str(tmp_path / "none.sock"), timeout=1.0)
    server = frontend.FrontEnd(settings, quiet=True)
    threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
    try:
        assert fetch(server, "/cp")[0].status == 503
    finally:
        server.shutdown()
        server.server_close()


def test_settings_file(tmp_path):
    conf = tmp_path / "fe.conf"
    conf.write_text("[frontend]\nlisten = 127.0.0.1:9\nsocket = run/q.sock\nlocation = /panel/\n"
                    "[paths]\nxsl = ../xsl\n[access]\nmethods = clusteruser  none\n")
    s = frontend.Settings.load(str(conf))
    assert s.listen == ("127.0.0.1", 9) and s.location == "/panel"
    assert s.socket_path == str(tmp_path / "run" / "q.sock")
    assert s.xsl_dir == str(tmp_path.parent / "xsl")
    assert s.methods == ("clusteruser", "none") and s.download_root is None


def test_frontend_process_before_a_daemon_socket(tmp_path, start_frontend):
    """The front end as scripts/start and the road's tests run it: its own
    process, configured by file, answering through the daemon's socket."""
    daemon = FakeDaemon(str(tmp_path / "d.sock"))
    daemon.answer = ok_page
    try:
        fe = start_frontend(daemon.path, methods=("clusteruser",))
        parts = urllib.parse.urlsplit(fe.url)
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
        conn.request("GET", parts.path + "/")
        answer = conn.getresponse()
        assert answer.status == 200 and answer.read() == b"<html>ok</html>"
        conn.close()
        config = http_request(daemon.requests[0]).find(N(1185))
        assert items(config.find("paths")) == [("xsl", str(SOURCE_DIR / "standins" /
                                                          "stylesheets"))]
    finally:
        daemon.close()


def test_oversized_form_is_refused_unread(stack, monkeypatch):
    daemon, server, _ = stack
    monkeypatch.setattr(frontend, "MAX_BODY", 8)
    answer, _ = fetch(server, "/cp", "POST", "a=123456789",
                      {"Content-Type": "application/x-www-form-urlencoded"})
    assert answer.status == 400 and daemon.requests == []


@pytest.mark.parametrize("header, pairs", [
    ("kxcpSession=T1; clickid=c9", [("kxcpSession", "T1"), ("clickid", "c9")]),
    ('odd:name=1; kxcpSession="T2"; flag; =x', [("odd:name", "1"), ("kxcpSession", "T2")]),
    ("", []),
])
def test_cookie_header(header, pairs):
    assert frontend.parse_cookies(header) == pairs


# -- the access log and slow links ---------------------------------------------------------


def raw_exchange(server, head):
    """Sends a request head as it is and reads the answer to the link's end."""
    with socket.create_connection(server.server_address[:2], timeout=10) as sock:
        sock.sendall(head.encode())
        data = b""
        while chunk := sock.recv(65536):
            data += chunk
    return data


@pytest.mark.parametrize("line, secret", [
    ("GET /cp/?LoginTicket=TKT-1111&x=1 HTTP/1.1", "TKT-1111"),
    ("GET /cp/?kxcpSession=TKT-2222 HTTP/1.1", "TKT-2222"),
    ("GET /cp/?Login%50ass=PW-3333&LoginUser=admin HTTP/1.1", "PW-3333"),
    ("GET /cp/?next=%2Fcp%2F%3FLoginTicket%3DTKT-4444 HTTP/1.1", "TKT-4444"),
    ("GET /cp/?next=%252Fcp%252F%253FLoginTicket%253DTKT-5555 HTTP/1.1", "TKT-5555"),
    ("GET /cp/wnd,{5555AAAA-0000-1111-2222-333344445555}/list HTTP/1.1", "5555AAAA"),
    ("GET /cp/?next=%2Fcp%2Fwnd%252C6666BBBB HTTP/1.1", "6666BBBB"),
    # a line the server cannot parse is logged as an error, masked as well
    ("GET /cp/?LoginPass=PW-7777 junk HTTP/1.1", "PW-7777"),
])
def test_access_log_masks_secrets(stack, capsys, line, secret):
    daemon, server, _ = stack
    daemon.answer = ok_page
    server.quiet = False
    answer = raw_exchange(server, f"{line}\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert answer.startswith(b"HTTP/1."), answer
    log = capsys.readouterr().err
    assert "GET /cp/" in log, log
    assert secret not in log, log


# Request URIs and their records' form: the daemon's tests read the same table.
MASKED_URIS = [tuple(line.split("\t")) for line in
               (SOURCE_DIR / "tests" / "data" / "masked-urls.tsv").read_text().splitlines()
               if line and not line.startswith("#")]
# What the table's URIs carry that no record may show.
SECRET_RE = re.compile(r"(?:TKT|PW)-\d{4}|5555AAAA|6666BBBB|7777CCCC")


@pytest.mark.parametrize("uri, masked", MASKED_URIS)
def test_records_show_a_request_as_the_daemon_does(stack, capsys, uri, masked):
    """The access log and the front end's own line about a daemon error show
    the request masked by the daemon's rule, whatever secret it carries and
    however escaped."""
    assert frontend.mask_url(uri) == masked
    daemon, server, _ = stack
    server.quiet = False
    daemon.answer = lambda r: reply_text(
        r, f"<{N(1396)}><{N(1405)}>1</{N(1405)}><{N(1224)}>failed</{N(1224)}></{N(1396)}>",
        wrap=False)
    answer = raw_exchange(server, f"GET {uri} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 502"), answer
    log = capsys.readouterr().err
    assert f"frontend: {masked}: daemon error 1 failed" in log, log
    assert f'"GET {masked} HTTP/1.1" 502' in log, log
    assert not SECRET_RE.search(log), log


# The slow links' time-out, and how long they may be held on a busy
# machine: far less than the default link time-out (20 s).
SLOW_LINK_TIMEOUT = 0.6
SLOW_LINK_BOUND = 10.0


def test_slow_links_are_bounded_and_timed_out(tmp_path):
    """Links that trickle their request hold a thread only for the link
    time-out; beyond max_links a link is answered 503 at once."""
    daemon = FakeDaemon(str(tmp_path / "qorhb.sock"))
    daemon.answer = ok_page
    settings = frontend.Settings(listen=("127.0.0.1", 0), socket_path=daemon.path, timeout=60.0,
                                 link_timeout=SLOW_LINK_TIMEOUT, max_links=3)
    assert SLOW_LINK_BOUND < frontend.Settings().link_timeout
    server = frontend.FrontEnd(settings, quiet=True)
    threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
    # Taken before the links are made: each link's time-out starts after it.
    started = time.monotonic()
    slow = [socket.create_connection(server.server_address[:2], timeout=5) for _ in range(3)]
    try:
        for sock in slow:
            sock.sendall(b"GET /cp/ HTTP/1.1\r\n")
        # the three hold every slot: one link more is refused at once
        refused = raw_exchange(server, "GET /cp/ HTTP/1.1\r\nHost: x\r\n\r\n")
        assert refused.startswith(b"HTTP/1.1 503") and b"Retry-After: 1" in refused, refused
        # one byte of a header every 0.1 s: each read is quick, the request is
        # not; a link the time-out did not bound would be held as long as it
        # trickles. The bound below is far beyond the time-out, for a busy
        # machine, and far below any other limit that could end the link
        # (the default link time-out, the daemon's time-out).
        open_links = set(slow)
        while open_links:
            held = time.monotonic() - started
            assert held < SLOW_LINK_BOUND, \
                f"{len(open_links)} slow link(s) still held after {held:.1f} s; " \
                f"link_timeout {SLOW_LINK_TIMEOUT} s"
            for sock in list(open_links):
                try:
                    sock.sendall(b"X")
                    readable, _, _ = select.select([sock], [], [], 0)
                    if readable and not sock.recv(65536):
                        open_links.discard(sock)
                except OSError:
                    open_links.discard(sock)
            time.sleep(0.1)
        assert time.monotonic() - started >= SLOW_LINK_TIMEOUT
        assert wait_for(lambda: fetch(server, "/cp/")[0].status == 200)
    finally:
        for sock in slow:
            sock.close()
        server.shutdown()
        server.server_close()
        daemon.close()
