"""The panel while its agent is away: the HTTP front end before qorhbd and
the stand-in agent, with the demonstration stylesheets (test_web_road.py's
Road).

The agent stops. Through the whole back-off of the daemon's attempts to
reconnect (sampled at moments between 0.5 s and 20 s after the loss), what
needs no agent is served at once (the log-in page, an xslt "process" of a
stylesheet that calls no agent function) and a request for an agent
service gets the agent-down answer at once. When the agent is back, the
daemon notices within its back-off ceiling for a local socket (2 s)."""

import base64
import time

from conftest import client_packet, error_of
from test_web_road import BUNDLED, road  # noqa: F401 (the fixture)
from webclient import WebClient

LOST = "connection to kxagent is lost - reconnecting."
BROKEN = (-1, "connection to KXAgent was broken")
# Seconds after the loss at which the panel is tried.
MOMENTS = (0.5, 1.5, 3.0, 5.0, 7.5, 10.0, 14.0, 20.0)
# The back-off ceiling of a local link, and what connecting may add to it.
CEILING = 2.0
SETUP_ALLOWANCE = 1.5
# How long a wait on a condition may take on a busy machine (it ends as
# soon as the condition holds); also the longest an answer is waited for.
PATIENCE = 60.0

PLAIN_XSL = """<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="text"/><xsl:template match="/">plain <xsl:value-of select="/a"/></xsl:template>
</xsl:stylesheet>"""


def b64(text):
    return base64.b64encode(text.encode()).decode()


def timed(call):
    started = time.monotonic()
    result = call()
    return result, time.monotonic() - started


def login_page(r):
    status, _, body = r.request(r.location + "/")
    return status, 'id="login"' in body


def xslt_process(r, msg_id):
    with WebClient(str(r.daemon.listener), PATIENCE) as client:
        client.send(client_packet(msg_id, f"<process><stylesheet><source>{b64(PLAIN_XSL)}"
                                  f"</source></stylesheet><input>{b64('<a>x</a>')}</input>"
                                  "</process>", target="xslt"))
        reply = client.recv_reply(msg_id, PATIENCE)
    output = reply.root.find("data/output")
    return base64.b64decode(output.text).decode() if output is not None else reply.to_text()


def agent_request(r, msg_id):
    with WebClient(str(r.daemon.listener), PATIENCE) as client:
        client.send(client_packet(msg_id, "<note>anyone?</note>"))
        reply = client.recv_reply(msg_id, PATIENCE)
    return error_of(reply), reply


def test_an_agent_outage_holds_no_request_and_ends_within_the_ceiling(road, start_agent):
    r = road()
    address = r.agent.address("unix")
    assert login_page(r) == (200, True)
    assert xslt_process(r, "warm") == "plain x"
    assert agent_request(r, "warm-agent")[0] is None, "the agent's echo answers"

    r.agent.stop()
    deadline = time.monotonic() + PATIENCE
    while LOST not in r.daemon.log():
        assert time.monotonic() < deadline, r.daemon.log()
        time.sleep(0.02)
    lost = time.monotonic()

    for number, moment in enumerate(MOMENTS):
        time.sleep(max(0.0, lost + moment - time.monotonic()))
        page, page_took = timed(lambda: login_page(r))
        output, xslt_took = timed(lambda: xslt_process(r, f"plain-{number}"))
        (error, reply), agent_took = timed(lambda: agent_request(r, f"agent-{number}"))
        print(f"{moment:5.1f} s after the loss: log-in page {page_took * 1000:.0f} ms, "
              f"xslt {xslt_took * 1000:.0f} ms, agent request {agent_took * 1000:.0f} ms")
        assert page == (200, True), (moment, page)
        assert output == "plain x", (moment, output)
        assert error == BROKEN, (moment, reply)
        assert max(page_took, xslt_took, agent_took) < 1.0, (moment, page_took, xslt_took,
                                                             agent_took)

    start_agent(listen=(address,), scenario=BUNDLED)
    back = time.monotonic()
    while True:
        error, reply = agent_request(r, f"back-{time.monotonic():.3f}")
        if error is None:
            break
        assert error == BROKEN, reply
        assert time.monotonic() - back < CEILING + SETUP_ALLOWANCE, r.daemon.log()[-3000:]
        time.sleep(0.05)
    print(f"the agent's return was noticed after {time.monotonic() - back:.2f} s")
    assert login_page(r) == (200, True)
