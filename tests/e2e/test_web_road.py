"""The web road end to end: HTTP front end -> qorhbd's webcp operator ->
stand-in agent, with the demonstration stylesheets (plus a few test-only
ones written beside them).

The front end allows only "clusteruser": neither "none" (which would log
everyone in before the password is tried) nor "nosessionkeycheck", so a
ticket restores its session only with the window key in the URL."""

import http.client
import json
import re
import shutil
import time
import urllib.parse

import pytest

from conftest import SOURCE_DIR, DaemonProcess, write_daemon_config
from kxstandin import codec
from webclient import WebClient, _table, build_http_request, http_response

DEMO = SOURCE_DIR / "standins" / "stylesheets"
BUNDLED = json.loads((SOURCE_DIR / "standins" / "agent" / "scenario.json").read_text())
USER, PASSWORD = "admin", "admin"

XSL_HEAD = ('<?xml version="1.0"?>\n<xsl:stylesheet version="1.0" '
            'xmlns:xsl="http://www.w3.org/1999/XSL/Transform" '
            'xmlns:qy="http://qorhb.net/xsl/cp" '
            'xmlns:http="http://qorhb.net/xsl/cp/http" '
            'exclude-result-prefixes="qy http">\n')

# Test-only stylesheets: name -> body of the stylesheet.
TEST_SHEETS = {
    # a chain of two request stylesheets: the first names the second, which
    # gets the first's result and picks the screen
    "req/chain.xsl": '<xsl:template match="/"><xsl:value-of select="qy:nextreq(\'req/chain2.xsl\')"/>'
                     '<xsl:value-of select="qy:response(\'screens/index.xsl\')"/>'
                     '<packet><step>one</step></packet></xsl:template>',
    "req/chain2.xsl": '<xsl:template match="/"><xsl:value-of select="qy:response(\'screens/chainshow.xsl\')"/>'
                      '<packet><step><xsl:value-of select="/packet/step"/>-two</step></packet>'
                      '</xsl:template>',
    "screens/chainshow.xsl": '<xsl:output method="html"/><xsl:template match="/">'
                             '<p id="chain"><xsl:value-of select="/packet/step"/></p></xsl:template>',
    # a chain naming itself
    "req/selfloop.xsl": '<xsl:template match="/"><xsl:value-of select="qy:nextreq(\'req/selfloop.xsl\')"/>'
                        '<packet/></xsl:template>',
    "screens/selfloop.xsl": '<xsl:output method="html"/><xsl:template match="/"><p>never</p></xsl:template>',
    # a name outside the trees
    "req/escape.xsl": '<xsl:template match="/"><xsl:value-of select="qy:nextreq(\'req/../../x.xsl\')"/>'
                      '<packet/></xsl:template>',
    "screens/escape.xsl": '<xsl:output method="html"/><xsl:template match="/"><p id="escape">stayed</p></xsl:template>',
    # a header smuggling a second header
    "screens/crlf.xsl": '<xsl:output method="html"/><xsl:template match="/">'
                        '<http:header><name>X-Test</name><value>a&#13;&#10;Set-Cookie: evil=1</value></http:header>'
                        '<p>page</p></xsl:template>',
    # a cookie set without its attributes
    "screens/cookie.xsl": '<xsl:output method="html"/><xsl:template match="/">'
                          '<http:header><name>Set-Cookie</name><value>kxcpSession=abc</value></http:header>'
                          '<p>cookie</p></xsl:template>',
    # a status page that writes no status of its own (configured for 403)
    "status/bare.xsl": '<xsl:output method="html"/><xsl:template match="/"><p id="bare">no</p>'
                       '</xsl:template>',
    # a download that climbs
    "screens/climb.xsl": '<xsl:output method="html"/><xsl:template match="/"><http:download>'
                         '<cwd>Lw==</cwd><path>../secret.txt</path><size>1</size></http:download>'
                         '</xsl:template>',
}

