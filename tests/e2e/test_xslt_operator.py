"""The xslt operator through the daemon: a web client stand-in sends
"process" and "compile" requests to the pooled workers, the stand-in agent
restores sessions. Outputs are compared with xsltproc on the same files.
"""

import base64
import hashlib
import shutil
import subprocess
import uuid

import pytest

from conftest import (AgentProcess, DaemonProcess, client_packet, daemon_binary, error_of,
                      scenario_with, write_daemon_config)

TICKET = "s-77.panel.4f2a"

LIST_XSL = """<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" indent="no"/>
  <xsl:param name="title" select="'none'"/>
  <xsl:param name="second"/>
  <xsl:template match="/list">
    <page title="{$title}" second="{$second}">
      <xsl:for-each select="item">
        <xsl:sort select="."/>
        <row><xsl:value-of select="."/></row>
      </xsl:for-each>
    </page>
  </xsl:template>
  <xsl:template match="/*" priority="-1"><other name="{local-name()}"/></xsl:template>
</xsl:stylesheet>
"""

SESSION_XSL = """<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="text"/>
  <xsl:param name="ticket"/><xsl:param name="ticketid"/><xsl:param name="login"/>
  <xsl:param name="ClientID"/><xsl:param name="request-id"/><xsl:param name="super-user"/>
  <xsl:template match="/">
    <xsl:value-of select="concat($ClientID, '|', $ticket, '|', $ticketid, '|', $login, '|',
                                 $request-id, '|', $super-user)"/>
  </xsl:template>
</xsl:stylesheet>
"""

TERMINATE_XSL = """<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template match="/"><xsl:message terminate="yes">stop</xsl:message></xsl:template>
</xsl:stylesheet>
"""

EMPTY_XSL = """<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="text"/><xsl:template match="/"/>
</xsl:stylesheet>
"""

INPUT = "<list><item>pear</item><item>apple</item><item>fig</item></list>"

# Two xslt workers at most, one started; no web workers (nothing here asks
# webcp).
OPERATORS = ("<operators><xslt><max_instances>2</max_instances>"
             "<start_instances>1</start_instances></xslt>"
             "<webcp><start_instances>0</start_instances></webcp></operators>")


def b64(text):
    return base64.b64encode(text.encode()).decode()


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """(daemon, directory): one stand-in agent with a session, one daemon
    whose xsl directory holds the test stylesheets."""
    if not daemon_binary().exists():
        pytest.skip(f"{daemon_binary()} is not built")
    root = tmp_path_factory.mktemp("xslt-operator")
    agent = AgentProcess(root / "agent", scenario=scenario_with(
        sessions=[{"id": TICKET, "user": "admin",
                   "values": {"kxcp": b64("<kxcp><login>admin</login></kxcp>")}}]))
    config, listener = write_daemon_config(root / "daemon", agent.address("unix"))
    config.write_text(config.read_text().replace("</qorhb>", OPERATORS + "\n</qorhb>"))
    xsl = root / "daemon" / "xsl"
    (xsl / "reports").mkdir(parents=True, exist_ok=True)
    (xsl / "reports" / "list.xsl").write_text(LIST_XSL)
    (xsl / "session.xsl").write_text(SESSION_XSL)
    (xsl / "empty.xsl").write_text(EMPTY_XSL)
    (xsl / "broken.xsl").write_text("<xsl:stylesheet version='1.0'")
    # A valid stylesheet just outside the directory: never to be reached.
    (root / "daemon" / "outside.xsl").write_text(EMPTY_XSL)
    daemon = DaemonProcess(config, listener)
    yield daemon, root / "daemon"
    daemon.stop()
    agent.stop()


def send(daemon, command, body, timeout=60.0):
    """The reply packet of one xslt request with /data/<command> = body
    (the wait ends as soon as it comes: a busy machine may fork the second
    worker slowly)."""
    msg_id = "x-" + uuid.uuid4().hex[:12]
    with daemon.webclient(timeout) as client:
        client.send(client_packet(msg_id, f"<{command}>{body}</{command}>", target="xslt"))
        return client.recv_reply(msg_id, timeout), msg_id


def output_of(reply):
    element = reply.root.find("data/output")
    assert element is not None, f"no output in {reply.to_text()}"
    return base64.b64decode(element.text or "").decode()


def xsltproc(stylesheet, input_text, tmp_path, **params):
    if shutil.which("xsltproc") is None:
        pytest.skip("xsltproc is not installed")
    source = tmp_path / "input.xml"
    source.write_text(input_text)
    args = ["xsltproc"]
    for name, value in params.items():
        args += ["--stringparam", name, value]
    return subprocess.run(args + [str(stylesheet), str(source)], check=True,
                          capture_output=True, text=True).stdout


# -- process -----------------------------------------------------------------------------


def test_process_by_path_with_input_and_parameters_matches_xsltproc(served, tmp_path):
    daemon, directory = served
    # (xsltproc takes no value holding both quote kinds; the unit tests do)
    title = "it's & <marked>"
    params = (f"<param><name>title</name><value>{b64(title)}</value></param>"
              f"<param><name>second</name><value>{b64('2')}</value></param>")
    reply, _ = send(daemon, "process",
                    "<stylesheet><path>reports/list.xsl</path></stylesheet>"
                    f"<input>{b64(INPUT)}</input>{params}")
    assert error_of(reply) is None, reply.to_text()
    expected = xsltproc(directory / "xsl" / "reports" / "list.xsl", INPUT, tmp_path,
                        title=title, second="2")
    assert output_of(reply) == expected


