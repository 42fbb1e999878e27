"""Whatever a packet would make a node of counts against the bound, before
anything is built of it: elements anywhere, attributes, comments,
instructions, entity references and what they expand to. The director
finds the data part where the message format puts it (a decoy "<data>"
before it is none) and never parses a packet over the bound whole. A
packet it cannot read (a byte-order mark, UTF-16, EBCDIC, a document type
declaration) is answered, never met with a closed link."""

import base64
import uuid

import pytest

from conftest import client_packet, error_of
from test_web_road import road, status_of  # noqa: F401 (the fixture)
from webclient import LinkClosed, WebClient, build_http_request

# data-part-bytes 65536: at most 65536 / 32 = 2048 nodes (a web request's
# 200 items would allow 1000).
# The pools start one web worker and no xslt worker: each forks more when
# a request finds none idle.
POOLS = ("<operators><webcp><start_instances>1</start_instances></webcp>"
         "<xslt><start_instances>0</start_instances></xslt></operators>")
LIMITS = ("<limits><request-items>200</request-items>"
          "<data-part-bytes>65536</data-part-bytes></limits>" + POOLS)
# How long a requester waits for an answer: the wait ends when it comes, so
# it may be long (a busy machine, a worker forked for the request).
WAIT = 60
OVER = 3000
MARK = "MARK-OF-THE-NODES"
WEBCP_REFUSAL = "http request refused with 413: more than 2048 nodes"


def web_packet(r, head="", inside="", before_data="", get_items=""):
    """(message ID, text) of a web packet whose user-agent value holds
    `inside`, whose get section starts with `get_items`, with `head` before
    the root and `before_data` among the root's children before "data"."""
    packet = build_http_request("/cp/", env={"SCRIPT_NAME": "/cp", "HTTP_USER_AGENT": MARK},
                                get={"a": "b"}, access=["clusteruser"],
                                paths={"xsl": str(r.xsl)})
    text = packet.to_text().replace(MARK, inside).replace("<get>", "<get>" + get_items)
    text = text.replace("<data>", before_data + "<data>", 1)
    return packet.msg_id, head + text


def answer(client, msg_id, text):
    client.send_raw(text.encode("utf-8") + b"\0")
    return status_of(client.recv_reply(msg_id, timeout=WAIT))


def log_of(r):
    return "".join(path.read_text(errors="replace")
                   for path in (r.daemon.config.parent / "log").glob("*-zaded.log"))


# -- every kind of node counts ---------------------------------------------------------------

# (before the root, inside a value, first in the get section, status)
WEB_NODES = {
    "elements in a section": ("", "", "<e/>" * OVER, 413),
    "comments in a value": ("", "<!---->" * OVER, "", 413),
    "instructions in a value": ("", "<?a?>" * OVER, "", 413),
    "attributes": ("", ("<e " + " ".join(f"a{i}='v'" for i in range(30)) + "/>") * 100, "",
                   413),
    "references to a declared entity": ("<!DOCTYPE packet [<!ENTITY e '<x/>'>]>", "&e;" * OVER,
                                        "", 400),
    "a document type alone": ("<!DOCTYPE packet>", "", "", 400),
    "within the bound": ("", "<!---->" * 100, "<e/>" * 100, 200),
}


def test_every_kind_of_node_counts_in_a_web_packet(road):
    r = road(operators=LIMITS)
    with WebClient(str(r.daemon.listener), timeout=30) as client:
        for name, (head, inside, items, status) in WEB_NODES.items():
            msg_id, text = web_packet(r, head=head, inside=inside, get_items=items)
            assert answer(client, msg_id, text)[0] == status, name
    log = log_of(r)
    assert log.count(WEBCP_REFUSAL) == 4, log[-3000:]
    assert log.count("a document type declaration, which no web packet holds") == 2


DOCBOOK_HEAD = "<!DOCTYPE r [<!ENTITY e '<x/><x/><x/>'>]>"
COUNT_XSL = ('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
             '<xsl:output method="text"/><xsl:template match="/">'
             '<xsl:value-of select="count(/r)"/></xsl:template></xsl:stylesheet>')


def b64(text):
    return base64.b64encode(text.encode()).decode()


# (the data part's content, the answer: an error or the output)
XSLT_NODES = {
    "comments in the data part": ("<!---->" * OVER,
                                  (413, "Request too large: more than 2048 elements")),
    "instructions in the data part": ("<?a?>" * OVER,
                                      (413, "Request too large: more than 2048 elements")),
    "an input whose references expand past the bound": (
        f"<input>{b64(DOCBOOK_HEAD + '<r>' + '&e;' * 700 + '</r>')}</input>",
        (413, "Request too large: more than 2048 elements")),
    "an input with a document type within the bound": (
        f"<input>{b64(DOCBOOK_HEAD + '<r>&e;&e;</r>')}</input>", "1"),
}


