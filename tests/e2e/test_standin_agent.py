"""The stand-in agent on its own: greeting, log-on, services, answers in
chunks, events, every fault switch, and the TCP, TLS and stdio links.

These tests talk to the stand-in as the daemon does, through the NUL-framed
packet link of the web client module; no daemon is needed.
"""

import base64
import contextlib
import itertools
import json
import math
import socket
import subprocess
import threading
import time
import xml.etree.ElementTree as ET

import pytest

from conftest import (AGENT_SCRIPT, COOKIE, ELEMENTS, PYTHON, TEST_SCENARIO, WEBCLIENT_DIR,
                      AgentControl, element_table, error_of, fake_ssh_env, packet, scenario_with,
                      write_daemon_config)
from kxstandin import codec, routing
from webclient import Connection, LinkClosed, WebClient, http_response

T = element_table()
N = T.name

DATA, SYSTEM, ERROR, CODE, TEXT, OK = (N(i) for i in (1307, 1044, 1396, 1405, 1224, 1404))
LOGIN, PASSWORD, CONFIG_QUERY, SUBSCRIBE, NAME, VALUE = (
    N(i) for i in (1630, 1032, 1438, 1428, 1026, 1018))
CHUNK_INDEX = N(1651)
WEBCLIENT = WEBCLIENT_DIR / "webclient.py"


def config_query(msg_id):
    return packet(msg_id, f"<{SYSTEM}><{CONFIG_QUERY}/></{SYSTEM}>")


def echo(msg_id, payload):
    return packet(msg_id, payload, target="echo")


def login(msg_id, user, password, realm=None, raw_password=None):
    realm_element = f"<realm>{realm}</realm>" if realm is not None else ""
    secret = raw_password if raw_password is not None else base64.b64encode(
        password.encode()).decode()
    return packet(msg_id, f"<{SYSTEM}><{LOGIN}><login_name>{user}</login_name>{realm_element}"
                          f"<{PASSWORD}>{secret}</{PASSWORD}></{LOGIN}></{SYSTEM}>")


def logged_in(agent, kind="tcp", user="admin", password="secret"):
    link = agent.connect(kind)
    link.send(login("login", user, password))
    reply = link.recv()
    assert error_of(reply) is None, reply
    return link


# -- greeting ---------------------------------------------------------------------------


def test_greeting_names_each_connection(agent):
    first = agent.connect()
    second = agent.connect()
    for link in (first, second):
        greeting = link.greeting
        assert greeting.get("version") == "4.5.0"
        assert routing.origin(greeting) == "kxagent"
        assert greeting.msg_id == ""
        assert link.name.startswith("agentconn")
    assert int(second.name[len("agentconn"):]) == int(first.name[len("agentconn"):]) + 1
    names = {l["name"] for l in agent.control("state")["links"]}
    assert {first.name, second.name} <= names


# -- answers: ID, addressing, cookie -------------------------------------------------------


def test_configuration_query_answers_with_master_and_echoes_routing(agent):
    link = agent.connect()
    link.send(config_query("5"))
    reply = link.recv()
    assert reply.msg_id == "5"
    assert routing.target(reply) == "agentconn1"  # the request's origin
    assert routing.origin(reply) == "system"
    cookie = reply.child("cookie")
    assert ET.tostring(cookie, encoding="unicode") == COOKIE
    master = reply.root.find(f"{DATA}/{CONFIG_QUERY}/master")
    assert master.find("eid").text == "11111111-2222-3333-4444-555555555555"
    assert master.find("name").text == "hw1"
    assert reply.type_flags & 0x1 == 0


def test_answer_keeps_the_session(agent):
    link = agent.connect()
    text = config_query("s").replace("<packet ", '<packet session="abc" session_id="17" ', 1)
    link.send(text)
    reply = link.recv()
    assert routing.session(reply) == "abc" and routing.session_id(reply) == "17"


def test_answer_without_cookie_has_none_and_request_without_reply_flag_is_answered(agent):
    link = agent.connect()
    link.send(packet("6", f"<{SYSTEM}><{CONFIG_QUERY}/></{SYSTEM}>", type_flags=0, cookie=False))
    reply = link.recv()
    assert reply.msg_id == "6" and reply.child("cookie") is None


def test_configuration_record_from_scenario(start_agent):
    record = {"master": {"eid": "e-1", "name": "m"}, "nodes": [{"name": "a"}, {"name": "b"}]}
    agent = start_agent(scenario=scenario_with(configuration=record))
    link = agent.connect()
    link.send(config_query("1"))
    configuration = link.recv().root.find(f"{DATA}/{CONFIG_QUERY}")
    assert configuration.find("master/eid").text == "e-1"
    assert [n.find("name").text for n in configuration.findall("nodes")] == ["a", "b"]


@pytest.mark.parametrize("body, target, code", [
    ("<whatever/>", "nosuchservice", 404),
    ("<nothing/>", "", 404),
    (f"<{SYSTEM}><nosuchcommand/></{SYSTEM}>", "", 405),
    (f"<{SYSTEM}/>", "system", 400),
    ("", "pager2", 400),
])
def test_unknown_requests_get_the_error_form(agent, body, target, code):
    link = agent.connect()
    link.send(packet("e1", body, target=target))
    reply = link.recv()
    assert reply.msg_id == "e1"
    assert routing.target(reply) == "agentconn1"
    assert reply.child("cookie") is not None
    got_code, text = error_of(reply)
    assert got_code == code and text


