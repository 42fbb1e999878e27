"""What one request may make the daemon build: a web request's items (a
section's and all sections' together) are counted before anything is built
of them and refused 413 with one record; another operator's data part is
held to its size bound and to the attribute bound. A web packet is held to
its own size bound, and elements inside its values count as items."""

import base64
import os
import re
import signal
import threading
import time
import uuid
from pathlib import Path

import pytest

from conftest import IDLE_POOLS, DaemonProcess, client_packet, error_of, write_daemon_config
from test_web_road import codec_name, road, status_of  # noqa: F401 (the fixture)
from webclient import WebClient, build_http_request

BOUND = 100
# The pools start one web worker and no xslt worker: each forks more when
# a request finds none idle.
POOLS = ("<operators><webcp><start_instances>1</start_instances></webcp>"
         "<xslt><start_instances>0</start_instances></xslt></operators>")
LIMITS = (f"<limits><request-items>{BOUND}</request-items>"
          "<data-part-bytes>65536</data-part-bytes></limits>" + POOLS)
# How long a requester or a wait for a record may take: each ends as soon as
# its answer or record comes, so the patience may be long on a busy machine.
WAIT = 60
REFUSED = "http request refused with 413"


def main_log(r):
    return daemon_log(r.daemon)


def daemon_log(daemon):
    return "".join(path.read_text(errors="replace")
                   for path in (daemon.config.parent / "log").glob("*-zaded.log"))


def empty_query(count):
    return "&".join(["a="] * count)


def empty_form(count):
    return [("a", "")] * count