def test_every_kind_of_node_counts_in_an_xslt_request(road):
    r = road(operators=LIMITS)
    with WebClient(str(r.daemon.listener), timeout=30) as client:
        for name, (body, expected) in XSLT_NODES.items():
            msg_id = "x-" + uuid.uuid4().hex[:12]
            client.send(client_packet(msg_id, f"<process><stylesheet><source>{b64(COUNT_XSL)}"
                                              f"</source></stylesheet>{body}</process>",
                                      target="xslt"))
            reply = client.recv_reply(msg_id, timeout=WAIT)
            if isinstance(expected, str):
                output = reply.root.find("data/output")
                assert output is not None, (name, reply.to_text())
                assert base64.b64decode(output.text).decode() == expected, name
            else:
                assert error_of(reply) == expected, name


# -- the data part where the message format puts it ------------------------------------------

DECOYS = {
    "in a comment": "<!--<data>x</data>-->",
    "in a CDATA section": "<![CDATA[<data>x</data>]]>",
    "in an instruction": "<?p <data>x</data>?>",
    "deeper in the tree": "<x><data>x</data></x>",
    "empty and deeper": "<x><data/></x>",
    "with a prefix": "<p:data xmlns:p='urn:p'>x</p:data>",
}


@pytest.mark.parametrize("decoy", DECOYS.values(), ids=DECOYS.keys())
def test_a_decoy_data_element_does_not_move_the_data_part(road, decoy):
    r = road(operators=LIMITS)
    with WebClient(str(r.daemon.listener), timeout=30) as client:
        msg_id, text = web_packet(r, before_data=decoy, inside="<e/>" * OVER)
        assert answer(client, msg_id, text)[0] == 413
        # (the operator's element search still takes a prefixed element by
        # its local name: that packet is served no page)
        if ":data" not in decoy:
            msg_id, text = web_packet(r, before_data=decoy)
            assert answer(client, msg_id, text)[0] == 200
    # webcp refused it on the held text: the director cut the part out
    log = log_of(r)
    assert log.count(WEBCP_REFUSAL) == 1, log[-3000:]
    assert "outside the data part" not in log


def test_a_packet_without_a_data_part_over_the_bound_is_refused_by_the_director(road):
    r = road(operators=LIMITS)
    with WebClient(str(r.daemon.listener), timeout=30) as client:
        msg_id, text = web_packet(r)
        text = text.replace("<data>", "<x>" + "<e/>" * OVER + "</x><data>")
        text = text[:text.index("<data>")] + "</packet>"
        assert answer(client, msg_id, text) == (413, "413 Request Entity Too Large")
        # the link goes on
        msg_id, text = web_packet(r)
        assert answer(client, msg_id, text)[0] == 200
    assert "outside the data part of a packet from webclient" in log_of(r)


# -- encodings are answered --------------------------------------------------------------------

# (bytes of the packet text from the message's text, the status; None: the
# answer has no ID, and the link ends after it)
def utf8_mark(text):
    return b"\xef\xbb\xbf" + text.encode()


def utf16(text):
    return text.encode("utf-16")


def ebcdic_declared(text):
    return b'<?xml version="1.0" encoding="EBCDIC-US"?>' + text.encode()


def doctype_not_ascii(text):
    return '<!DOCTYPE packet [<!ENTITY e "\u00e9">]>'.encode() + text.encode()


def doctype_latin1(text):
    return b'<!DOCTYPE packet [<!ENTITY e "\xe9">]>' + text.encode()


ENCODINGS = {
    "a UTF-8 byte-order mark": (utf8_mark, 200),
    "UTF-16": (utf16, None),
    "EBCDIC declared": (ebcdic_declared, 400),
    "a document type with a letter beyond ASCII": (doctype_not_ascii, 400),
    "a document type with a Latin-1 byte": (doctype_latin1, 400),
}


@pytest.mark.parametrize("encode,status", ENCODINGS.values(), ids=ENCODINGS.keys())
def test_a_packet_in_another_encoding_is_answered(road, encode, status):
    r = road(operators=POOLS)
    with WebClient(str(r.daemon.listener), timeout=30) as client:
        msg_id, text = web_packet(r)
        client.send_raw(encode(text) + b"\0")
        if status is None:
            reply = client.recv(timeout=WAIT)
            assert status_of(reply) == (400, "400 Bad Request")
            with pytest.raises(LinkClosed):
                client.recv(timeout=WAIT)
            assert "Invalid packet received: the packet from webclient" in log_of(r)
            return
        assert status_of(client.recv_reply(msg_id, timeout=WAIT))[0] == status
        # the link serves the next request as before
        msg_id, text = web_packet(r)
        assert answer(client, msg_id, text)[0] == 200
    if status == 400:
        assert "Invalid packet received: " in log_of(r)