def test_echo_copies_the_data_part(agent):
    link = agent.connect()
    link.send(echo("7", '<a x="1">t<b>u</b></a><c/>'))
    reply = link.recv()
    assert reply.msg_id == "7"
    data = reply.data
    assert [c.tag for c in data] == ["a", "c"]
    assert data.find("a").get("x") == "1" and data.find("a/b").text == "u"


def test_messages_split_and_merged_on_the_wire(agent):
    link = agent.connect()
    one, two = codec.frame(echo("s1", "<x/>")), codec.frame(echo("s2", "<y/>"))
    both = one + two
    link.send_raw(both[:7])
    time.sleep(0.05)
    link.send_raw(both[7:len(one) + 3])
    time.sleep(0.05)
    link.send_raw(both[len(one) + 3:])
    assert [link.recv().msg_id for _ in range(2)] == ["s1", "s2"]


def test_malformed_request_is_skipped_and_the_link_lives(agent):
    link = agent.connect()
    link.send("<packet><data><unclosed></packet>")
    link.send("\xff garbage")
    link.send("<notapacket/>")
    link.send(echo("after", "<x/>"))
    assert link.recv().msg_id == "after"
    assert len(agent.journal(kind="malformed")) == 3


# -- log-on ------------------------------------------------------------------------


@pytest.mark.parametrize("user, password, realm, accepted", [
    ("admin", "secret", None, True),
    ("admin", "wrong", None, False),
    ("admin", "", None, False),
    ("nobody", "secret", None, False),
    ("gone", "old", None, False),  # disabled
    ("viewer", "look", "panel", True),
    ("viewer", "look", None, True),
    ("viewer", "look", "other", False),
])
def test_login_by_user_table(agent, user, password, realm, accepted):
    link = agent.connect("tcp")
    link.send(login("l1", user, password, realm))
    reply = link.recv()
    assert reply.msg_id == "l1"
    token = reply.root.find(f"{DATA}/{SYSTEM}/token")
    if accepted:
        assert error_of(reply) is None
        assert token is not None
        expected = next(u for u in TEST_SCENARIO["users"] if u["name"] == user)
        assert token.find("user_sid").text == expected["sids"][0]
        assert token.find("auth_name/login_name").text == user
    else:
        assert token is None
        assert error_of(reply) == (403, "authentication failed")


def test_login_token_lists_group_sids(agent):
    link = agent.connect("tcp")
    link.send(login("l1", "admin", "secret"))
    token = link.recv().root.find(f"{DATA}/{SYSTEM}/token")
    assert [s.text for s in token.findall("sids/sid")] == ["S-1-5-21-7-512"]


@pytest.mark.parametrize("raw_password, text", [
    ("%%%not-base64%%%", "password is not Base64 text"),
])
def test_login_with_undecodable_password(agent, raw_password, text):
    link = agent.connect("tcp")
    link.send(login("l1", "admin", None, raw_password=raw_password))
    assert error_of(link.recv()) == (400, text)


def test_login_without_password(agent):
    link = agent.connect("tcp")
    link.send(packet("l2", f"<{SYSTEM}><{LOGIN}><login_name>admin</login_name></{LOGIN}>"
                           f"</{SYSTEM}>"))
    assert error_of(link.recv()) == (400, "password is missing")


def test_remote_link_refuses_requests_before_login(agent):
    link = agent.connect("tcp")
    link.send(config_query("c1"))
    assert error_of(link.recv()) == (401, "login required")
    link.send(login("l1", "admin", "wrong"))
    assert error_of(link.recv())[0] == 403
    link.send(config_query("c2"))
    assert error_of(link.recv())[0] == 401
    link.send(login("l2", "admin", "secret"))
    assert error_of(link.recv()) is None
    link.send(config_query("c3"))
    reply = link.recv()
    assert reply.msg_id == "c3" and error_of(reply) is None


def test_local_link_needs_no_login(agent):
    link = agent.connect("unix")
    link.send(config_query("c1"))
    assert error_of(link.recv()) is None


def test_login_mode_always_from_scenario(start_agent):
    agent = start_agent(scenario=scenario_with(agent={"login": "always"}))
    link = agent.connect("unix")
    link.send(config_query("c1"))
    assert error_of(link.recv())[0] == 401


def test_users_changed_at_run_time(agent):
    users = [{"name": "late", "password": "pw", "sids": ["S-1-9"]}]
    agent.control("scenario", key="users", value=users)
    try:
        link = agent.connect("tcp")
        link.send(login("l1", "late", "pw"))
        assert error_of(link.recv()) is None
        link.send(login("l2", "admin", "secret"))
        assert error_of(link.recv())[0] == 403
    finally:
        agent.control("scenario", key="users", value=TEST_SCENARIO["users"])


# -- chunked answers --------------------------------------------------------------------


def reassemble(chunks):
    """What the daemon rebuilds from chunks: data/<source> holding the
    children of the reassembled document's root."""
    payload = b""
    for chunk in chunks:
        source = codec.first_child(chunk.data)
        payload += codec.b64decode(source.find(f"block/{DATA}").text)
    root = ET.fromstring(payload)
    assert root.tag == codec.first_child(chunks[-1].data).tag
    return root


def read_chunks(link, first=None):
    chunks = [first if first is not None else link.recv()]
    while not chunks[-1].type_flags & codec.FLAG_LAST_CHUNK:
        chunks.append(link.recv())
    return chunks