# Screens whose results hold http elements, read straight from the reply:
# name -> the template's body (method html, so no layouter runs).
_DL = '<http:download><cwd>Lw==</cwd><path>readme.txt</path><size>29</size><eid>x</eid></http:download>'
RESPONSE_SHEETS = {
    "status-only": '<http:header><name>Status</name><value>404 Not Found</value></http:header>',
    "two-status": '<http:header><name>status</name><value>201 Made</value></http:header>'
                  '<http:header><name>STATUS</name><value>202 Later</value></http:header><p>x</p>',
    "status-ok": '<http:header><name>Status</name><value>OK</value></http:header><p>x</p>',
    "redirect": '<http:redirect><to>/elsewhere</to></http:redirect><p>x</p>',
    "image-first": '<http:image>aW1hZ2U=</http:image>' + _DL + '<p>x</p>',
    "download-first": _DL + '<http:image>aW1hZ2U=</http:image><p>x</p>',
    "empty-image": '<http:image/><p>x</p>',
    "nested": '<div id="n"><http:header><name>X-Inner</name><value>1</value></http:header></div>',
}
for _name, _body in RESPONSE_SHEETS.items():
    TEST_SHEETS[f"screens/{_name}.xsl"] = ('<xsl:output method="html"/><xsl:template match="/">'
                                           + _body + '</xsl:template>')


def write_sheets(directory):
    for name, body in TEST_SHEETS.items():
        path = directory / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(XSL_HEAD + body + "\n</xsl:stylesheet>\n")


