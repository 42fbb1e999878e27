"""Packets whose data part does not parse (not UTF-8, not well-formed) are
answered at once: 400 on the web road, the xslt operator's 400 error."""

import uuid

import pytest

from conftest import client_packet, error_of
from test_web_road import road, status_of  # noqa: F401 (the fixture)
from webclient import WebClient, build_http_request

MARK = "MARK-OF-THE-BAD-BYTES"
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
    r = road()
    packet = build_http_request("/cp/", env={"SCRIPT_NAME": "/cp", "HTTP_USER_AGENT": MARK},
                                access=["clusteruser"], paths={"xsl": str(r.xsl)})
    with WebClient(str(r.daemon.listener), timeout=30) as client:
        client.send_raw(framed(packet.to_text(), bad))
        reply = client.recv_reply(packet.msg_id, timeout=20)
        assert status_of(reply) == (400, "400 Bad Request")
        # the link serves the next request as before
        assert status_of(client.request(build_http_request(
            "/cp/", env={"SCRIPT_NAME": "/cp"}, access=["clusteruser"],
            paths={"xsl": str(r.xsl)}), timeout=30))[0] == 200
    assert "Invalid packet received: its data part does not parse." in r.daemon.log()
    # the parser's context records show the bad bytes escaped, never raw
    for path in (r.daemon.config.parent / "log").glob("*.log"):
        path.read_bytes().decode("utf-8")


@pytest.mark.parametrize("bad", BAD_DATA.values(), ids=BAD_DATA.keys())
def test_an_xslt_request_that_does_not_parse_is_answered_400(road, bad):
    r = road()
    msg_id = "x-" + uuid.uuid4().hex[:12]
    text = client_packet(msg_id, f"<process><stylesheet><path>{MARK}</path></stylesheet>"
                                 "</process>", target="xslt")
    with WebClient(str(r.daemon.listener), timeout=30) as client:
        client.send_raw(framed(text, bad))
        reply = client.recv_reply(msg_id, timeout=20)
    assert error_of(reply) == (400, "Bad request: Invalid input given")
    assert "Invalid packet received: its data part does not parse." in r.daemon.log()


# An internal DTD ahead of the packet: the data part still does not parse.
DTD_CASES = {
    "undeclared entity": ('<!DOCTYPE packet [<!ENTITY known "x">]>', b"&unknown;"),
    "nested entities": ('<!DOCTYPE packet [<!ENTITY a "&b;"><!ENTITY b "&a;">]>', b"&a;"),
}


@pytest.mark.parametrize("dtd,bad", DTD_CASES.values(), ids=DTD_CASES.keys())
def test_a_web_request_with_a_dtd_that_does_not_parse_is_answered_400(road, dtd, bad):
    r = road()
    packet = build_http_request("/cp/", env={"SCRIPT_NAME": "/cp", "HTTP_USER_AGENT": MARK},
                                access=["clusteruser"], paths={"xsl": str(r.xsl)})
    with WebClient(str(r.daemon.listener), timeout=30) as client:
        client.send_raw(framed(dtd + packet.to_text(), bad))
        # at once: the requester does not wait out a time-out of its own
        reply = client.recv_reply(packet.msg_id, timeout=5)
        assert status_of(reply) == (400, "400 Bad Request")
    log = r.daemon.log()
    assert "Invalid packet received: its data part does not parse." in log
    assert "park_routing" not in log