def big_payload(size):
    """An element <blob> whose text form is exactly size bytes."""
    return f"<blob><part>{'x' * (size - 26)}</part></blob>"


@pytest.mark.parametrize("size, chunked", [
    (100, False), (3000, False), (4500, True), (5000, True), (10240, True), (65000, True),
])
def test_answers_above_the_threshold_come_in_chunks(agent, size, chunked):
    link = agent.connect()
    link.send(echo("big", big_payload(size)))
    first = link.recv()
    assert bool(first.type_flags & codec.FLAG_CHUNK) == chunked
    if not chunked:
        assert len(first.to_text()) <= 4096
        assert first.data.find("blob/part").text == "x" * (size - 26)
        return
    chunks = read_chunks(link, first)
    assert len(chunks) == math.ceil(size / 1024)
    for number, chunk in enumerate(chunks):
        assert chunk.msg_id == "big"
        assert routing.target(chunk) == "agentconn1"
        assert chunk.child("cookie") is not None
        flags = chunk.type_flags
        assert flags & codec.FLAG_CHUNK
        assert bool(flags & codec.FLAG_FIRST_CHUNK) == (number == 0)
        assert bool(flags & codec.FLAG_LAST_CHUNK) == (number == len(chunks) - 1)
        assert int(codec.first_child(chunk.data).find(f"block/{CHUNK_INDEX}").text) == number
    root = reassemble(chunks)
    assert root.find("part").text == "x" * (size - 26)


def test_error_answers_are_never_chunked(agent):
    link = agent.connect()
    link.send(packet("e", "<x>" + "y" * 10000 + "</x>", target="nosuch"))
    reply = link.recv()
    assert not reply.type_flags & codec.FLAG_CHUNK and error_of(reply)[0] == 404


# -- the heartbeat's probe ------------------------------------------------------------------

PING, GET_INFO, ENVIRONMENTS, MASK, ENVIRONMENT = (N(i) for i in (1460, 3115, 3020, 3206, 3207))
# Environments in the large answer: building its text and chunks keeps the
# agent busy far longer than the probe takes.
MANY = 20000


def test_a_probe_is_answered_while_a_large_answer_is_built(start_agent):
    """The daemon's heartbeat probes the agent (data/system/ping) when a
    request has waited a moment, and takes an agent whose probe stays
    unanswered for under a second as hung. A probe sent once the agent has
    read a request for every environment is answered before that large
    answer; the large answer comes whole, and ordinary answers keep the
    order of their requests around it."""
    environments = [{"eid": f"e-{i:05}", "name": f"ct{i:05}", "type": "container"}
                    for i in range(MANY)]
    # chunked as the bundled scenario does: 16 KiB each
    agent = start_agent(scenario=scenario_with(environments=environments, agent={}))
    link = agent.connect(timeout=60.0)
    link.send(config_query("before") + "\0"
              + packet("all", f"<{GET_INFO}><{ENVIRONMENTS}/><{MASK}>4294967295</{MASK}>"
                              f"</{GET_INFO}>", target="servergroup"))
    agent.wait_journal(lambda e: e["kind"] == "request" and e.get("id") == "all", 60)
    link.send(packet("probe", f"<{SYSTEM}><{PING}/></{SYSTEM}>") + "\0" + config_query("after"))

    arrived = []  # message IDs in the order they came, one per chunk
    chunks = []
    while "after" not in arrived:
        message = link.recv()
        arrived.append(message.msg_id)
        if message.msg_id == "all":
            chunks.append(message)
        elif message.msg_id == "probe":
            assert message.data.find(OK) is not None, message.to_text()
    runs = [f"{i} x{len(list(group))}" for i, group in itertools.groupby(arrived)]
    assert "probe" in arrived and "all" in arrived, runs
    assert arrived.index("probe") < arrived.index("all"), f"the probe waited: {runs}"
    ordinary = [i for i, _ in itertools.groupby(i for i in arrived if i != "probe")]
    assert ordinary == ["before", "all", "after"], runs
    assert chunks[-1].type_flags & codec.FLAG_LAST_CHUNK
    names = [e.find(NAME).text for e in reassemble(chunks).findall(ENVIRONMENT)]
    assert names == [env["name"] for env in environments]


# -- subscriptions and events -------------------------------------------------------------


def subscribe(link, msg_id, *names):
    body = "".join(f"<{NAME}>{n}</{NAME}>" for n in names)
    link.send(packet(msg_id, f"<{SYSTEM}><{SUBSCRIBE}>{body}</{SUBSCRIBE}></{SYSTEM}>"))
    reply = link.recv()
    assert reply.data.find(OK) is not None
    return reply


def test_events_reach_subscribed_names_only(agent):
    link = agent.connect()
    other = agent.connect()
    subscribe(link, "s1", "env_status", "progress", "")
    assert agent.control("event", name="env_status", xml="<status><eid>e1</eid></status>")[
        "sent"] == 1
    event = link.recv()
    assert routing.target(event) == "env_status"
    assert event.msg_id == ""
    assert event.data.find("status/eid").text == "e1"
    assert agent.control("event", name="unheard", xml="<x/>")["sent"] == 0
    assert link.expect_silence(0.2) and other.expect_silence(0.05)
    links = {l["name"]: l for l in agent.control("state")["links"]}
    assert links[link.name]["subscriptions"] == ["env_status", "progress"]


