"""Log-ons to an environment's panel through the daemon: the HTTP front end,
qorhbd's webcp operator and the stand-in agent.

A page opens a session of the container's administrator for the user who
is logged on (qy:new-dm-session); the same call from the login screen, for
an anonymous request, is refused before the agent is asked. The session it
opened is then restored by its ticket (with the window key it got from the
page's request) and passes the restore's type check as a method of the
environment panel's list ("veuser")."""

import copy
import hashlib
import json
import re
import shutil
import urllib.parse

import pytest

from conftest import SOURCE_DIR, DaemonProcess, write_daemon_config
from test_web_road import header

DEMO = SOURCE_DIR / "standins" / "stylesheets"
BUNDLED = json.loads((SOURCE_DIR / "standins" / "agent" / "scenario.json").read_text())
CONTAINER = next(e["eid"] for e in BUNDLED["environments"] if e["type"] == "container")

XSL_HEAD = ('<?xml version="1.0"?>\n<xsl:stylesheet version="1.0" '
            'xmlns:xsl="http://www.w3.org/1999/XSL/Transform" '
            'xmlns:qy="http://qorhb.net/xsl/cp" exclude-result-prefixes="qy">\n'
            '<xsl:output method="html"/>\n')
NEW_DM_SESSION = (f'<p id="dm"><xsl:value-of select="qy:new-dm-session(\'{CONTAINER}\', '
                  f'\'root\')"/></p>')
SHEETS = {
    # a page that opens the container administrator's session
    "screens/dmsession.xsl": f'<xsl:template match="/">{NEW_DM_SESSION}</xsl:template>',
    # the login screen tries the same for the anonymous request it serves
    "login-dm.xsl": f'<xsl:template match="/"><form id="login"/>{NEW_DM_SESSION}'
                    '</xsl:template>',
    # who the restored session is
    "screens/whoami.xsl": '<xsl:template match="/"><p id="who">'
                          '<xsl:value-of select="qy:sesgetstr(\'login\')"/></p></xsl:template>',
    # the state and transition of the session's environment
    "screens/envstatus.xsl": '<xsl:template match="/"><p id="status">'
                             '<xsl:value-of select="qy:envstate()"/>/'
                             '<xsl:value-of select="qy:envtransition()"/></p></xsl:template>',
}


class Panel:
    """Agent, daemon and front end; the front end allows clusteruser and
    the given environment-panel methods, the daemon configures both."""

    def __init__(self, tmp_path, start_agent, start_frontend, allowed=("veuser",),
                 scenario=BUNDLED):
        self.xsl = tmp_path / "stylesheets"
        shutil.copytree(DEMO, self.xsl)
        for name, body in SHEETS.items():
            (self.xsl / name).write_text(XSL_HEAD + body + "\n</xsl:stylesheet>\n")
        self.agent = start_agent(scenario=scenario)
        config, listener = write_daemon_config(tmp_path / "daemon", self.agent.address("unix"))
        text = config.read_text().replace(f"<xsl>{tmp_path / 'daemon' / 'xsl'}</xsl>",
                                          f"<xsl>{self.xsl}</xsl>")
        config.write_text(text.replace("</qorhb>", """
  <xsl>
    <login>login-dm.xsl</login><postlogin>req/postlogin.xsl</postlogin>
    <layouter>layouter.xsl</layouter><http404>status/404.xsl</http404>
    <http500>status/500.xsl</http500>
  </xsl>
  <access><auth><type>clusteruser</type></auth><auth><type>veuser</type></auth>
          <auth><type>vmuser</type></auth></access>
  <operators><webcp><start_instances>0</start_instances></webcp>
             <xslt><start_instances>0</start_instances></xslt></operators>
</qorhb>"""))
        self.daemon = DaemonProcess(config, listener)
        self.frontend = start_frontend(listener, xsl_dir=self.xsl,
                                       methods=("clusteruser",) + tuple(allowed))
        parts = urllib.parse.urlsplit(self.frontend.url)
        self.origin = f"{parts.scheme}://{parts.netloc}"
        self.location = parts.path

    def get(self, path, cookie=None):
        import http.client
        parts = urllib.parse.urlsplit(self.origin)
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
        conn.request("GET", path, headers={"Cookie": f"kxcpSession={cookie}"} if cookie else {})
        answer = conn.getresponse()
        body = answer.read().decode("utf-8", "replace")
        conn.close()
        return answer.status, answer.getheaders(), body

    def log_in(self, user="admin", password="admin"):
        """(cookie ticket, the panel's base with the window key)."""
        import http.client
        parts = urllib.parse.urlsplit(self.origin)
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
        conn.request("POST", self.location + "/",
                     urllib.parse.urlencode({"LoginUser": user, "LoginPass": password}),
                     {"Content-Type": "application/x-www-form-urlencoded"})
        answer = conn.getresponse()
        answer.read()
        conn.close()
        assert answer.status == 303, (answer.status, self.daemon.log()[-3000:])
        cookie = header(answer.getheaders(), "Set-Cookie").split(";")[0].partition("=")[2]
        location = urllib.parse.urlsplit(header(answer.getheaders(), "Location")).path
        return cookie, re.match(r"(.*/wnd,[^/]+)", location).group(1)

    def sessions(self):
        return self.agent.scenario()["sessions"]

    def stop(self):
        self.daemon.stop()