class Road:
    """Agent, daemon and front end for one test, and an HTTP client."""

    def __init__(self, tmp_path, start_agent, start_frontend, request_timeout=None, log_level=5,
                 scenario=None, operators=None, link=None, link_timeout=None,
                 frontend_timeout=None):
        self.xsl = tmp_path / "stylesheets"
        shutil.copytree(DEMO, self.xsl)
        write_sheets(self.xsl)
        self.files = tmp_path / "files"
        self.files.mkdir()
        (self.files / "readme.txt").write_text("hello from the download root\n")
        (tmp_path / "secret.txt").write_text("secret\n")
        # link: the agent's TCP address -> the address the daemon is to
        # reach it at (a proxy before it), over TCP with the log-on;
        # link_timeout: the link's time limit in seconds; frontend_timeout:
        # the front end's wait for the daemon's answer in seconds.
        self.agent = start_agent(scenario=scenario or BUNDLED,
                                 listen=("unix", "tcp") if link else ("unix",))
        address, user, password = self.agent.address("unix"), None, None
        if link is not None:
            address, user, password = link(self.agent.address("tcp")), USER, PASSWORD
        config, listener = write_daemon_config(tmp_path / "daemon", address, user, password,
                                               log_level=log_level, timeout=link_timeout)
        if operators is None:
            # The road runs in webcp workers only, forked as requests come;
            # no xslt worker is started.
            limit = (f"<request_timeout>{request_timeout}</request_timeout>"
                     if request_timeout else "")
            operators = (f"<operators><webcp><start_instances>0</start_instances>{limit}"
                         "</webcp><xslt><start_instances>0</start_instances></xslt></operators>")
        text = config.read_text().replace(f"<xsl>{tmp_path / 'daemon' / 'xsl'}</xsl>",
                                          f"<xsl>{self.xsl}</xsl>")
        text = text.replace("</qorhb>", f"""
  <xsl>
    <login>login.xsl</login><postlogin>req/postlogin.xsl</postlogin>
    <layouter>layouter.xsl</layouter><http400>status/400.xsl</http400>
    <http403>status/bare.xsl</http403><http404>status/404.xsl</http404>
    <http500>status/500.xsl</http500><http504>status/504.xsl</http504>
  </xsl>
  <access><auth><type>clusteruser</type></auth></access>
  {operators}
</qorhb>""")
        config.write_text(text)
        self.daemon = DaemonProcess(config, listener)
        patience = {"timeout": frontend_timeout} if frontend_timeout else {}
        self.frontend = start_frontend(listener, xsl_dir=self.xsl, methods=("clusteruser",),
                                       download_root=self.files, **patience)
        parts = urllib.parse.urlsplit(self.frontend.url)
        self.host, self.port, self.location = parts.hostname, parts.port, parts.path
        self.cookies = {}

    def stop(self):
        self.daemon.stop()

    def request(self, path, form=None, method=None, headers=None):
        """(status, headers as a list, body text) of one HTTP request,
        sending and keeping cookies; redirects are not followed."""
        conn = http.client.HTTPConnection(self.host, self.port, timeout=60)
        hdrs = dict(headers or {})
        if self.cookies:
            hdrs["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        body = None
        if form is not None:
            body = urllib.parse.urlencode(form)
            hdrs["Content-Type"] = "application/x-www-form-urlencoded"
        conn.request(method or ("POST" if form is not None else "GET"), path, body, hdrs)
        answer = conn.getresponse()
        data = answer.read()
        conn.close()
        for name, value in answer.getheaders():
            if name.lower() == "set-cookie":
                key, _, rest = value.partition("=")
                self.cookies[key] = rest.split(";")[0]
        return answer.status, answer.getheaders(), data.decode("utf-8", "replace")

    def log_in(self, user=USER, password=PASSWORD):
        """Logs in through the form; the Location of the answer (the start
        page with the window key)."""
        status, headers, body = self.request(self.location + "/",
                                             {"LoginUser": user, "LoginPass": password})
        assert status == 303, (status, body, self.daemon.log()[-3000:])
        location = header(headers, "Location")
        assert "/wnd," in location, location
        return urllib.parse.urlsplit(location).path

    def key_base(self, start):
        """The panel's base path with the window key ("/cp/wnd,<key>")."""
        return start.rstrip("/")

    def packet(self, uri, **sections):
        """Sends an http_request straight to the daemon; (status, text)."""
        sections.setdefault("env", {"SCRIPT_NAME": self.location})
        sections.setdefault("access", ["clusteruser"])
        sections.setdefault("paths", {"xsl": str(self.xsl)})
        with WebClient(str(self.daemon.listener), timeout=30) as client:
            reply = client.request(build_http_request(uri, **sections), timeout=30)
        return status_of(reply)


def status_of(reply):
    response = http_response(reply)
    assert response is not None, reply
    return status_of_response(response)


def status_of_response(response):
    status = response.find(codec_name(1192))
    if status is None:  # a page without a status of its own: 200
        return 200, ""
    return (int(codec.element_text(status.find(codec_name(1405)))),
            codec.element_text(status.find(codec_name(1224))))


def codec_name(ident):
    return _table().name(ident)


def header(headers, name):
    for key, value in headers:
        if key.lower() == name.lower():
            return value
    return None


@pytest.fixture
def road(tmp_path, start_agent, start_frontend):
    made = []

    def make(**kwargs):
        made.append(Road(tmp_path / f"road{len(made) + 1}", start_agent, start_frontend,
                         **kwargs))
        return made[-1]

    yield make
    for r in made:
        r.stop()


# -- log-in and sessions ----------------------------------------------------------------


def test_login_with_the_right_password_shows_the_list(road):
    r = road()
    status, headers, body = r.request(r.location + "/")
    assert status == 200 and 'id="login"' in body
    assert header(headers, "Referrer-Policy") == "same-origin"

    start = r.log_in()
    cookie = r.cookies
    assert "kxcpSession" in cookie
    status, headers, body = r.request(start)
    assert status == 200, body
    assert 'id="environments"' in body
    for env in BUNDLED["environments"]:
        assert env["name"] in body
    # the links keep the window key
    key = start.split("/wnd,")[1].split("/")[0]
    assert f"/wnd,{key}/env?eid=" in body
    log = r.daemon.log()
    assert "logged as admin with ticket" in log
    assert " is ok." in log and "was verified" in log
    # the road's own records (document dumps at level 4 show pages as they are)
    records = [line for line in log.splitlines()
               if "http GET" in line or "http POST" in line or "ticket" in line]
    assert records
    for line in records:
        assert cookie["kxcpSession"] not in line, line
        assert key not in line, line


def test_the_list_comes_a_page_at_a_time(road):
    """10,000 environments: the start page shows 50 of them, which the
    screen asked pager2 for (browse:pager2-get-rows), with links to the
    pages before and after; a "from" that is no row number is the start."""
    environments = [{"eid": f"e-{i:05}", "name": f"ct{i:05}", "type": "container"}
                    for i in range(10000)]
    r = road(scenario=dict(BUNDLED, environments=environments))
    base = r.key_base(r.log_in())
    for query, first, shown, previous, following in (
            ("", 0, 50, None, 50), ("?from=x", 0, 50, None, 50),
            ("?from=120", 120, 50, 70, 170), ("?from=9980", 9980, 20, 9930, None)):
        status, _, body = r.request(f"{base}/{query}")
        assert status == 200, body
        names = re.findall(r'/env\?eid=e-\d+">(ct\d+)</a>', body)
        assert names == [f"ct{i:05}" for i in range(first, first + shown)], query
        assert f"Rows {first + 1} to {first + shown} of 10000" in body
        for ident, target in (("previous", previous), ("next", following)):
            link = re.search(f'<a id="{ident}" href="[^"]*{base}/\\?from=(\\d+)"', body)
            assert (link and int(link.group(1))) == target, (query, ident, body[-600:])


def test_login_with_a_wrong_password_shows_the_login_screen_again(road):
    r = road()
    status, headers, body = r.request(r.location + "/", {"LoginUser": USER, "LoginPass": "nope"})
    assert status == 200
    assert 'id="login-error"' in body
    assert "kxcpSession" not in r.cookies
    assert "nope" not in r.daemon.log()


def test_ticket_restores_the_session_only_with_the_window_key(road):
    r = road()
    start = r.log_in()
    status, _, body = r.request(start)
    assert status == 200 and 'id="environments"' in body
    # the ticket without the key: the login screen, and the agent session ends
    status, _, body = r.request(r.location + "/")
    assert status == 200 and 'id="login"' in body
    status, _, body = r.request(start)
    assert 'id="login"' in body, "the session outlived a request without its window key"


def test_mended_log_out_ends_the_session_in_its_own_request(road):
    # the agent session used to end only when the browser followed the
    # redirect to the root without the key; the old ticket and key served
    # pages until then
    r = road()
    start = r.log_in()
    ticket = r.cookies["kxcpSession"]
    status, headers, _ = r.request(r.key_base(start) + "/logout")
    assert status == 303, r.daemon.log()[-3000:]
    assert urllib.parse.urlsplit(header(headers, "Location")).path == r.location + "/"
    assert r.cookies["kxcpSession"] == ticket  # the browser still presents it
    for page in (start, r.key_base(start) + "/env?eid=x"):
        status, _, body = r.request(page)
        assert status == 200 and 'id="login"' in body, (page, body)
        assert 'id="environments"' not in body and 'id="eid"' not in body


def test_authonly_answers_299_or_403(road):
    r = road()
    start = r.log_in()
    key = "/wnd," + start.split("/wnd,")[1].split("/")[0]
    status, _, _ = r.request("/cp-auth" + key + "/check")
    assert status == 299
    # the 403 page writes no status: the answer still carries its code
    status, _, body = r.request("/cp-auth/check")
    assert status == 403 and 'id="bare"' in body


# -- the request chain and the pages ----------------------------------------------------


def test_a_chain_of_two_request_stylesheets(road):
    r = road()
    base = r.key_base(r.log_in())
    status, _, body = r.request(base + "/chain")
    assert status == 200, body
    assert '<p id="chain">one-two</p>' in body


def test_unknown_screen_answers_the_404_page(road):
    r = road()
    base = r.key_base(r.log_in())
    status, _, body = r.request(base + "/nosuch")
    assert status == 404
    assert "404 Not Found" in body
    # mended: its start page link keeps the window key, so following it
    # keeps the session (the link used to lead to the log-in page)
    link = body.split('id="start-page" href="', 1)[1].split('"', 1)[0]
    assert urllib.parse.urlsplit(link).path == base + "/", link
    status, _, body = r.request(urllib.parse.urlsplit(link).path)
    assert status == 200 and 'id="environments"' in body, body


def test_download_comes_from_the_download_root(road):
    r = road()
    base = r.key_base(r.log_in())
    status, headers, body = r.request(base + "/download")
    assert status == 200
    assert body == "hello from the download root\n"
    assert "attachment" in header(headers, "Content-Disposition")


# -- mended faults ----------------------------------------------------------------------


@pytest.mark.parametrize("uri,expected", [
    ("/cp/", 200),  # the same road with a good URL: the session is not what refuses
    ("/cp../../../tmp/x", 404), ("/cp/../etc/passwd", 404), ("/cp/a.b", 404),
    ("/cp//etc/passwd", 404), ("/cp/%2e%2e/x", 404), ("/cpx", 404)])
def test_dotted_and_foreign_urls_answer_404(road, uri, expected):
    r = road()
    # the log-in must not be what stops them: an authenticated request
    start = r.log_in()
    ticket = r.cookies["kxcpSession"]
    key = "/wnd," + start.split("/wnd,")[1].split("/")[0]
    full = uri.replace("/cp", "/cp" + key, 1) if uri.startswith("/cp/") else uri + key
    code, _ = r.packet(full, cookies={"kxcpSession": ticket},
                       env={"SCRIPT_NAME": "/cp", "REQUEST_URI": full})
    assert code == expected, full


def test_a_malformed_packet_is_answered_400_without_log_on(road):
    r = road()
    with WebClient(str(r.daemon.listener), timeout=30) as client:
        packet = build_http_request("/cp/", env={"SCRIPT_NAME": "/cp"},
                                    post={"LoginUser": USER, "LoginPass": PASSWORD},
                                    access=["none", "clusteruser"])
        # without its front-end configuration the packet does not parse
        data = packet.root.find(".//" + codec_name(1751))
        data.remove(data.find(codec_name(1185)))
        reply = client.request(packet, timeout=30)
    assert status_of(reply) == (400, "400 Bad Request")
    log = r.daemon.log()
    assert "logged as" not in log and "login user" not in log and "failed to login" not in log


def test_a_chain_naming_itself_ends(road):
    r = road()
    base = r.key_base(r.log_in())
    # a chain without an end would not be answered by the daemon: the front
    # end would give up on it with its own 504
    status, _, body = r.request(base + "/selfloop")
    assert status == 500, body
    assert "request chain longer than 32 steps" in r.daemon.log()


def test_a_next_request_outside_the_trees_is_refused(road):
    r = road()
    base = r.key_base(r.log_in())
    status, _, body = r.request(base + "/escape")
    assert status == 200 and 'id="escape"' in body
    assert "is not a stylesheet name" in r.daemon.log()


def test_an_agent_that_never_answers_gives_504(road):
    """The request chain's wait for the agent is bounded by the request
    time-out (the toolbar page's chain asks infrastructurem): the configured
    2 s end it, long before the daemon's default of 30 s would. The link's
    limit and the front end's wait are set far beyond both, so neither can
    end the wait or answer in the daemon's place."""
    r = road(request_timeout=2, link_timeout=120, frontend_timeout=120)
    base = r.key_base(r.log_in())
    r.agent.fault("no_reply", match={"service": "infrastructurem"})
    started = time.monotonic()
    status, _, body = r.request(base + "/toolbar")
    took = time.monotonic() - started
    assert status == 504, body
    # the daemon's 504 page (not the front end's own), after the daemon's
    # wait ended at the request time-out
    assert "The management agent did not answer in time." in body, body
    log = r.daemon.log()
    assert "Can't get response from KXLgent within 2 seconds." in log, log[-3000:]
    # the record names the configured limit; the clock shows that it, and
    # not the default, ended the wait (a busy machine's margin included)
    assert took < 15, took
    # a single answer: the 500 of the failed chain was dropped
    assert body.count("<html") == 1
    assert "dropped" in log


def test_a_header_with_crlf_is_refused(road):
    r = road()
    base = r.key_base(r.log_in())
    status, headers, body = r.request(base + "/crlf")
    assert status == 500, "a page that failed half-way is no success"
    assert header(headers, "X-Test") is None
    assert "evil" not in r.cookies
    assert "invalid http:header node" in r.daemon.log()


def test_the_session_cookie_gets_its_attributes(road):
    r = road()
    base = r.key_base(r.log_in())
    status, headers, body = r.request(base + "/cookie")
    cookie = header(headers, "Set-Cookie")
    assert cookie.startswith("kxcpSession=abc")
    for attribute in ("HttpOnly", "SameSite=Lax", "Path=/cp"):
        assert attribute in cookie, cookie
    assert "Secure" not in cookie


def test_a_download_that_climbs_is_refused(road):
    r = road()
    base = r.key_base(r.log_in())
    status, _, body = r.request(base + "/climb")
    assert status == 500
    assert "secret" not in body
    assert "invalid http:download node" in r.daemon.log()


# -- the http_response written from a result's http elements ----------------------------


def response_of(r, start, name):
    """The http_response element of the reply to the screen `name`, sent
    straight to the daemon with the session's ticket and window key."""
    key = "/wnd," + start.split("/wnd,")[1].split("/")[0]
    uri = f"/cp{key}/{name}"
    with WebClient(str(r.daemon.listener), timeout=30) as client:
        reply = client.request(build_http_request(
            uri, env={"SCRIPT_NAME": "/cp", "REQUEST_URI": uri}, access=["clusteruser"],
            paths={"xsl": str(r.xsl)}, cookies={"kxcpSession": r.cookies["kxcpSession"]}),
            timeout=30)
    response = http_response(reply)
    assert response is not None, reply
    return response


def body_of(response):
    body = response.find(codec_name(1328))
    return None if body is None else codec.b64decode(codec.element_text(body))


def headers_of(response):
    """The headers the result asked for (every answer carries the
    Referrer-Policy of its own)."""
    found = response.find("headers")
    if found is None:
        return []
    return [(codec.element_text(item.find(codec_name(1026))),
             codec.element_text(item.find(codec_name(1018))))
            for item in found.findall(codec_name(1017))
            if codec.element_text(item.find(codec_name(1026))) != "Referrer-Policy"]


# (screen, (code, line) of the reply's status, body bytes or None for no
# body, whether a download element is written, headers, a record in the log)
RESPONSE_TABLE = [
    # nothing but a status header: a page of one zero byte
    ("status-only", (404, "404 Not Found"), b"\0", False, [], None),
    # the first status header sets the status, the second is an ordinary header
    ("two-status", (201, "201 Made"), "<p>x</p>", False, [("STATUS", "202 Later")], None),
    # the image goes out as the body; the download after it is dropped
    ("image-first", (200, ""), b"image", False, [], None),
    # the download stays; the image after it is dropped, and so is the page
    ("download-first", (200, ""), None, True, [], None),
    # a nested http element is no instruction: it is part of the page
    ("nested", (200, ""), "X-Inner", False, [], None),
    # failures: the response stops and the request answers 500
    ("status-ok", (500, None), None, False, [],
     "invalid HTTP response status in XSLT transformation result"),
    ("redirect", (500, None), None, False, [], "unsupported http:redirect tag"),
    ("empty-image", (500, None), None, False, [],
     "failed to send image: empty image data specified"),
]


@pytest.mark.parametrize("name,status,body,download,headers,record", RESPONSE_TABLE,
                         ids=[row[0] for row in RESPONSE_TABLE])
def test_the_response_written_from_http_elements(road, name, status, body, download, headers,
                                                 record):
    r = road()
    response = response_of(r, r.log_in(), name)
    code, line = status_of_response(response)
    assert code == status[0], (code, line, r.daemon.log()[-2000:])
    if status[1] is not None:
        assert line == status[1]
    if record is not None:
        assert record in r.daemon.log()
        return
    written = body_of(response)
    if isinstance(body, str):
        assert body in written.decode(), written
    else:
        assert written == body, written
    assert (response.find(codec_name(1162)) is not None) == download
    assert headers_of(response) == headers