def test_event_to_one_named_link(agent):
    link = agent.connect()
    assert agent.control("event", name="direct", xml="<a/><b/>", connection=link.name)[
        "sent"] == 1
    assert [c.tag for c in link.recv().data] == ["a", "b"]


def test_events_wait_for_login_on_remote_links(agent):
    link = agent.connect("tcp")
    assert agent.control("event", name="x", connection=link.name)["sent"] == 0


def test_bad_event_xml_is_refused(agent):
    with pytest.raises(RuntimeError, match="well-formed"):
        agent.control("event", name="x", xml="<a>")


# -- pager2 and op_log: the stale-task finisher's requests ---------------------------------


def stale_task_query(msg_id):
    n = N
    query = (f"<{n(1740)}><{n(1009)}>vOpLogs</{n(1009)}><{n(1741)}>id</{n(1741)}>"
             f"<{n(1742)}><{n(2235)}>"
             f"<{n(2231)}><{n(1741)}>op</{n(1741)}><{n(1018)}>xslt.%</{n(1018)}></{n(2231)}>"
             f"<{n(2236)}>"
             f"<{n(2225)}><{n(1741)}>status</{n(1741)}><{n(1018)}>1</{n(1018)}></{n(2225)}>"
             f"<{n(2225)}><{n(1741)}>status</{n(1741)}><{n(1018)}>2</{n(1018)}></{n(2225)}>"
             f"</{n(2236)}></{n(2235)}></{n(1742)}></{n(1740)}>")
    return packet(msg_id, query, target="pager2")


def rows_of(reply):
    row_set = reply.data.find(N(1744))
    assert row_set is not None, reply
    return [[codec.b64decode(v.text).decode() for v in row.findall(VALUE)]
            for row in row_set.findall(N(1739))]


def test_pager2_finds_the_stale_tasks(agent):
    link = agent.connect()
    link.send(stale_task_query("p1"))
    reply = link.recv()
    assert reply.msg_id == "p1" and routing.origin(reply) == "pager2"
    assert rows_of(reply) == [["op-1"], ["op-2"]]


def test_pager2_without_filter_and_fields_lists_everything(agent):
    link = agent.connect()
    link.send(packet("p2", f"<{N(1740)}><{N(1009)}>vOpLogs</{N(1009)}></{N(1740)}>",
                     target="pager2"))
    rows = rows_of(link.recv())
    assert [r[0] for r in rows] == ["op-1", "op-2", "op-3", "op-4"]
    assert rows[0] == ["op-1", "xslt.process", "1"]


@pytest.mark.parametrize("body, text", [
    (f"<{N(1009)}>vNothing</{N(1009)}>", "unknown view vNothing"),
    (f"<{N(1009)}>vOpLogs</{N(1009)}><{N(1742)}><bogus/></{N(1742)}>",
     "unknown filter element bogus"),
    (f"<{N(1009)}>vOpLogs</{N(1009)}><{N(1742)}><{N(2225)}><{N(1741)}>id</{N(1741)}>"
     f"</{N(2225)}></{N(1742)}>", f"incomplete comparison {N(2225)}"),
])
def test_pager2_refuses_bad_queries(agent, body, text):
    link = agent.connect()
    link.send(packet("p3", f"<{N(1740)}>{body}</{N(1740)}>", target="pager2"))
    assert error_of(link.recv()) == (400, text)


def test_op_log_put_ops_closes_entries(start_agent):
    agent = start_agent()
    link = agent.connect()
    records = "".join(
        f"<{N(1612)}><id>{i}</id><info><message>The kxcp service was restarted.</message>"
        f"</info><progress>100</progress><status>4</status><code>0</code></{N(1612)}>"
        for i in ("op-1", "op-2", "op-new"))
    records += f"<{N(1612)}><status>4</status></{N(1612)}>"  # no ID: skipped
    link.send(packet("o1", f"<{N(1898)}><{N(2042)}>{records}</{N(2042)}></{N(1898)}>",
                     target="op_log"))
    reply = link.recv()
    assert reply.msg_id == "o1" and reply.data.find(OK) is not None
    link.send(stale_task_query("p1"))
    assert rows_of(link.recv()) == []
    entries = {e["id"]: e for e in agent.control("scenario")["scenario"]["op_logs"]}
    assert entries["op-1"]["message"] == "The kxcp service was restarted."
    assert entries["op-1"]["closed"] is True and entries["op-new"]["status"] == "4"
    assert entries["op-4"]["status"] == 1 and len(entries) == 5


# -- fault switches ----------------------------------------------------------------------


def test_fault_no_reply_then_normal(agent):
    link = agent.connect()
    agent.fault("no_reply", count=1)
    link.send(echo("1", "<x/>"))
    assert link.expect_silence(0.3)
    link.send(echo("2", "<x/>"))
    assert link.recv().msg_id == "2"


# A delay fault's time when it names none (the stand-in's default).
DEFAULT_DELAY = 1


def test_fault_delay_lets_later_answers_overtake(agent):
    """The slow answer waits the seconds its fault names, not the default:
    the stand-in notes the time it draws for each delayed message."""
    link = agent.connect()
    agent.fault("delay", seconds=0.4, count=1)
    started = time.monotonic()
    # Both requests in one write: the agent reads them together and answers
    # the second before its loop can run the first one's timer, however
    # long this process waits between its own steps.
    link.send_raw(codec.frame(echo("slow", "<x/>")) + codec.frame(echo("fast", "<x/>")))
    assert link.recv(30).msg_id == "fast"
    assert link.recv(30).msg_id == "slow"
    assert time.monotonic() - started >= 0.4
    drawn = {e["id"]: e["seconds"] for e in agent.journal("delay")}
    assert drawn == {"slow": 0.4}, f"delays drawn {drawn}; the default is {DEFAULT_DELAY} s"


