"""The layout pass end to end: a screen's UI markup goes through the UI
filters in the daemon's webcp operator before the layouter, and the
security filter asks the stand-in agent's security manager once per page
with the grant table the test sets.

The markup fixture (screens/marks.xsl, written for the test) holds one
element per rule; a layouter that imports the demonstration one prints each
element's marks ("id=restricted/disabled") instead of laying it out."""

import re
import shutil
import time

import pytest

from conftest import SOURCE_DIR
from test_web_road import road  # noqa: F401  (a fixture)

ETC = SOURCE_DIR / "standins" / "etc"
NODE = "8c3e7755-d5d1-2b4f-ba73-e73f13c140d6"
NIL = "00000000-0000-0000-0000-000000000000"
ADMINISTRATORS = "S-1-5-32-10"

# Administrators may log in, read and write on the node (not "admin", not
# "backup"); everybody holds the log-in right on the nil (global) scope.
GRANTS = [
    {"sid": ADMINISTRATORS, "scope": NODE, "names": ["Log in to RL Hubward", "read", "write"]},
    {"sid": "*", "scope": NIL, "names": ["Log in to RL Hubward"]},
]


def on_node(cred, ident):
    return (f'<b id="{ident}" cred="{cred}" security-obj-type="folder.core" '
            f'security-obj-id="{NODE}"/>')


# id -> (element, marks with the grant table above)
FIXTURE = [
    ("pre", '<b id="pre" restricted="false" cond="false()" cred="env.backup" platform="x"/>',
     "false/"),
    ("cond-false", '<b id="cond-false" cond="false()"/>', "true/"),
    ("cond-true", '<b id="cond-true" cond="1 = 1"/>', "/"),
    ("cond-bad", '<b id="cond-bad" cond="(("/>', "true/"),
    ("op", '<b id="op" check-op-obj="ve.class" check-op-operator="start"/>', "/true"),
    ("granted", on_node("env.view", "granted"), "/"),
    ("denied", on_node("env.destroy", "denied"), "true/"),
    ("global", '<b id="global" cred="panel.login"/>', "/"),
    # an unknown credential: restricted, and the pass goes on
    ("unknown", '<b id="unknown" cred="no.such"/>', "true/"),
    ("after", '<b id="after" cond="false()"/>', "true/"),
    ("after-cred", on_node("env.start", "after-cred"), "/"),
    ("platform", '<b id="platform" platform="linux"/>', "true/"),
    ("sve", '<b id="sve" sve="deny"/>', "/"),
    ("bad-guid", '<b id="bad-guid" cred="env.view" security-obj-type="folder.core" '
                 'security-obj-id="not-a-guid"/>', "true/"),
]
GUARDED = {"granted", "denied", "global", "after-cred", "bad-guid"}

MARKS_SCREEN = """<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml"/>
  <xsl:template match="/"><screen title="Marks"><marks>%s</marks></screen></xsl:template>
</xsl:stylesheet>
""" % "".join(element for _, element, _ in FIXTURE)

MARKS_LAYOUTER = """<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="demo-layouter.xsl"/>
  <xsl:template match="marks">
    <p id="marks"><xsl:for-each select=".//*[@id]">
      <xsl:value-of select="concat(@id, '=', @restricted, '/', @disabled, ' ')"/>
    </xsl:for-each></p>
  </xsl:template>
</xsl:stylesheet>
"""


# The waits that could end a page's wait for the security manager other
# than the webcp request_timeout a test configures: the agent link's limit
# of each request and the front end's wait for the daemon, both set far
# beyond it; the operator's default request_timeout (30 s) and the HTTP
# client's patience (60 s) lie beyond it too.
LINK_WAIT = 120
FRONTEND_WAIT = 120