# (query string, posted form, status): the cases differ only in the request
ITEM_CASES = {
    "a post over the bound": ("", empty_form(BOUND + 1), 413),
    "a query over the bound": (empty_query(BOUND + 1), None, 413),
    "sections over the bound together": (empty_query(BOUND // 2 + 1),
                                         empty_form(BOUND // 2 + 1), 413),
    "a post under the bound": ("", empty_form(BOUND // 2), 200),
}


@pytest.mark.parametrize("query,form,status", ITEM_CASES.values(), ids=ITEM_CASES.keys())
def test_a_web_request_with_too_many_items_is_refused_413(road, query, form, status):
    r = road(operators=LIMITS)
    path = r.location + "/" + ("?" + query if query else "")
    got, _, body = r.request(path, *([] if form is None else [form]))
    # Refused at once: a request that waited out a time-out would come back
    # 504 from the front end, not 413.
    assert got == status, body
    log = main_log(r)
    assert log.count(REFUSED) == (1 if status == 413 else 0), log[-3000:]
    if status == 413:
        assert f"the bound is {BOUND} items" in log
        assert "invalid request packet" not in log


def test_a_reload_gives_the_workers_a_new_item_bound(road):
    """The workers are forked processes: on SIGHUP they are renewed, and the
    new bound holds for the next request."""
    r = road(operators=POOLS)
    got, _, _ = r.request(r.location + "/", empty_form(150))
    assert got == 200
    config = r.daemon.config
    config.write_text(config.read_text().replace(
        "</qorhb>", LIMITS.replace(POOLS, "") + "</qorhb>"))
    os.kill(r.daemon.proc.pid, signal.SIGHUP)
    # the record comes once every worker holds the new bound
    deadline = time.monotonic() + WAIT
    while "applied limits/data-part-bytes, limits/request-items" not in main_log(r):
        assert time.monotonic() < deadline, main_log(r)[-3000:]
        time.sleep(0.05)
    got, _, body = r.request(r.location + "/", empty_form(150))
    assert got == 413, body
    assert main_log(r).count(REFUSED) == 1


def test_the_default_bound_is_ten_thousand_items(road):
    r = road(operators=POOLS)
    got, _, _ = r.request(r.location + "/", empty_form(10001))
    assert got == 413
    assert "the bound is 10000 items in a section and in all." in r.daemon.log()


# (data part text, error): other operators' data parts
DATA_CASES = {
    "longer than the bound": ("<process><stylesheet><path>" + "x" * 70000 +
                              "</path></stylesheet></process>",
                              (413, "Request too large: more than 65536 bytes")),
    "more elements than the bound": ("<process><stylesheet><path>a.xsl</path></stylesheet>"
                                     "<d>" + "<e/>" * 2100 + "</d></process>",
                                     (413, "Request too large: more than 2048 elements")),
    "an element of too many attributes": (
        "<process><stylesheet " + " ".join(f"a{i}='v'" for i in range(100)) +
        "><path>a.xsl</path></stylesheet></process>",
        (400, "Bad request: Invalid input given")),
}


@pytest.mark.parametrize("body,error", DATA_CASES.values(), ids=DATA_CASES.keys())
def test_an_xslt_data_part_over_a_bound_is_answered_at_once(road, body, error):
    r = road(operators=LIMITS)
    msg_id = "x-" + uuid.uuid4().hex[:12]
    with WebClient(str(r.daemon.listener), timeout=30) as client:
        client.send(client_packet(msg_id, body, target="xslt"))
        reply = client.recv_reply(msg_id, timeout=WAIT)
    assert error_of(reply) == error


def test_a_large_request_gives_its_memory_back(road):
    # With the bound out of the way a post of many items is built whole;
    # afterwards the worker is back near its size before it.
    r = road(operators="<limits><request-items>1000000</request-items></limits>" + POOLS)
    got, _, body = r.request(r.location + "/", empty_form(200000))
    assert got == 200, body
    deadline = time.monotonic() + WAIT
    while not (found := re.search(r"the worker gave memory back: (\d+) MiB now, "
                                  r"(\d+) MiB before", main_log(r))):
        assert time.monotonic() < deadline, main_log(r)[-3000:]
        time.sleep(0.05)
    after, before = int(found.group(1)), int(found.group(2))
    assert after < before + 32, found.group(0)
    got, _, body = r.request(r.location + "/")
    assert got == 200, body
    assert "has died" not in main_log(r)


def children_private_bytes(r):
    """The private memory (resident pages no other process shares) of the
    daemon's child processes together."""
    total = 0
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            if int(stat.read_text().rsplit(")", 1)[1].split()[1]) != r.daemon.proc.pid:
                continue
            rollup = (stat.parent / "smaps_rollup").read_text()
        except (OSError, IndexError, ValueError):
            continue  # gone meanwhile
        total += 1024 * sum(int(line.split()[1]) for line in rollup.splitlines()
                            if line.startswith(("Private_Clean:", "Private_Dirty:")))
    return total


# Posted values that leave a worker some 15 and 30 MiB larger, less than the
# 32 MiB above its size that once made it give memory back: the cases
# differ only in the size.
LARGE_POSTS = {"1 MiB": 1 << 20, "2 MiB": 2 << 20}


@pytest.mark.parametrize("size", LARGE_POSTS.values(), ids=LARGE_POSTS.keys())
def test_the_workers_give_a_large_requests_memory_back_when_idle(road, size):
    # One web worker serves every request (the next waits in the queue
    # while it finishes the last), and no xslt worker runs: the children
    # measured are that worker, settled after its first requests.
    r = road(operators="<operators><webcp><max_instances>1</max_instances>"
                       "<start_instances>1</start_instances></webcp>"
                       "<xslt><start_instances>0</start_instances></xslt></operators>")
    for _ in range(3):
        assert r.request(r.location + "/", [("a", "small")])[0] == 200
    # Small requests leave the workers below what an idle turn gives back:
    # their size now is the one to come back to.
    before = children_private_bytes(r)
    got, _, body = r.request(r.location + "/", [("a", "x" * size)])
    assert got == 200, body[:2000]
    # Within a tenth, beside the MiB a worker that served no request before
    # grows by with its first one, once the worker's idle turn gave the
    # memory back.
    bound = before * 1.1 + (1 << 20)
    deadline = time.monotonic() + WAIT
    while (after := children_private_bytes(r)) > bound:
        assert time.monotonic() < deadline, (before >> 10, after >> 10, main_log(r)[-2000:])
        time.sleep(0.1)


BYTES_BOUND = 65536
BYTE_LIMITS = (f"<limits><request-items>{BOUND}</request-items>"
               f"<request-bytes>{BYTES_BOUND}</request-bytes></limits>" + POOLS)
FILLER = "FILLER-OF-THE-VALUE"

# What takes the filler's place in one posted value, and the answer.
PACKET_CASES = {
    "more bytes than the bound": ("x" * (BYTES_BOUND + 1), 413, "bytes from"),
    "elements in a value over the item bound": ("<e/>" * (BOUND + 1), 413, "items"),
    "nested elements in a value": ("<e>" * 120 + "</e>" * 120, 413, "items"),
    "under both bounds": ("x" * 1000 + "<e/>" * 10, 200, None),
}


def send_web_packet(r, filler):
    """The status of a web packet sent to the socket whose two query values
    are filler."""
    packet = build_http_request("/cp/", env={"SCRIPT_NAME": "/cp"}, access=["clusteruser"],
                                paths={"xsl": str(r.xsl)}, get={"q": FILLER, "r": FILLER})
    text = packet.to_text().replace(FILLER, filler).encode("utf-8") + b"\0"
    with WebClient(str(r.daemon.listener), timeout=30) as client:
        client.send_raw(text)
        reply = client.recv_reply(packet.msg_id, timeout=WAIT)
    return status_of(reply)[0]


@pytest.mark.parametrize("filler,status,why", PACKET_CASES.values(), ids=PACKET_CASES.keys())
def test_a_web_packet_over_its_bounds_is_refused_413_at_once(road, filler, status, why):
    r = road(operators=BYTE_LIMITS)
    got = send_web_packet(r, filler)
    assert got == status
    log = main_log(r)
    assert log.count(REFUSED) == (1 if status == 413 else 0), log[-3000:]
    if status == 413:
        refused = [line for line in log.splitlines() if REFUSED in line]
        assert why in refused[0], refused


# Markup that could hide where a data part ends, or that looks like its end
# tag. Each stands in a web request's values and in an xslt request's data
# part before what takes the request over a bound (or nothing): the part is
# still cut out unparsed and meets every bound, and one within them is read
# as it is.
HIDING = {
    "a comment holding the end's name": "<!--data>-->",
    "a comment holding the end tag": "<!--</data>-->",
    "a CDATA section holding the end tag": "<![CDATA[</data>]]>",
    "an instruction holding the end tag": "<?pi </data>?>",
    "an attribute value holding the end's name": "<i a='data>'/>",
    "text and an element holding the end's name": "<mydata>data></mydata>",
    "a quote in a comment": "<!-- <i \" -->",
}


@pytest.mark.parametrize("markup", HIDING.values(), ids=HIDING.keys())
def test_markup_in_a_web_packet_leaves_its_bounds_in_force(road, markup):
    r = road(operators=BYTE_LIMITS)
    for filler, status, why in (("x" * (BYTES_BOUND + 1), 413, "bytes from"),
                                ("<e/>" * (BOUND + 1), 413, "items"),
                                ("", 200, None)):
        got = send_web_packet(r, markup + filler)
        assert got == status, (filler[:10], main_log(r)[-3000:])
        refused = [line for line in main_log(r).splitlines() if REFUSED in line]
        if status == 413:
            assert why in refused[-1], refused
    assert len(refused) == 2, refused


# Reads the request it serves: its elements "e" and the text of "mark".
READ_REQUEST_XSL = """<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="text"/><xsl:param name="request"/>
  <xsl:template match="/">
    <xsl:value-of select="concat(count($request//e), '|', $request//mark)"/>
  </xsl:template>
</xsl:stylesheet>
"""


@pytest.mark.parametrize("markup", HIDING.values(), ids=HIDING.keys())
def test_markup_in_an_xslt_data_part_leaves_its_bounds_in_force(road, markup):
    r = road(operators=LIMITS)
    source = base64.b64encode(READ_REQUEST_XSL.encode()).decode()
    for filler, answer in (("<e/>" * 2100, (413, "Request too large: more than 2048 elements")),
                           ("<t>" + "x" * 70000 + "</t>",
                            (413, "Request too large: more than 65536 bytes")),
                           ("<e/><e/>", "2|read")):
        msg_id = "x-" + uuid.uuid4().hex[:12]
        body = (f"<process><stylesheet><source>{source}</source></stylesheet>"
                f"<d>{markup}{filler}<mark>read</mark></d></process>")
        with WebClient(str(r.daemon.listener), timeout=30) as client:
            client.send(client_packet(msg_id, body, target="xslt"))
            reply = client.recv_reply(msg_id, timeout=WAIT)
        if isinstance(answer, tuple):
            assert error_of(reply) == answer
        else:
            assert error_of(reply) is None, reply.to_text()
            output = reply.root.find("data/output")
            assert base64.b64decode(output.text or "").decode() == answer


def sized_packet(r, size):
    """A web request packet of exactly size bytes (its NUL not counted)."""
    packet = build_http_request("/cp/", env={"SCRIPT_NAME": "/cp"}, access=["clusteruser"],
                                paths={"xsl": str(r.xsl)}, get={"q": FILLER, "r": FILLER})
    text = packet.to_text().replace(FILLER, "")
    filled = packet.to_text().replace(FILLER, "x" * (size - len(text)), 1).replace(FILLER, "")
    assert len(filled.encode("utf-8")) == size
    return packet.msg_id, filled.encode("utf-8") + b"\0"


def status_then_usable(r, client, size):
    """The status a packet of size bytes gets on the client's link; then a
    small packet on the same link is still served."""
    msg_id, text = sized_packet(r, size)
    client.send_raw(text)
    status = status_of(client.recv_reply(msg_id, timeout=WAIT))[0]
    small_id, small = sized_packet(r, 2000)
    client.send_raw(small)
    assert status_of(client.recv_reply(small_id, timeout=WAIT))[0] == 200
    return status


# The packet's size against the bound, and its answer: the size counts what
# the client sent, not the routing attributes the daemon adds.
SIZE_CASES = {
    "at the bound": (BYTES_BOUND, 200),
    "one byte over": (BYTES_BOUND + 1, 413),
    "thirty times the bound": (30 * BYTES_BOUND, 413),
}


@pytest.mark.parametrize("size,status", SIZE_CASES.values(), ids=SIZE_CASES.keys())
def test_a_web_packet_is_held_to_its_bound_as_the_client_sent_it(road, size, status):
    r = road(operators=BYTE_LIMITS)
    with WebClient(str(r.daemon.listener), timeout=30) as client:
        assert status_then_usable(r, client, size) == status
    refused = [line for line in main_log(r).splitlines() if REFUSED in line]
    assert len(refused) == (1 if status == 413 else 0), refused
    if size == BYTES_BOUND + 1:
        assert f" {size} bytes from webclient" in refused[0], refused


def test_ten_large_packets_at_once_are_each_answered_413_on_a_link_that_stays(tmp_path):
    # Three of these packets held whole at once would take the input of all
    # links past its bound (64 MiB here); each is refused once it passes the
    # request bound instead, and its link goes on. The default bound (16 MiB)
    # would refuse them too: each refusal's record names the bound set here.
    config, listener = write_daemon_config(tmp_path / "daemon",
                                           f"unix:{tmp_path / 'no-agent.sock'}")
    config.write_text(config.read_text().replace(
        "</listener>", "</listener><input-buffer-limit>64</input-buffer-limit>", 1).replace(
        "</qorhb>", "<limits><request-bytes>1048576</request-bytes></limits>"
        f"<operators>{IDLE_POOLS}</operators></qorhb>", 1))
    daemon = DaemonProcess(config, listener)
    version = (f'<packet version="4.5.0" type="2" id="{{}}" target="{daemon.service}">'
               f'<data><getVersion>{{}}</getVersion></data></packet>')
    data = codec_name(1307)
    results = {}

    def send(number):
        with daemon.webclient(WAIT) as client:
            client.send_raw(version.format("large", "x" * 30_000_000).encode() + b"\0")
            status = status_of(client.recv_reply("large", WAIT))[0]
            client.send(version.format("small", ""))
            usable = client.recv_reply("small", WAIT).root.findtext(f"{data}/version")
            results[number] = (status, usable)

    try:
        threads = [threading.Thread(target=send, args=(number,)) for number in range(10)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        log = daemon_log(daemon)
    finally:
        daemon.stop()
    assert results == {number: (413, "40500") for number in range(10)}, log[-3000:]
    assert "would exceed" not in log, log[-3000:]
    refused = [line for line in log.splitlines() if REFUSED in line]
    assert len(refused) == 10, refused
    assert all(line.endswith("the bound is 1048576 bytes.") for line in refused), refused