def test_fault_hold_keeps_the_answer_until_its_file_exists(agent, tmp_path):
    link = agent.connect()
    release = tmp_path / "release"
    agent.fault("hold", file=str(release), count=1)
    link.send(echo("held", "<x/>"))
    link.send(echo("free", "<x/>"))
    assert link.recv(30).msg_id == "free", "a later answer overtakes the held one"
    assert link.expect_silence(0.3), "held until the file exists"
    release.touch()
    assert link.recv(30).msg_id == "held"


def test_fault_delay_up_to_draws_each_answers_time_in_the_range(agent):
    link = agent.connect()
    agent.fault("delay", seconds=0.2, up_to=0.6, match={"service": "echo"})
    took = []
    for n in range(6):
        started = time.monotonic()
        link.send(echo(str(n), "<x/>"))
        assert link.recv(30).msg_id == str(n)
        took.append(time.monotonic() - started)
    # The times drawn, as the stand-in notes them; each answer waited its own
    # (a busy machine only adds to the time an answer took).
    drawn = {e["id"]: e["seconds"] for e in agent.journal("delay")}
    assert sorted(drawn) == [str(n) for n in range(6)], drawn
    assert all(0.2 <= s <= 0.6 for s in drawn.values()), drawn
    assert all(took[n] >= drawn[str(n)] for n in range(6)), (took, drawn)
    assert max(drawn.values()) - min(drawn.values()) > 0.01, "drawn anew for each answer"


def test_fault_foreign_id_then_the_real_answer(agent):
    link = agent.connect()
    agent.fault("foreign_id", count=1)
    link.send(echo("5", "<x/>"))
    assert link.recv().msg_id == "foreign-5"
    assert link.recv().msg_id == "5"


def test_fault_foreign_id_alone(agent):
    link = agent.connect()
    agent.fault("foreign_id", id="other", follow=False, count=1)
    link.send(echo("5", "<x/>"))
    assert link.recv().msg_id == "other"
    assert link.expect_silence(0.2)


def test_fault_idless_error(agent):
    link = agent.connect()
    agent.fault("idless_error", code=77, text="agent is busy", count=1)
    link.send(echo("5", "<x/>"))
    reply = link.recv()
    assert reply.msg_id == "" and reply.get("id") is None
    assert error_of(reply) == (77, "agent is busy")


def test_fault_progress_first(agent):
    link = agent.connect()
    agent.fault("progress_first", count=1)
    link.send(echo("5", "<x/>"))
    interim, final = link.recv(), link.recv()
    assert interim.msg_id == final.msg_id == "5"
    assert interim.type_flags & codec.FLAG_PROGRESS and not final.type_flags & codec.FLAG_PROGRESS


@pytest.mark.parametrize("partial", [False, True])
def test_fault_drop_closes_the_link(agent, partial):
    link = agent.connect()
    agent.fault("drop", partial=partial, count=1)
    link.send(echo("5", "<x>" + "y" * 100 + "</x>"))
    with pytest.raises(LinkClosed) as closed:
        link.recv()
    assert ("0 bytes pending" in str(closed.value)) != partial


@pytest.mark.parametrize("kind, spec, expected_indices, first_flags", [
    ("chunked", {"size": 40}, None, 0x140),
    ("chunk_gap", {"size": 40}, "gap1", 0x140),
    ("chunk_gap", {"size": 40, "skip": 2}, "gap2", 0x140),
    ("chunk_no_first", {"size": 40}, None, 0x100),
    ("chunk_first_last", {}, [0], 0x1C0),
])
def test_fault_chunk_sequences(agent, kind, spec, expected_indices, first_flags):
    """Each chunk carries the fault's "size" bytes (the last the rest), not
    the default 64's; the one chunk flagged first and last, all of them."""
    link = agent.connect()
    agent.fault(kind, count=1, **spec)
    link.send(echo("5", "<a><b>" + "z" * 100 + "</b></a>"))
    chunks = read_chunks(link)
    blocks = [codec.first_child(c.data).find("block") for c in chunks]
    indices = [int(b.find(CHUNK_INDEX).text) for b in blocks]
    sizes = [len(codec.b64decode(b.find(DATA).text)) for b in blocks]
    size = spec.get("size", sum(sizes))
    assert sizes == [min(size, sum(sizes) - start) for start in range(0, sum(sizes), size)], \
        f"bytes per chunk {sizes}, asked for {size}"
    count = len(chunks)
    if expected_indices == "gap1":
        expected_indices = [0] + list(range(2, count + 1))
    elif expected_indices == "gap2":
        expected_indices = [0, 1] + list(range(3, count + 1))
    elif expected_indices is None:
        expected_indices = list(range(count))
    assert indices == expected_indices
    assert chunks[0].type_flags == first_flags
    assert reassemble(chunks).find("b").text == "z" * 100
    link.send(echo("6", "<x/>"))  # the fault was spent
    assert not link.recv().type_flags & codec.FLAG_CHUNK


