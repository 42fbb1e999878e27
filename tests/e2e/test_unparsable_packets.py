"""Packets whose data part does not parse (not UTF-8, not well-formed) are
answered at once: 400 on the web road, the xslt operator's 400 error."""

import re
import uuid

import pytest

from conftest import client_packet, error_of
from test_web_road import road, status_of  # noqa: F401 (the fixture)
from webclient import WebClient, build_http_request

MARK = "MARK-OF-THE-BAD-BYTES"
# The pools start one web worker and no xslt worker: each forks more when
# a request finds none idle.
POOLS = ("<operators><webcp><start_instances>1</start_instances></webcp>"
         "<xslt><start_instances>0</start_instances></xslt></operators>")
# How long a requester waits for an answer: the wait ends when it comes, so
# it may be long (a busy machine, a worker forked for the request). A
# packet that lost its header to the parse would never be answered.
WAIT = 60
# What takes the mark's place in the data part.
BAD_DATA = {
    "not UTF-8": b"\xff\xfe",
    "a raw NEL byte": b"\x85",
    "not well-formed": b"</value></param><x>",
}


def framed(text, bad):
    return text.encode("utf-8").replace(MARK.encode(), bad) + b"\0"


@pytest.mark.parametrize("bad", BAD_DATA.values(), ids=BAD_DATA.keys())
def test_a_web_request_that_does_not_parse_is_answered_400(road, bad):
    r = road(operators=POOLS)
    packet = build_http_request("/cp/", env={"SCRIPT_NAME": "/cp", "HTTP_USER_AGENT": MARK},
                                access=["clusteruser"], paths={"xsl": str(r.xsl)})
    with WebClient(str(r.daemon.listener), timeout=30) as client:
        client.send_raw(framed(packet.to_text(), bad))
        reply = client.recv_reply(packet.msg_id, timeout=WAIT)
        assert status_of(reply) == (400, "400 Bad Request")
        # the link serves the next request as before
        assert status_of(client.request(build_http_request(
            "/cp/", env={"SCRIPT_NAME": "/cp"}, access=["clusteruser"],
            paths={"xsl": str(r.xsl)}), timeout=WAIT))[0] == 200
    assert "Invalid packet received: its data part does not parse: line " in r.daemon.log()
    # the parser's context records show the bad bytes escaped, never raw
    for path in (r.daemon.config.parent / "log").glob("*.log"):
        path.read_bytes().decode("utf-8")


@pytest.mark.parametrize("bad", BAD_DATA.values(), ids=BAD_DATA.keys())
def test_an_xslt_request_that_does_not_parse_is_answered_400(road, bad):
    r = road(operators=POOLS)
    msg_id = "x-" + uuid.uuid4().hex[:12]
    text = client_packet(msg_id, f"<process><stylesheet><path>{MARK}</path></stylesheet>"
                                 "</process>", target="xslt")
    with WebClient(str(r.daemon.listener), timeout=30) as client:
        client.send_raw(framed(text, bad))
        reply = client.recv_reply(msg_id, timeout=WAIT)
    assert error_of(reply) == (400, "Bad request: Invalid input given")
    assert "Invalid packet received: its data part does not parse: line " in r.daemon.log()


# An internal DTD ahead of the packet: the data part still does not parse.
DTD_CASES = {
    "undeclared entity": ('<!DOCTYPE packet [<!ENTITY known "x">]>', b"&unknown;"),
    "nested entities": ('<!DOCTYPE packet [<!ENTITY a "&b;"><!ENTITY b "&a;">]>', b"&a;"),
}


@pytest.mark.parametrize("dtd,bad", DTD_CASES.values(), ids=DTD_CASES.keys())
def test_a_web_request_with_a_dtd_that_does_not_parse_is_answered_400(road, dtd, bad):
    r = road(operators=POOLS)
    packet = build_http_request("/cp/", env={"SCRIPT_NAME": "/cp", "HTTP_USER_AGENT": MARK},
                                access=["clusteruser"], paths={"xsl": str(r.xsl)})
    with WebClient(str(r.daemon.listener), timeout=30) as client:
        client.send_raw(framed(dtd + packet.to_text(), bad))
        # answered from its header: a packet whose header went with the
        # unparsed text is never answered, and leaves "park_routing" failed
        reply = client.recv_reply(packet.msg_id, timeout=WAIT)
        assert status_of(reply) == (400, "400 Bad Request")
    log = r.daemon.log()
    assert "Invalid packet received: its data part does not parse: " in log
    assert "park_routing" not in log


# -- a secret beside the bytes that stop the parse ------------------------------------------

# What follows the secret: each stops the parse right after it.
AFTER_SECRET = {
    "0xFF": b"\xff",
    "a NEL byte": b"\x85",
    "Latin-1 letters": b"\xe4\xf6r",
    "a stray end tag": b"</x>",
}
UNPARSABLE = re.compile(r"Invalid packet received: its data part does not parse: "
                        r"line \d+, column \d+: [^\n]+\.")


def every_log(r):
    """The text of every file of the daemon's log folder (a link to a file
    of the folder read once) and of its standard error."""
    return r.daemon.stderr_path.read_bytes().decode("utf-8", "replace") + "".join(
        path.read_bytes().decode("utf-8", "replace")
        for path in sorted((r.daemon.config.parent / "log").iterdir()) if not path.is_symlink())


def web_packet_with(r, secret, place):
    sections = {"post": {"LoginUser": "admin", "LoginPass": secret + MARK}} \
        if place == "LoginPass" else {"cookies": {"kxcpSession": secret + MARK}}
    return build_http_request("/cp/", method="POST" if place == "LoginPass" else "GET",
                              env={"SCRIPT_NAME": "/cp"}, access=["clusteruser"],
                              paths={"xsl": str(r.xsl)}, **sections)


def test_an_unparsable_packet_writes_one_record_and_no_secret(road):
    # The bundled log level and the most verbose one: the cases differ only
    # in what follows the secret and where the secret stands.
    r = road(log_level=5, operators=POOLS)
    cases = [(place, name, bad) for place in ("LoginPass", "kxcpSession", "xslt")
             for name, bad in AFTER_SECRET.items()]
    with WebClient(str(r.daemon.listener), timeout=30) as client:
        for number, (place, name, bad) in enumerate(cases):
            secret = f"CtxLeakPw-{number}-4242"
            before = len(UNPARSABLE.findall(every_log(r)))
            if place == "xslt":
                msg_id = f"x-{number}-" + uuid.uuid4().hex[:8]
                text = client_packet(msg_id, "<process><stylesheet><path>a.xsl</path>"
                                             f"</stylesheet><password>{secret}{MARK}"
                                             "</password></process>", target="xslt")
                client.send_raw(framed(text, bad))
                assert error_of(client.recv_reply(msg_id, timeout=WAIT))[0] == 400
            else:
                packet = web_packet_with(r, secret, place)
                client.send_raw(framed(packet.to_text(), bad))
                reply = client.recv_reply(packet.msg_id, timeout=WAIT)
                assert status_of(reply) == (400, "400 Bad Request"), (place, name)
            log = every_log(r)
            assert len(UNPARSABLE.findall(log)) == before + 1, (place, name, log[-2000:])
            assert secret not in every_log(r), (place, name)
    log = every_log(r)
    assert "XML: " not in log, log[-3000:]
    assert "LoginPass</name><value>Ctx" not in log