@pytest.fixture
def panel(request, tmp_path, start_agent, start_frontend):
    """panel(allowed=...) -> a new Panel, stopped after the test."""
    def make(**kwargs):
        made = Panel(tmp_path / f"panel-{len(list(tmp_path.glob('panel-*')))}", start_agent,
                     start_frontend, **kwargs)
        request.addfinalizer(made.stop)
        return made
    return make


def dm_session_of(body):
    found = re.search(r'<p id="dm">([^<]*)</p>', body)
    assert found is not None, body
    return found.group(1)


def masked(ticket):
    return hashlib.sha256(ticket.encode()).hexdigest()[:8]


def test_a_logged_on_user_opens_the_administrators_session(panel):
    p = panel()
    cookie, base = p.log_in()
    status, _, body = p.get(base + "/dmsession", cookie)
    assert status == 200, body
    ticket = dm_session_of(body)
    assert ticket, p.daemon.log()[-3000:]
    made = [s for s in p.sessions() if s["id"] == ticket]
    assert made and made[0]["kind"] == "login_as" and not made[0]["closed"], made
    assert made[0]["token"]["auth_name"]["login_name"] == "root"


def test_an_anonymous_request_gets_no_administrators_session(panel):
    p = panel()
    before = len(p.sessions())
    status, _, body = p.get(p.location + "/")
    assert status == 200 and 'id="login"' in body, body
    assert dm_session_of(body) == ""
    log = p.daemon.log()
    assert ("the request is not authenticated; failed to create session to VPS #"
            + CONTAINER) in log, log[-3000:]
    assert len(p.sessions()) == before, "the agent was not asked"
    assert not [e for e in p.agent.journal() if "login_as" in json.dumps(e)]


def test_a_restored_administrators_session_passes_the_type_check(panel):
    p = panel()
    cookie, base = p.log_in()
    _, _, body = p.get(base + "/dmsession", cookie)
    ticket = dm_session_of(body)
    assert ticket, p.daemon.log()[-3000:]
    # the DM session's ticket, with the window key of the request that made it
    status, _, body = p.get(f"{base}/whoami?LoginTicket={ticket}")
    assert status == 200 and '<p id="who">root</p>' in body, body
    assert f"ticket {masked(ticket)} was verified" in p.daemon.log()


@pytest.mark.parametrize("state, transition", [(6, 0), (3, 5)])
def test_the_restored_session_reads_its_environments_state(panel, state, transition):
    scenario = copy.deepcopy(BUNDLED)
    for env in scenario["environments"]:
        if env["eid"] == CONTAINER:
            env["status"] = {"state": state, "transition": transition}
    p = panel(scenario=scenario)
    cookie, base = p.log_in()
    _, _, body = p.get(base + "/dmsession", cookie)
    ticket = dm_session_of(body)
    assert ticket, p.daemon.log()[-3000:]
    status, _, body = p.get(f"{base}/envstatus?LoginTicket={ticket}")
    assert status == 200, body
    assert f'<p id="status">{state}/{transition}</p>' in body, body