def test_fault_refuse_login_once(agent):
    agent.fault("refuse_login", count=1)
    link = agent.connect("tcp")
    link.send(login("l1", "admin", "secret"))
    assert error_of(link.recv()) == (403, "authentication failed")
    link.send(login("l2", "admin", "secret"))
    assert error_of(link.recv()) is None


def test_fault_malformed_answer(agent):
    link = agent.connect()
    agent.fault("malformed", count=1)
    link.send(echo("5", "<x/>"))
    raw = link.recv_raw()
    with pytest.raises(codec.DecodeError):
        codec.decode(raw)
    agent.fault("malformed", bytes="\u00e4 not xml", count=1)
    link.send(echo("6", "<x/>"))
    assert link.recv_raw() == "\u00e4 not xml".encode()
    link.send(echo("7", "<x/>"))
    assert link.recv().msg_id == "7"


def test_fault_matches_by_service_command_and_id(agent):
    link = agent.connect()
    agent.fault("no_reply", match={"service": "pager2"})
    agent.fault("no_reply", match={"id": "skip-me"})
    agent.fault("no_reply", match={"command": CONFIG_QUERY})
    link.send(echo("a", "<x/>"))
    assert link.recv().msg_id == "a"
    for request in (stale_task_query("b"), echo("skip-me", "<x/>"), config_query("c")):
        link.send(request)
    assert link.expect_silence(0.3)
    assert len(agent.control("state")["faults"]) == 3  # no count: they stay


def test_fault_matches_one_connection(agent):
    first, second = agent.connect(), agent.connect()
    agent.fault("no_reply", match={"connection": second.name})
    first.send(echo("1", "<x/>"))
    second.send(echo("2", "<x/>"))
    assert first.recv().msg_id == "1"
    assert second.expect_silence(0.2)


@pytest.mark.parametrize("kind, check", [
    ("no_reply", "silent"),
    ("malformed", "malformed"),
    ("drop", "closed"),
    ("error", "error"),
])
def test_fault_on_the_greeting(agent, kind, check):
    words = {"code": 503, "text": "too many links"} if kind == "error" else {}
    agent.fault(kind, match={"on": "greeting"}, count=1, **words)
    link = agent.connect(greet=False)
    if check == "error":  # addressed to the link as a greeting is, without an ID
        refusal = link.recv()
        assert routing.target(refusal).startswith("agentconn")
        assert refusal.msg_id == ""
        assert error_of(refusal) == (503, "too many links")
    elif check == "silent":
        assert link.expect_silence(0.2)
        link.send(echo("1", "<x/>"))  # requests are still served
        assert link.recv().msg_id == "1"
    elif check == "malformed":
        with pytest.raises(codec.DecodeError):
            link.recv()
    else:
        with pytest.raises(LinkClosed):
            link.recv()
    assert agent.connect().greeting is not None  # the fault was spent


def test_fault_delayed_greeting(agent):
    agent.fault("delay", seconds=0.3, match={"on": "greeting"}, count=1)
    started = time.monotonic()
    link = agent.connect(greet=False)
    assert routing.target(link.recv(30)).startswith("agentconn")
    assert time.monotonic() - started >= 0.3
    [held] = agent.journal("delay")
    assert held["seconds"] == 0.3, f"held {held}; the default is {DEFAULT_DELAY} s"
    greeting = agent.wait_journal(lambda e: e["kind"] == "greeting", 30)
    assert greeting["time"] - held["time"] >= 0.29, (held, greeting)  # wall clock


@pytest.mark.parametrize("spec, message", [
    ({"kind": "explode"}, "unknown fault kind"),
    ({"kind": "delay", "seconds": -1}, "'seconds'"),
    ({"kind": "delay", "seconds": 2, "up_to": 1}, "'up_to'"),
    ({"kind": "delay", "up_to": "2"}, "'up_to'"),
    ({"kind": "delay", "match": {"colour": "red"}}, "unknown match keys"),
    ({"kind": "foreign_id", "match": {"on": "greeting"}}, "cannot hit a greeting"),
    ({"kind": "no_reply", "count": 0}, "'count'"),
    ({"kind": "hold"}, "'file' that releases it"),
    ({"kind": "hold", "file": 3}, "'file' must be a text"),
    ({"kind": "idless_error", "code": "500"}, "'code' must be an integer"),
    ({"kind": "malformed", "bytes": 7}, "'bytes' must be a text"),
    ("delay", "JSON object"),
])
def test_bad_fault_switches_are_refused(agent, spec, message):
    with pytest.raises(RuntimeError, match=message):
        agent.control("fault", fault=spec)


def test_faults_from_the_scenario(start_agent):
    agent = start_agent(scenario=scenario_with(
        faults=[{"kind": "idless_error", "match": {"service": "echo"}, "count": 1}]))
    link = agent.connect()
    link.send(echo("1", "<x/>"))
    assert link.recv().msg_id == ""
    link.send(echo("2", "<x/>"))
    assert link.recv().msg_id == "2"


def test_drop_command_closes_links(agent):
    link = agent.connect()
    assert agent.control("drop", connection=link.name)["dropped"] == [link.name]
    with pytest.raises(LinkClosed):
        link.recv()


def test_journal_records_requests_and_answers(agent):
    link = agent.connect()
    link.send(config_query("j1"))
    link.recv()
    request = agent.wait_journal(lambda e: e["dir"] == "in" and e.get("id") == "j1", 30)
    assert request["service"] == "system" and request["command"] == CONFIG_QUERY
    assert CONFIG_QUERY in request["text"]
    answer = agent.wait_journal(lambda e: e["dir"] == "out" and e.get("id") == "j1", 30)
    assert answer["kind"] == "reply" and answer["conn"] == link.name