def test_a_parameter_without_value_ends_the_list(served):
    daemon, _ = served
    params = (f"<param><name>second</name></param>"
              f"<param><name>title</name><value>{b64('late')}</value></param>")
    reply, _ = send(daemon, "process",
                    "<stylesheet><path>reports/list.xsl</path></stylesheet>"
                    f"<input>{b64(INPUT)}</input>{params}")
    assert 'title="none"' in output_of(reply)


def test_process_by_source_without_input_transforms_an_empty_document(served):
    daemon, _ = served
    reply, _ = send(daemon, "process",
                    f"<stylesheet><source>{b64(LIST_XSL)}</source></stylesheet>")
    assert '<other name="empty"/>' in output_of(reply)


def test_undecodable_input_counts_as_absent(served):
    daemon, _ = served
    reply, _ = send(daemon, "process",
                    "<stylesheet><path>reports/list.xsl</path></stylesheet>"
                    "<input>***not base64***</input>")
    assert '<other name="empty"/>' in output_of(reply)


def test_an_empty_result_answers_an_empty_output(served):
    daemon, _ = served
    reply, _ = send(daemon, "process", "<stylesheet><path>empty.xsl</path></stylesheet>")
    assert error_of(reply) is None
    assert reply.root.find("data/output") is not None
    assert output_of(reply) == ""


def test_process_in_a_restored_session(served):
    daemon, _ = served
    reply, msg_id = send(daemon, "process",
                         "<stylesheet><path>session.xsl</path></stylesheet>"
                         f"<session><ip>10.1.2.3</ip><ticket>{TICKET}</ticket></session>")
    assert error_of(reply) is None, reply.to_text()
    assert output_of(reply) == f"xslt|{TICKET}|4f2a|admin|{msg_id}|root"


# -- compile -----------------------------------------------------------------------------


@pytest.mark.parametrize("stylesheet", [
    "<path>reports/list.xsl</path>",
    f"<source>{b64(LIST_XSL)}</source>",
])
def test_compile_answers_ok(served, stylesheet):
    daemon, _ = served
    reply, _ = send(daemon, "compile", f"<stylesheet>{stylesheet}</stylesheet>")
    assert error_of(reply) is None, reply.to_text()
    assert reply.root.find("data/ok") is not None
    if "path" in stylesheet:
        assert "Precompile style-sheet reports/list.xsl." in daemon.log()


# -- failures ----------------------------------------------------------------------------

FAILURES = [
    ("process", "<input>eA==</input>", 400, "Bad request: No stylesheet section",
     "Invalid packet received: No stylesheet section."),
    ("compile", "<stylesheet/>", 400, "Bad request: No stylesheet source specified",
     "Invalid packet received: No stylesheet source specified."),
    ("process", f"<stylesheet><source>{b64(EMPTY_XSL)}</source><path/></stylesheet>", 400,
     "Bad request: Only one of two possible stylesheet sources should be specified",
     "Invalid packet received: Only one stylesheet source must be specified."),
    ("process", f"<stylesheet><path>session.xsl</path></stylesheet><input>{b64('<a>')}</input>",
     400, "Bad request: Invalid input given",
     "Invalid packet received: Can't parse input section."),
    ("process", f"<stylesheet><path>session.xsl</path></stylesheet>"
     f"<session><ticket>{TICKET}</ticket></session>", 400, "Bad request: Invalid input given",
     "request doesn't contain all the info necessary to restore session."),
    ("process", "<stylesheet><path>missing.xsl</path></stylesheet>"
     "<session><ip>10.9.9.9</ip><ticket>s-unknown</ticket></session>", 10002,
     "Error: Failed to restore session",
     "failed to restore session for IP 10.9.9.9 and ticket ID "
     + hashlib.sha256(b"s-unknown").hexdigest()[:8] + "."),
    ("process", "<stylesheet><path>missing.xsl</path></stylesheet>", 10001,
     "Error: Can't read/parse stylesheet file", "Can't load/parse stylesheet file."),
    ("compile", "<stylesheet><path>broken.xsl</path></stylesheet>", 10001,
     "Error: Can't read/parse stylesheet file", "Can't load/parse stylesheet file."),
    ("compile", f"<stylesheet><source>{b64('<xsl:stylesheet')}</source></stylesheet>", 400,
     "Bad request: Can't parse stylesheet source", "Can't parse stylesheet source."),
    ("process", f"<stylesheet><source>{b64(TERMINATE_XSL)}</source></stylesheet>", 10000,
     "Error: Can't process transformation", "Can't process given XSL transformation."),
]


@pytest.mark.parametrize("command,body,code,text,record", FAILURES,
                         ids=[f"{code}-{record[:40]}" for _, _, code, _, record in FAILURES])
def test_each_failure_answers_its_code_and_text_and_logs_its_record(served, command, body, code,
                                                                    text, record):
    daemon, _ = served
    reply, _ = send(daemon, command, body)
    assert error_of(reply) == (code, text)
    assert reply.root.find("data/output") is None
    assert record in daemon.log()


@pytest.mark.parametrize("path", [
    "../outside.xsl",
    "%2e%2e/outside.xsl",
    "reports/../../outside.xsl",
    "reports/%2E%2E/%2e%2e/outside.xsl",
    "..%2foutside.xsl",
])
def test_a_path_out_of_the_directory_is_refused(served, path):
    daemon, _ = served
    for command in ("process", "compile"):
        reply, _ = send(daemon, command, f"<stylesheet><path>{path}</path></stylesheet>")
        assert error_of(reply) == (10001, "Error: Can't read/parse stylesheet file"), command