def operators(request_timeout=None):
    """The pools of a road here: its pages are webcp's alone (one worker
    to start with, the pool forks more when it is busy; no xslt workers),
    with the webcp request_timeout given in seconds."""
    limit = f"<request_timeout>{request_timeout}</request_timeout>" if request_timeout else ""
    return (f"<operators><webcp><start_instances>1</start_instances>{limit}</webcp>"
            "<xslt><start_instances>0</start_instances></xslt></operators>")


def prepare(r, grants=GRANTS):
    """The repositories in the daemon's etc directory, the fixture screen,
    the marks layouter and the grant table."""
    etc = r.daemon.config.parent / "etc"
    for name in ("credentials.xml", "classes.xml"):
        if (ETC / name).exists():
            shutil.copy(ETC / name, etc / name)
    (r.xsl / "layouter.xsl").rename(r.xsl / "demo-layouter.xsl")
    (r.xsl / "layouter.xsl").write_text(MARKS_LAYOUTER)
    (r.xsl / "screens" / "marks.xsl").write_text(MARKS_SCREEN)
    r.agent.control("scenario", key="rights", value=grants)
    return r.key_base(r.log_in())


def marks(r, base):
    status, _, body = r.request(base + "/marks")
    assert status == 200, body
    found = re.search(r'<p id="marks">(.*?)</p>', body, re.S)
    assert found, body
    return dict(item.split("=", 1) for item in found.group(1).split())


def security_requests(r):
    return [e for e in r.agent.journal(kind="request", direction="in")
            if e.get("service") == "securitym"]


def test_each_rule_marks_its_element_with_one_security_round_trip(road):  # noqa: F811
    r = road(operators=operators())
    base = prepare(r)
    r.agent.control("journal", clear=True)
    assert marks(r, base) == {ident: expected for ident, _, expected in FIXTURE}
    assert len(security_requests(r)) == 1
    log = r.daemon.log()
    assert 'Unknown credential used - "no.such"' in log
    assert "Failed to apply layouting filters" in log


@pytest.mark.parametrize("failure", ["no_reply", "error_answer", "no_section", "bad_aces"])
def test_every_security_failure_ends_restricted(road, failure):  # noqa: F811
    # A security manager that never answers is given up at the request's
    # time limit; every other agent round trip of the page (the session
    # restored, the page's own requests) has to end within it too, so the
    # limit leaves a busy machine room. The other failures are answered and
    # take the operator's default limit.
    limit = 10 if failure == "no_reply" else None
    r = road(operators=operators(request_timeout=limit), link_timeout=LINK_WAIT,
             frontend_timeout=FRONTEND_WAIT)
    base = prepare(r)
    if failure == "no_reply":
        r.agent.fault("no_reply", match={"service": "securitym"})
    elif failure == "error_answer":
        r.agent.fault("error", code=500, text="security manager down",
                      match={"service": "securitym"})
    else:
        r.agent.control("scenario", key="securitym", value={"answer": failure})
    expected = {ident: ("true/" if ident in GUARDED else marks_)
                for ident, _, marks_ in FIXTURE}
    started = time.monotonic()
    assert marks(r, base) == expected
    took = time.monotonic() - started
    assert "Security filter failed" in r.daemon.log()
    if limit is not None:
        # The configured limit ended the wait (a busy machine's margin
        # above it), not the default request_timeout or a later limit.
        assert took < 2 * limit, f"the page took {took:.1f} s"


def test_an_unreadable_credentials_repository_restricts_and_is_read_again(road):  # noqa: F811
    r = road(operators=operators())
    base = prepare(r)
    repository = r.daemon.config.parent / "etc" / "credentials.xml"
    good = repository.read_text()
    repository.write_text("<credentials><cred>")
    first = marks(r, base)
    for ident in GUARDED | {"unknown"}:
        assert first[ident] == "true/", (ident, first)
    assert first["cond-true"] == "/" and first["op"] == "/true"
    repository.write_text(good)
    assert marks(r, base) == {ident: expected for ident, _, expected in FIXTURE}