# -- TLS and stdio links ------------------------------------------------------------------


def test_tls_link(start_agent, tls_files):
    agent = start_agent(listen=("tls",), tls_files=tls_files)
    link = agent.connect("tls")
    assert link.name.startswith("agentconn")
    link.send(config_query("c1"))
    assert error_of(link.recv())[0] == 401
    link.send(login("l1", "admin", "secret"))
    assert error_of(link.recv()) is None
    link.send(config_query("c2"))
    assert link.recv().root.find(f"{DATA}/{CONFIG_QUERY}") is not None


def test_tls_listener_without_certificate_fails_to_start(start_agent):
    with pytest.raises(RuntimeError, match="needs --cert and --key"):
        start_agent(listen=("tls",))


@contextlib.contextmanager
def stdio_agent(command, env=None):
    """Runs command, the stand-in on its standard streams, and yields the
    process and a link over its pipes; kills it if it still runs after."""
    proc = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    try:
        yield proc, Connection.over_pipes(proc.stdout, proc.stdin)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stdin.close()
        proc.stdout.close()


def test_stdio_link(tmp_path):
    with stdio_agent([PYTHON, str(AGENT_SCRIPT), "--stdio", "--elements", str(ELEMENTS)]) as (
            proc, link):
        greeting = link.recv()
        assert routing.target(greeting) == "agentconn1"
        link.send(config_query("c1"))
        assert error_of(link.recv())[0] == 401  # stdio is a remote link (SSH)
        link.send(login("l1", "admin", "secret"))
        assert error_of(link.recv()) == (403, "authentication failed")  # empty scenario
        link.close()  # end of input ends the agent
        assert proc.wait(30) == 0


def test_fake_ssh_runs_the_stand_in_over_stdio(tmp_path):
    scenario = tmp_path / "scenario.json"
    scenario.write_text(json.dumps(TEST_SCENARIO))
    argv_file = tmp_path / "argv"
    env = fake_ssh_env(scenario, tmp_path / "control.sock", argv_file)
    with stdio_agent(["ssh", "-2", "-l", "admin", "agent.example"], env) as (proc, link):
        assert routing.target(link.recv()) == "agentconn1"
        link.send(login("l1", "admin", "secret"))
        assert error_of(link.recv()) is None
        assert argv_file.read_text().split() == ["-2", "-l", "admin", "agent.example"]
        link.close()
        assert proc.wait(30) == 0


STDIO_DROPS = {
    "control drop": [],
    "drop fault on a request": [{"kind": "drop", "match": {"service": "echo"}}],
    "drop fault on the greeting": [{"kind": "drop", "match": {"on": "greeting"}}],
}


@pytest.mark.parametrize("how", list(STDIO_DROPS))
def test_stdio_link_closed_by_the_agent_ends_its_output_and_the_process(tmp_path, how):
    """When the agent ends a stdio link, its standard output closes (over
    SSH the daemon sees the link end) and the process exits, although its
    standard input is still open."""
    scenario = tmp_path / "scenario.json"
    scenario.write_text(json.dumps(scenario_with(faults=STDIO_DROPS[how])))
    control = AgentControl(tmp_path / "control.sock")
    with stdio_agent(["ssh", "agent.example"], fake_ssh_env(scenario, control.control_path)) as (
            proc, link):
        if how == "control drop":
            assert routing.target(link.recv()) == "agentconn1"
            assert control.control("drop")["dropped"] == ["agentconn1"]
        elif how == "drop fault on a request":
            assert routing.target(link.recv()) == "agentconn1"
            link.send(echo("1", "<x/>"))
        with pytest.raises(LinkClosed):
            link.recv()
        assert proc.wait(30) == 0


# -- start-up errors ------------------------------------------------------------------------


def run_agent(*args):
    return subprocess.run([PYTHON, str(AGENT_SCRIPT), *args], capture_output=True, text=True,
                          timeout=60)


def test_start_fails_clearly_on_bad_input(tmp_path):
    sock = f"unix:{tmp_path}/a.sock"
    result = run_agent("--listen", sock, "--elements", str(tmp_path / "none.tsv"))
    assert result.returncode == 2 and "cannot read element table" in result.stderr

    partial = tmp_path / "partial.tsv"
    partial.write_text("elem 1307 data\n")
    result = run_agent("--listen", sock, "--elements", str(partial))
    assert result.returncode == 2 and "lacks IDs" in result.stderr and "1396" in result.stderr

    broken = tmp_path / "broken.tsv"
    broken.write_text("elem x data\n")
    result = run_agent("--listen", sock, "--elements", str(broken))
    assert result.returncode == 2 and "malformed line" in result.stderr

    for content, message in [("{", "is not JSON"), ('{"users": {}}', "'users' must be a list"),
                             ('{"users": [{"password": "x"}]}', "users[0].name"),
                             ('{"faults": [{"kind": "nope"}]}', "unknown fault kind")]:
        scenario = tmp_path / "s.json"
        scenario.write_text(content)
        result = run_agent("--listen", sock, "--elements", str(ELEMENTS), "--scenario",
                           str(scenario))
        assert result.returncode == 2 and message in result.stderr, result.stderr

    result = run_agent("--listen", "ftp:somewhere", "--elements", str(ELEMENTS))
    assert result.returncode == 2 and "bad address" in result.stderr
    result = run_agent("--elements", str(ELEMENTS))
    assert result.returncode == 2 and "--listen or --stdio" in result.stderr