def test_a_front_end_that_does_not_allow_the_method_refuses_the_restore(panel):
    p = panel(allowed=())
    cookie, base = p.log_in()
    _, _, body = p.get(base + "/dmsession", cookie)
    ticket = dm_session_of(body)
    assert ticket, p.daemon.log()[-3000:]
    status, _, body = p.get(f"{base}/whoami?LoginTicket={ticket}")
    assert 'id="login"' in body, body
    assert f"ticket's {masked(ticket)} auth type is invalid." in p.daemon.log()


# -- the stand-in agent's side: signed single-sign-on responses, environment log-ons -----

from kxstandin import saml  # noqa: E402
from test_standin_services import N, auth_name, b64, call, el, error_of, result  # noqa: E402

VM = "5a0d7c2b-1e3f-4a6b-8c9d-0e1f2a3b4c5d"
# The wait for the stand-in's greeting and answer: it answers at once (a
# signature check included), but may wait for a processor on a busy machine.
WAIT = 30.0


@pytest.fixture(scope="module")
def idp():
    return saml.IdentityProvider()


@pytest.fixture
def sso_agent(start_agent, idp):
    scenario = dict(BUNDLED)
    scenario["environments"] = BUNDLED["environments"] + [
        {"eid": VM, "name": "vm7", "type": "vm", "status": {"state": 6, "transition": 0}}]
    scenario["users"] = BUNDLED["users"] + [
        {"name": "ctuser", "password": "x", "realm": CONTAINER, "sids": ["S-1-5-21-7-7-2-800"]},
        {"name": "vmguy", "password": "x", "realm": VM, "sids": ["S-1-5-21-7-7-2-801"]}]
    scenario["sso"] = {"providers": [
        {"eid": CONTAINER, "provider_id": "idp", "enabled": True,
         "sp_entity_id": "https://panel/sp", "certificate": idp.certificate_pem}]}
    return start_agent(scenario=scenario)


def sso_login(agent, response):
    return call(agent, "sso", 3113,
                el(3210, b64(response)) + el(1866, CONTAINER) + el(3042, "https://panel/sp"),
                link=agent.connect(timeout=WAIT))


def test_the_agent_logs_on_the_user_of_the_signed_assertion(sso_agent, idp):
    for response in (idp.response(saml.name_id_of("ctuser")),
                     idp.response(saml.name_id_of("ctuser"), wrap=saml.name_id_of("admin"))):
        group = result(sso_login(sso_agent, response), "sso")
        assert group.find(f"{N(1399)}/user_sid").text == "S-1-5-21-7-7-2-800"


@pytest.mark.parametrize("forge", ["unsigned", "tampered", "other key", "doctype", "not saml"])
def test_the_agent_refuses_a_response_whose_signature_does_not_verify(sso_agent, idp, forge):
    name = saml.name_id_of("ctuser")
    response = {
        "unsigned": lambda: idp.response(name, signed=False),
        "tampered": lambda: idp.response(name, tamper=saml.name_id_of("admin")),
        "other key": lambda: saml.IdentityProvider().response(name),
        "doctype": lambda: "<!DOCTYPE r>" + idp.response(name),
        "not saml": lambda: "<Response>ctuser</Response>",
    }[forge]()
    assert error_of(sso_login(sso_agent, response)) == (403, "authentication failed")
    assert not [s for s in sso_agent.scenario()["sessions"] if s.get("kind") == "sso"]


@pytest.mark.parametrize("name, eid, members", [
    ("ctuser", CONTAINER, True),   # a user of the container: members and container users
    ("vmguy", VM, True),           # a user of the virtual machine: members only
    ("admin", CONTAINER, False),   # a user of no environment keeps the SIDs it has
])
def test_an_environment_log_on_makes_the_user_a_member(sso_agent, name, eid, members):
    password = "admin" if name == "admin" else "x"
    reply = call(sso_agent, "sessionm", 1630,
                 auth_name(name, eid) + el(1032, b64(password)) + el(3025, "0") + el(3201, "0"),
                 link=sso_agent.connect(timeout=WAIT))
    sids = [e.text for e in result(reply, "sessionm").find(N(1399)).iter("sid")]
    from kxstandin import directory
    assert (directory.local_sid(eid, directory.PRINCIPAL_USERS) in sids) == members
    assert ("S-1-5-32-9" in sids) == (members and eid == CONTAINER)