def test_control_socket_refuses_bad_requests(agent):
    with socket.socket(socket.AF_UNIX) as sock:
        sock.connect(agent.control_path)
        reader = sock.makefile("rb")
        for line, message in [(b"not json\n", "not JSON"), (b"[1]\n", "JSON object"),
                              (b'{"cmd": "fly"}\n', "unknown command")]:
            sock.sendall(line)
            answer = json.loads(reader.readline())
            assert answer["ok"] is False and message in answer["error"]


# -- the web client -----------------------------------------------------------------------


class FakeDaemon:
    """A small fake of the daemon's local socket: greets "webclient1",
    answers each request with an http_response holding "page", after an
    unrelated message that the client must skip."""

    def __init__(self, path):
        self.path = path
        self.seen = []
        self.server = socket.socket(socket.AF_UNIX)
        self.server.bind(path)
        self.server.listen(1)
        self.thread = threading.Thread(target=self._serve)
        self.thread.start()

    def _serve(self):
        conn, _ = self.server.accept()
        with conn:
            greeting = codec.Packet.new()
            routing.set_target(greeting, "webclient1")
            conn.sendall(greeting.to_wire())
            framer, requests = codec.Framer(), []
            while not requests:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                requests = framer.feed(chunk)
            request = codec.decode(requests[0])
            self.seen.append(request)
            reply = routing.reply_to(request, "webcp")
            ET.SubElement(ET.SubElement(reply.ensure_data(), N(1750)), N(1752)).text = "page"
            other = codec.Packet.new(msg_id="unrelated")
            conn.sendall(other.to_wire() + reply.to_wire())

    def close(self):
        self.thread.join(5)
        self.server.close()


@pytest.fixture
def fake_daemon(tmp_path):
    daemon = FakeDaemon(str(tmp_path / "web.sock"))
    yield daemon
    daemon.close()


def test_webclient_greeting_and_http_request(fake_daemon):
    with WebClient(fake_daemon.path) as client:
        assert client.name == "webclient1"
        reply = client.http_request("/index.html", get={"LoginTicket": "t1"},
                                    access=["password"], paths={"xsl": "/x"})
    assert http_response(reply).text == "page"
    request = fake_daemon.seen[0]
    assert routing.target(request) == "webcp" and request.type_flags & 2
    http = request.data.find(f"{N(1750)}/{N(1751)}")
    env = {i.find("name").text: i.find("value").text for i in http.findall(f"env/{N(1017)}")}
    assert env["REQUEST_URI"] == "/index.html" and env["REQUEST_METHOD"] == "GET"
    assert http.find(f"get/{N(1017)}/value").text == "t1"
    assert http.find(f"{N(1185)}/access/{N(1399)}/{N(1007)}").text == "password"
    assert http.find(f"{N(1185)}/paths/{N(1017)}/name").text == "xsl"


def test_webclient_command_line(fake_daemon):
    result = subprocess.run(
        [PYTHON, str(WEBCLIENT), "--socket", fake_daemon.path, "--uri", "/a", "--method",
         "POST", "--post", "LoginUser=admin", "--cookie", "kxcpSession=s1"],
        capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "connected as webclient1" in result.stderr
    assert codec.decode(result.stdout.strip().encode()).data.find(f"{N(1750)}/{N(1752)}").text \
        == "page"
    http = fake_daemon.seen[0].data.find(f"{N(1750)}/{N(1751)}")
    assert http.find(f"post/{N(1017)}/value").text == "admin"
    assert http.find(f"cookies/{N(1017)}/name").text == "kxcpSession"


def test_webclient_command_line_without_daemon(tmp_path):
    result = subprocess.run([PYTHON, str(WEBCLIENT), "--socket", str(tmp_path / "none")],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 1 and "webclient.py:" in result.stderr


def test_bundled_scenario_loads(start_agent):
    scenario = json.loads((AGENT_SCRIPT.parent / "scenario.json").read_text())
    agent = start_agent(listen=("tcp",), scenario=scenario)
    link = agent.connect("tcp")
    link.send(login("l1", "kxagent0", "kxagent0"))  # the daemon's default remote login
    assert error_of(link.recv()) is None


@pytest.mark.parametrize("address, expected", [
    ("unix:/run/a.sock", {"local/socket": "/run/a.sock"}),
    ("tcp:127.0.0.1:4433", {"remote/protocol": "TCP", "remote/address": "127.0.0.1",
                            "remote/port": "4433", "remote/user": "kxagent0"}),
    ("tls:127.0.0.1:4434", {"remote/protocol": "SSL", "remote/port": "4434"}),
    ("ssh:agent.example", {"remote/protocol": "SSH2", "remote/address": "agent.example",
                           "remote/password": "pw"}),
])
def test_daemon_configuration_for_each_link_kind(tmp_path, address, expected):
    config, listener = write_daemon_config(tmp_path, address, user="kxagent0", password="pw")
    root = ET.parse(config).getroot()
    assert root.find("director/listener/socket").text == str(listener)
    assert (tmp_path / "log").is_dir() and (tmp_path / "run").is_dir()
    connection = root.find("connection")
    for path, value in expected.items():
        assert connection.find(path).text == value
