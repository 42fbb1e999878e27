"""The daemon's link to the management agent, end to end: qorhbd -F and the
stand-in agent (standins/agent) over each pipe kind — local socket, TCP,
TLS, and SSH through the fake ssh command that runs the stand-in on its
standard streams.

Who does what (docs/bus.md, docs/standins.md):

  web client --> director --ping--> servconn          (the link opens here)
  web client --> director --no local receiver--> servconn --> agent
  web client <-- director <--routing restored--- servconn <-- agent

The link opens lazily. The director pings the operator "servconn" before it
dispatches each message of a web client; a ping while the link is down
connects:

  agent  -> daemon  greeting <packet origin="kxagent" target="agentconnN" type="0"/>
                    (target = the name under which the agent knows the link)
  daemon -> agent   TCP, TLS, SSH only: data/system/login (1044/1630) with
                    login_name "admin" and password (1032) Base64("secret");
                    the answer holds data/system/token
  daemon -> agent   data/system/configuration (1438), empty: the query whose
                    answer becomes the configuration notice to the director
  daemon -> agent   while stale tasks are pending: the pager2 query over
                    "vOpLogs", then op_log put_ops closing what it found
  daemon -> agent   data/system/subscribe (1428) with one name (1026) per
                    remembered event name, all of them in one request

A request that no operator of the daemon takes goes to the agent with its
routing parked in "cookie" (origin = the link's name, "src" moved into
cookie/src with target = the requester); the agent echoes the cookie and
servconn restores the routing, so the answer reaches the requester with
the request's ID. Failures reach the requester as error answers
(data/error (1396) with code (1405) and text (1224)) with the request's ID
and the requester as target:

  -1   "connection to KXAgent was broken"   link down, lost or unusable
  307  "message processing was timeouted"   past the request's "timeout"

Every test skips while the daemon has no agent link operator "servconn"
(registration_probe operator servconn exits 1); see
conftest.start_agent_link.
"""

import base64
import functools
import itertools
import socket
import time
import xml.etree.ElementTree as ET

import pytest

from conftest import (IDLE_POOLS, TEST_SCENARIO, DaemonProcess, SshAgent, client_packet,
                      element_table, error_of, make_certificate, receive_answer, record_time,
                      scenario_with, write_daemon_config)
from kxstandin import codec
from webclient import LinkClosed

T = element_table()
N = T.name
DATA, OK, PING = N(1307), N(1404), N(1460)
LOGIN, PASSWORD, NAME = N(1630), N(1032), N(1026)
CONFIG_QUERY, SUBSCRIBE = N(1438), N(1428)
PAGER_SOURCE = N(1009)

KINDS = ["unix", "tcp", "tls", "ssh"]
BROKEN = (-1, "connection to KXAgent was broken")
TIMED_OUT = (307, "message processing was timeouted")
# The time limit of a link whose configuration names none, in seconds.
DEFAULT_LINK_LIMIT = 30
LOST_RECORD = "connection to kxagent is lost - reconnecting."
GREETING_TIMED_OUT = "Failed to read KXAgent greating message: Connection timed out."
CLOSE_MESSAGE = "The kxcp service was restarted."


@pytest.fixture
def start_daemon(start_daemon):
    """The daemon of these tests starts no worker of its own pools: every
    request here goes to the agent link or the director."""
    return functools.partial(start_daemon, operators=IDLE_POOLS)


@pytest.fixture(params=KINDS)
def link(request, start_agent_link):
    return start_agent_link(request.param)


# -- helpers ------------------------------------------------------------------------------


def note(text):
    return f"<note>{codec.xml_escape(text)}</note>"


def blob(size, tag="blob"):
    """An element of about size bytes: numbered lines of text."""
    lines = []
    total = 0
    while total < size:
        line = f'<line n="{len(lines)}">{"x" * 40} {len(lines)}</line>'
        lines.append(line)
        total += len(line)
    return f"<{tag}>{''.join(lines)}</{tag}>"


def content(element):
    """What an element holds, comparable across serialisations."""
    return [(child.tag, dict(child.attrib), child.text) for child in element]


def echoed(answer, tag):
    """The element the echo service sent back under data."""
    element = answer.root.find(f"{DATA}/{tag}")
    assert element is not None, f"no data/{tag} in {answer}"
    return element


def requests(agent, service=None, command=None, connection=None):
    """The requests the agent received, as journal entries."""
    return [e for e in agent.journal("request", "in")
            if (service is None or e.get("service") == service)
            and (command is None or e.get("command") == command)
            and (connection is None or e.get("conn") == connection)]


def only_link(agent):
    """The name of the one link the agent holds."""
    links = agent.links()
    assert len(links) == 1, links
    return links[0]["name"]


def fault_every_link(link, kind, **spec):
    """Sets a fault that lasts until cleared and drops the link the daemon
    made at start (its environment-cache maintainer pings servconn), so that
    every later connect, the test's own request's included, meets it."""
    link.agent.fault(kind, **spec)
    old = link.held()
    link.agent.control("drop")
    link.wait_no_link(old)


def held_back(link):
    """The agent's journal note of the first message it held back (a
    no_reply fault: the greeting it held, the query it took)."""
    return link.agent.wait_journal(lambda e: e["dir"] == "note" and e.get("fault") == "no_reply")


def set_up_wait(link, held, record):
    """How long the daemon's first set-up of a link waited for the message
    held back (its note): from that note to the daemon's first record
    holding record, the end of that wait."""
    wait_logged(link, record, timeout=2 * DEFAULT_LINK_LIMIT)
    return record_time(link.daemon.log(), record) - held["time"]


def expect_error(client, msg_id, expected, timeout=30.0):
    answer = client.recv_reply(msg_id, timeout)
    assert error_of(answer) == expected, answer
    assert answer.get("target") == client.name, answer
    return answer


def wait_for(predicate, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    return predicate()


def lost_records(link):
    return link.daemon.log().count(LOST_RECORD)


def wait_lost(link, before):
    """Waits until the daemon has logged one more lost link than before:
    only then does the next request's ping find the link down (the
    agent's end may be gone before the daemon has read the end)."""
    assert wait_for(lambda: lost_records(link) > before), link.daemon.log()


def wait_link_up(link, timeout=60.0):
    """Waits until the daemon's own retry has brought a link up again (the
    agent holds one with the daemon's subscriptions): while the link is
    down after a loss or a failed attempt, requests are answered at once
    with -1 and open no link themselves."""
    assert wait_for(lambda: any(entry["subscriptions"] for entry in link.agent.links()),
                    timeout), link.daemon.log()


def wait_logged(link, text, timeout=30.0):
    """Waits until the daemon has logged text (a retry's record comes on
    the retry's timer, after the request was answered)."""
    assert wait_for(lambda: text in link.daemon.log(), timeout), link.daemon.log()


def drop_link(link):
    """The agent closes its end of the link; waits until both ends know and
    the daemon has linked again."""
    before = lost_records(link)
    old = link.held()
    link.end_link()
    link.wait_no_link(old)
    wait_lost(link, before)
    wait_link_up(link)


# -- connection -----------------------------------------------------------------------------


def test_first_ping_opens_the_link(link):
    """The first request's ping opens the link (a periodic ping of another
    operator may have opened it already; either way there is one link).

    After the greeting, in this order on the new link: (remote kinds) the
    log-on as admin with the password in Base64, the configuration query
    (data/system/configuration, empty), and the subscribe request; then the
    request itself. A second request uses the same link: one greeting, one
    log-on, one configuration query. Over SSH the command is
    "ssh -2 ... -l admin -- agent.example", never carrying the password (it
    goes in the log-on message)."""
    with link.client() as client:
        first = link.ask(client, "first-1", note("hello"))
        assert error_of(first) is None, first
        assert echoed(first, "note").text == "hello"
        second = link.ask(client, "first-2", note("again"))
        assert echoed(second, "note").text == "again"

    name = only_link(link.agent)
    assert [g["conn"] for g in link.agent.journal("greeting", "out")] == [name]
    system = [e["command"] for e in requests(link.agent, "system", connection=name)]
    if link.remote:
        assert system[0] == LOGIN, system
        assert link.agent.links()[0]["user"] == "admin"
        login = codec.decode(requests(link.agent, "system", LOGIN)[0]["text"])
        assert login.root.find(f".//{LOGIN}/login_name").text == "admin"
        assert base64.b64decode(login.root.find(f".//{LOGIN}/{PASSWORD}").text) == b"secret"
        system = system[1:]
    assert LOGIN not in system, "one log-on, and none on a local socket"
    assert system.count(CONFIG_QUERY) == 1, system
    assert system.index(CONFIG_QUERY) < system.index(SUBSCRIBE), system
    assert [e["id"] for e in requests(link.agent, "echo")] == ["first-1", "first-2"]

    if isinstance(link.agent, SshAgent):
        argv = link.agent.ssh_arguments()
        assert "-2" in argv, argv
        assert argv[-2:] == ["--", SshAgent.HOST], argv
        assert argv[argv.index("-l") + 1] == "admin", argv
        assert not any("secret" in word for word in argv), "no password on the command line"


def test_request_without_local_receiver_reaches_the_agent_and_comes_back(link):
    """A message for a name that no operator of the daemon has ("echo")
    goes to the agent, and the answer goes back to the client that asked.

    Client webclientN writes
      <packet version="4.5.0" type="3" id="route-A" target="echo">
        <kxcpauth>ticket</kxcpauth><data><note>..</note></data></packet>
    The agent receives origin = the link's name, id route-A, type 2 (bit 0
    cleared), no "src" at the root, cookie/src/target = webclientN, and no
    "kxcpauth" (it held only text; one with a child element is kept). The
    echo answer (id route-A, target = the link's name, origin "echo", the
    cookie echoed, type 0) reaches webclientN with id route-A and target
    webclientN. Two clients with requests in flight at once each get
    their own answer."""
    with link.client() as first, link.client() as second:
        first.send(client_packet("route-A", note("from the first"), type_flags=3,
                                 extra="<kxcpauth>ticket</kxcpauth>"))
        second.send(client_packet("route-B", note("from the second"),
                                  extra="<kxcpauth><ticket>t</ticket></kxcpauth>"))
        answer_a, _ = receive_answer(first, "route-A")
        answer_b, _ = receive_answer(second, "route-B")

        for client, answer, text in ((first, answer_a, "from the first"),
                                     (second, answer_b, "from the second")):
            assert error_of(answer) is None, answer
            assert answer.get("target") == client.name
            assert echoed(answer, "note").text == text

        name = only_link(link.agent)
        seen = {e["id"]: codec.decode(e["text"]) for e in requests(link.agent, "echo")}
        for msg_id, client in (("route-A", first), ("route-B", second)):
            request = seen[msg_id]
            assert request.get("origin") == name
            assert request.child("src") is None
            assert request.root.findtext("cookie/src/target") == client.name
        assert seen["route-A"].type_flags == 2, "bit 0 is cleared on the agent link"
        assert seen["route-A"].child("kxcpauth") is None, "text-only kxcpauth is removed"
        assert seen["route-B"].root.findtext("kxcpauth/ticket") == "t"


def test_chunked_answers_are_passed_on_and_reassembled(link):
    """Answers of several sizes come back whole.

    The stand-in chunks answers longer than 4096 bytes into 1024-byte
    pieces: every chunk has the request's ID, type 0x100 (+0x40 first,
    +0x80 last) and data/blob/block with id (1651, 0, 1, 2 ...) and data
    (1307, Base64). servconn passes each chunk to the requester with the
    request's ID and target, in order, and keeps the request pending until
    the last chunk. The requester puts them together (receive_answer).
    Cases: no chunks; a few; many; a small answer forced into 64-byte
    chunks; one chunk flagged first and last (0x1C0)."""
    cases = [("small", 200, None, 0), ("few", 6000, None, 5),
             ("many", 70_000, None, 60), ("large", 300_000, None, 250),
             ("forced", 600, {"size": 64}, 8), ("single", 600, "first_last", 1)]
    with link.client() as client:
        link.ask(client, "chunk-warm", note("up"))
        for name, size, fault, min_chunks in cases:
            msg_id = f"chunk-{name}"
            if fault == "first_last":
                link.agent.fault("chunk_first_last", count=1, match={"id": msg_id})
            elif fault is not None:
                link.agent.fault("chunked", count=1, match={"id": msg_id}, **fault)
            payload = blob(size)
            client.send(client_packet(msg_id, payload))
            answer, chunks = receive_answer(client, msg_id, timeout=30.0)
            assert error_of(answer) is None, (name, answer)
            assert content(echoed(answer, "blob")) == content(ET.fromstring(payload)), name
            assert len(chunks) >= min_chunks, (name, len(chunks))
            assert all(c.get("target") == client.name for c in chunks), name


def test_dropped_link_fails_pending_requests_and_reconnects_on_next_ping(link):
    """The agent link ends while requests are pending.

    Two cases: the agent closes the link (control "drop"; over SSH the
    agent process ends), and the agent writes half of an answer and then
    closes. Every pending request is answered with -1 "connection to
    KXAgent was broken" (its ID, its requester as target); the daemon logs
    "connection to kxagent is lost - reconnecting.". The daemon's retry
    opens a new link (a new greeting), and the next request is served on
    it; the IDs of the failed requests are free again (the agent sees them
    unchanged)."""
    for case in ("closed", "half an answer"):
        with link.client() as first, link.client() as second:
            link.ask(first, "drop-warm", note("up"))
            before = lost_records(link)
            link.agent.fault("no_reply", count=1, match={"id": "drop-1"})
            old = link.held()
            first.send(client_packet("drop-1", note("one")))
            link.agent.wait_journal(lambda e: e.get("kind") == "request" and e["id"] == "drop-1")
            if case == "closed":
                link.agent.fault("no_reply", count=1, match={"id": "drop-2"})
                second.send(client_packet("drop-2", note("two")))
                link.agent.wait_journal(
                    lambda e: e.get("kind") == "request" and e["id"] == "drop-2")
                link.end_link()
            else:
                link.agent.fault("drop", count=1, partial=True, match={"id": "drop-2"})
                second.send(client_packet("drop-2", note("two")))
            expect_error(first, "drop-1", BROKEN)
            expect_error(second, "drop-2", BROKEN)
            link.wait_no_link(old)
            wait_lost(link, before)
            wait_link_up(link)

            again = link.ask(first, "drop-1", note("once more"))
            assert echoed(again, "note").text == "once more"
            name = only_link(link.agent)
            assert [e["id"] for e in requests(link.agent, "echo", connection=name)][-1] == "drop-1"
            assert link.agent.journal("greeting", "out")[-1]["conn"] == name
        drop_link(link)


# The link's time limit in the time-limit test: far beyond the request's own
# 1 s and the ceiling of its wait, so that a request whose own limit were
# ignored would be seen to wait for the link's.
LINK_LIMIT = 45


@pytest.mark.parametrize("kind", KINDS)
def test_request_past_its_time_limit_gets_307(start_agent_link, kind):
    """A request with the reply flag and timeout="1" that the agent does not
    answer gets error 307 "message processing was timeouted" after about a
    second (a busy machine may add some seconds, never the link's 45 s),
    with its ID and its requester as target. The pending entry is gone: the
    same ID can be used at once and reaches the agent unchanged."""
    link = start_agent_link(kind, timeout=LINK_LIMIT)
    with link.client() as client:
        link.ask(client, "limit-warm", note("up"))
        link.agent.fault("no_reply", count=1, match={"id": "limit-1"})
        started = time.monotonic()
        client.send(client_packet("limit-1", note("slow"), timeout=1))
        expect_error(client, "limit-1", TIMED_OUT, timeout=2 * LINK_LIMIT)
        waited = time.monotonic() - started
        assert 0.9 <= waited < 15, f"307 after {waited:.2f} s; own limit 1 s, link's {LINK_LIMIT} s"
        again = link.ask(client, "limit-1", note("quick"))
        assert echoed(again, "note").text == "quick"
        assert [e["id"] for e in requests(link.agent, "echo")][-2:] == ["limit-1", "limit-1"]


def test_late_answer_after_the_time_limit_is_dropped(start_agent_link, tmp_path):
    """The agent answers a request after its time limit has passed: the
    requester has had its 307 and gets nothing more for that ID; the link
    stays up and serves the next request. (A late answer carries an ID for
    which no request is pending; servconn drops it, with a record, instead
    of passing it on as an event.)"""
    link = start_agent_link("unix")
    release = tmp_path / "release-late-1"
    with link.client() as client:
        link.ask(client, "late-warm", note("up"))
        # The answer is held until the requester has had its 307: it comes
        # after the time limit however slow the machine is.
        link.agent.fault("hold", file=str(release), count=1, match={"id": "late-1"})
        client.send(client_packet("late-1", note("late"), timeout=1))
        expect_error(client, "late-1", TIMED_OUT)
        release.touch()
        link.agent.wait_journal(lambda e: e.get("kind") == "reply" and e.get("id") == "late-1")
        wait_logged(link, "answer late-1 of the agent has no pending request: dropped.")
        assert client.expect_silence(1.0), "one answer per request"
        assert echoed(link.ask(client, "late-2", note("next")), "note").text == "next"
        assert len(link.agent.journal("greeting", "out")) == 1


def test_no_timer_without_time_limit_and_no_answer_without_reply_flag(start_agent_link):
    """timeout="0" arms no timer: an answer 2 s late still arrives as the
    answer. A request without the reply flag (type 0) reaches the agent,
    which answers it anyway; the answer is dropped, chunks and all, so the
    requester gets nothing."""
    link = start_agent_link("unix")
    with link.client() as client:
        link.ask(client, "timer-warm", note("up"))
        link.agent.fault("delay", seconds=2, count=1, match={"id": "timer-0"})
        answer = link.ask(client, "timer-0", note("patient"), timeout=0)
        assert echoed(answer, "note").text == "patient"

        for msg_id, body in (("quiet-small", note("quiet")), ("quiet-big", blob(20_000))):
            client.send(client_packet(msg_id, body, type_flags=0))
            link.agent.wait_journal(lambda e, i=msg_id: e.get("kind") in ("reply", "chunk")
                                    and e.get("id") == i and e["dir"] == "out")
        assert client.expect_silence(1.5), "nothing for requests that want no reply"


def test_same_id_from_two_clients(start_agent_link, tmp_path):
    """Two clients use the same ID "dup" while the first request is still
    pending (its answer is held until the second has had its own). On the
    agent link the second request gets a generated ID; each answer —
    chunked here, 20 kB — goes back with ID "dup" to the client that asked,
    every chunk included."""
    link = start_agent_link("unix")
    release = tmp_path / "release-dup"
    with link.client() as first, link.client() as second:
        link.ask(first, "dup-warm", note("up"))
        link.agent.fault("hold", file=str(release), count=1, match={"id": "dup"})
        first.send(client_packet("dup", blob(20_000, "mine")))
        link.agent.wait_journal(lambda e: e.get("kind") == "request" and e["id"] == "dup")
        second.send(client_packet("dup", blob(20_000, "yours")))
        answer_second, chunks_second = receive_answer(second, "dup", 30.0)
        release.touch()
        answer_first, chunks_first = receive_answer(first, "dup", 30.0)
        assert chunks_first and chunks_second, "both answers came in chunks"
        assert content(echoed(answer_first, "mine")) == content(ET.fromstring(blob(20_000, "mine")))
        assert content(echoed(answer_second, "yours")) == content(
            ET.fromstring(blob(20_000, "yours")))
        ids = [e["id"] for e in requests(link.agent, "echo") if e["id"] != "dup-warm"]
        assert ids[0] == "dup" and ids[1] not in ("", "dup"), ids
        first_reply = link.agent.wait_journal(
            lambda e: e.get("kind") in ("reply", "chunk") and e["dir"] == "out"
            and e.get("id") == "dup")
        second_request = next(e for e in link.agent.journal("request", "in")
                              if e["id"] == ids[1])
        assert second_request["seq"] < first_reply["seq"], "both were pending at once"


# -- subscriptions and stale tasks -----------------------------------------------------------


def subscribed_names(agent, connection):
    """The names of the first subscribe request on a link."""
    request = codec.decode(requests(agent, "system", SUBSCRIBE, connection=connection)[0]["text"])
    return {codec.element_text(e) for e in request.root.iter(NAME)}


def test_subscriptions_are_sent_again_after_a_reconnection(link):
    """The director announces the daemon's local names through servconn's
    "subscribe" command at start (the link is still down, so servconn
    remembers them). Each new link gets them all in its first subscribe
    request, data/system/subscribe with one name (1026) per name:
    "webclient", the service name, "agent_configuration" among
    them; never "servconn", "system" or a client's own name (webclientN).
    After the link was lost, the next link gets the remembered set again
    (names remembered meanwhile included)."""
    subscribed = []
    for round_ in range(2):
        with link.client() as client:
            link.ask(client, f"subs-{round_}", note("up"))
            name = only_link(link.agent)
            names = subscribed_names(link.agent, name)
            assert {"webclient", link.daemon.service, "agent_configuration"} <= names, names
            assert not names & {"servconn", "system", client.name}, names
            assert not any(n.startswith("webclient") and n != "webclient" for n in names)
            assert names <= set(link.agent.links()[0]["subscriptions"])
            subscribed.append(names)
        drop_link(link)
    assert subscribed[0] <= subscribed[1]


def test_stale_tasks_are_closed_once(link):
    """On the first link the finisher asks pager2 for the open "xslt.%"
    entries of "vOpLogs" (status 1 or 2) and closes them with one op_log
    put_ops: op-1 and op-2 of the scenario get status 4, progress 100,
    code 0 and the message "The kxcp service was restarted."; op-3
    (finished) and op-4 (not xslt) stay as they were. Once that has
    succeeded, later links do not ask again."""
    with link.client() as client:
        link.ask(client, "stale-1", note("up"))
        link.agent.wait_journal(lambda e: e.get("service") == "op_log"
                                and e.get("command") == N(2042))
        queries = requests(link.agent, "pager2")
        assert len(queries) == 1
        assert codec.decode(queries[0]["text"]).root.findtext(f".//{PAGER_SOURCE}") == "vOpLogs"
        entries = {e["id"]: e for e in link.agent.scenario()["op_logs"]}
        for closed in ("op-1", "op-2"):
            entry = entries[closed]
            assert str(entry["status"]) == "4" and str(entry["progress"]) == "100", entry
            assert str(entry["code"]) == "0" and entry["message"] == CLOSE_MESSAGE, entry
        for kept in ("op-3", "op-4"):
            original = next(e for e in TEST_SCENARIO["op_logs"] if e["id"] == kept)
            assert entries[kept] == original
        assert len(requests(link.agent, "op_log")) == 1
    drop_link(link)
    with link.client() as client:
        link.ask(client, "stale-2", note("again"))
        # A finisher of the new link would have sent its query before the
        # subscribe request that drop_link waited for.
        assert requests(link.agent, "pager2", connection=only_link(link.agent)) == []


@pytest.mark.parametrize("case", ["query fails", "nothing open"])
def test_stale_task_finisher_retries_until_it_has_run(start_agent_link, case):
    """When the pager2 query fails (the agent answers it with an error)
    nothing is closed and the next link runs the finisher again, which
    then closes the open entries. When nothing is open, no put_ops is sent
    and the finisher does not run again."""
    nothing_open = [{"id": "done-1", "op": "xslt.process", "status": 4}]
    # The fault is in place before the daemon starts: its first link comes
    # up at start (the environment-cache maintainer pings servconn).
    failing = [{"kind": "error", "count": 1, "code": 500, "match": {"service": "pager2"}}]
    scenario = (scenario_with(op_logs=nothing_open) if case == "nothing open"
                else scenario_with(faults=failing))
    link = start_agent_link("unix", scenario=scenario)
    with link.client() as client:
        link.ask(client, "retry-1", note("up"))
        query = link.agent.wait_journal(lambda e: e.get("service") == "pager2")
        link.agent.wait_journal(lambda e: e["dir"] == "out" and e.get("id") == query["id"]
                                and e.get("conn") == query["conn"]
                                and e.get("kind") in ("reply", "chunk", "error"))
        # The daemon reads the link in order: once the answer of a request
        # sent after the query's answer is back, the finisher has read the
        # query's answer (and, when nothing was open, is done).
        assert query["conn"] == only_link(link.agent), link.agent.links()
        link.ask(client, "retry-1b", note("after the query"))
        assert requests(link.agent, "op_log") == []
    drop_link(link)
    with link.client() as client:
        link.ask(client, "retry-2", note("again"))
        name = only_link(link.agent)
        if case == "nothing open":
            # A finisher of the new link would have sent its query before
            # the subscribe request that drop_link waited for.
            assert requests(link.agent, "pager2", connection=name) == []
            return
        link.agent.wait_journal(lambda e: e.get("service") == "op_log" and e.get("conn") == name)
        entries = {e["id"]: e for e in link.agent.scenario()["op_logs"]}
        assert str(entries["op-1"]["status"]) == "4" and str(entries["op-2"]["status"]) == "4"


# -- bad input from the agent ----------------------------------------------------------------

MALFORMED = [
    ("not well-formed", None),
    ("not XML", "<<< this is not XML at all &&&"),
    ("empty frame", ""),
]


def test_malformed_bytes_end_the_link_and_the_daemon_keeps_serving(link):
    """The agent answers with bytes that are no message (malformed XML, not
    XML, an empty frame) or sends them unasked. The daemon ends the link
    (the agent sees it closed), answers the pending request with -1
    "connection to KXAgent was broken", never hands the bytes to a client,
    keeps running, and once its retry has opened a new link the next
    request is served."""
    with link.client() as client:
        for number, (case, text) in enumerate(MALFORMED):
            msg_id = f"bad-{number}"
            wait_link_up(link)
            link.ask(client, f"good-{number}", note("up"))
            spec = {} if text is None else {"bytes": text}
            link.agent.fault("malformed", count=1, match={"id": msg_id}, **spec)
            old = link.held()
            client.send(client_packet(msg_id, note(case)))
            expect_error(client, msg_id, BROKEN)
            link.wait_no_link(old)
            assert link.daemon.proc.poll() is None, link.daemon.log()

        wait_link_up(link)
        link.ask(client, "good-unasked", note("up"))
        before = lost_records(link)
        old = link.held()
        link.agent.control("send", connection=only_link(link.agent),
                           text="<packet><data><open></packet>")
        link.wait_no_link(old)
        wait_lost(link, before)
        wait_link_up(link)
        after = link.ask(client, "good-after", note("still here"))
        assert echoed(after, "note").text == "still here"
        assert link.daemon.proc.poll() is None


@pytest.mark.parametrize("kind", ["unix", "ssh"])
@pytest.mark.parametrize("greeting", ["malformed", "no_reply", "error"])
def test_bad_greeting_fails_the_connection_only(start_agent_link, kind, greeting):
    """The agent's greeting is malformed, never comes (the link's <timeout>
    ends the wait: 2 s, or 10 s over SSH, where two Python programs start
    before the greeting and a loaded machine needs more), or is an error
    (the agent refuses the link: the record says so, with the agent's
    words). The request gets -1 "connection to KXAgent was broken"; the
    daemon closes the half-made link (over SSH the agent process ends) and
    keeps serving; once the fault is gone its retry connects and a later
    request is served."""
    fault = {"kind": greeting, "count": 1, "match": {"on": "greeting"}}
    limit = 10 if kind == "ssh" else 2
    link = start_agent_link(kind, timeout=limit,
                            scenario=scenario_with(faults=[fault]) if kind == "ssh" else None)
    if kind != "ssh":
        fault_every_link(link, greeting, match={"on": "greeting"})
    with link.client() as client:
        # The -1 answer itself shows that the wait for a greeting ended (a
        # request still waiting for the link would get no answer, or 307).
        started = time.monotonic()
        client.send(client_packet("greet-1", note("first")))
        expect_error(client, "greet-1", BROKEN, timeout=2 * DEFAULT_LINK_LIMIT)
        waited = time.monotonic() - started
        if greeting == "no_reply" and kind == "ssh":
            # The request's link was set up for it (ssh ran the agent, the
            # greeting never came): its -1 came at the end of that wait,
            # which the link's limit ended, not the default.
            assert waited < limit + 12, (f"-1 after {waited:.2f} s; the link's limit {limit} s, "
                                         f"default {DEFAULT_LINK_LIMIT} s")
        elif greeting == "no_reply":
            # The request may meet the link down and be answered at once:
            # the set-up's own wait is timed, from the greeting the agent
            # held back to the daemon's record of its end.
            gap = set_up_wait(link, held_back(link), GREETING_TIMED_OUT)
            assert gap < limit + 12, \
                f"greeting waited for {gap:.2f} s; the link's limit {limit} s, " \
                f"default {DEFAULT_LINK_LIMIT} s"
        if greeting == "malformed":
            wait_logged(link, "Failed to read KXAgent greating message")
        if greeting == "error":
            wait_logged(link, "Failed to read KXAgent greating message: Connection refused.")
            wait_logged(link, "refused the link in its greeting: error 500 'agent failure'.")
        old = link.held()
        if kind == "ssh":
            link.agent.set_scenario(TEST_SCENARIO)
        else:
            link.agent.control("faults.clear")
        link.wait_no_link(old)
        wait_link_up(link)
        # Its own time limit: the link's 2 s is no bound for an answer on a
        # loaded machine.
        answer = link.ask(client, "greet-2", note("second"), timeout=30)
        assert echoed(answer, "note").text == "second"


def test_silent_configuration_query_fails_the_connection_only(start_agent_link):
    """The agent never answers the configuration query that follows the
    greeting; the link's <timeout> (2 s) ends the wait. The request gets
    -1, the unused link is closed, the daemon keeps serving and, once the
    fault is gone, its retry connects and the next request is served."""
    link = start_agent_link("unix", timeout=2)
    fault_every_link(link, "no_reply", match={"service": "system", "command": CONFIG_QUERY})
    with link.client() as client:
        client.send(client_packet("quiet-1", note("first")))
        expect_error(client, "quiet-1", BROKEN)
        # The request may meet the outage before the set-up's query: wait
        # until a query was swallowed, then for that link to be given up.
        swallowed = held_back(link)
        # The link's 2 s, not the default, ended the wait for the answer.
        gap = set_up_wait(link, swallowed, "_agent->receive")
        assert gap < 14, (f"the query waited for {gap:.2f} s; the link's limit 2 s, "
                          f"default {DEFAULT_LINK_LIMIT} s")
        link.agent.control("faults.clear")
        link.wait_no_link({swallowed["conn"]})
        wait_link_up(link)
        assert echoed(link.ask(client, "quiet-2", note("second"), timeout=30),
                      "note").text == "second"


def test_refused_login(start_agent_link):
    """The agent refuses the log-on (403): the daemon logs "OperatorConnection
    login failed.", closes the link, answers -1; once the fault is gone the
    daemon's retry logs on again and the next request is served."""
    link = start_agent_link("tcp")
    fault_every_link(link, "refuse_login")
    with link.client() as client:
        client.send(client_packet("login-1", note("first")))
        expect_error(client, "login-1", BROKEN)
        wait_logged(link, "OperatorConnection login failed.")
        old = link.held()
        link.agent.control("faults.clear")
        link.wait_no_link(old)
        refused = len(requests(link.agent, "system", LOGIN))
        wait_link_up(link)
        assert echoed(link.ask(client, "login-2", note("second")), "note").text == "second"
        assert len(requests(link.agent, "system", LOGIN)) > refused


def test_tls_link_checks_the_agents_certificate(start_agent_link, tmp_path):
    """With a ca_file that did not issue the agent's certificate the TLS
    link is not made: the request gets -1 and the agent never sees a
    request."""
    other_cert, _ = make_certificate(tmp_path / "other-ca")
    link = start_agent_link("tls", ca_file=other_cert)
    with link.client() as client:
        client.send(client_packet("tls-1", note("first")))
        expect_error(client, "tls-1", BROKEN)
    assert requests(link.agent) == []
    assert link.daemon.proc.poll() is None


def test_unreachable_agent_and_servconn_ping(start_daemon, start_agent, tmp_path):
    """No agent listens yet: the request's ping fails ("Failed to connect to
    KXAgent" in the log), the request is answered -1, and servconn's own
    "ping" command answers without the ok mark (at once: the link is
    retried on its own timer). Once the agent listens, the retry connects
    (on a local link it comes every 2 s at most): "ping" answers with
    data/ok and the request is served.

    servconn's commands from a client: <packet type="2" target="servconn">
    <data><ping/></data></packet>; the answer's data holds "ok" (1404)
    exactly when the link is up after the ping."""
    path = tmp_path / "later" / "agent.sock"
    path.parent.mkdir()
    daemon = start_daemon(f"unix:{path}")

    def ping(client, msg_id):
        client.send(client_packet(msg_id, f"<{PING}/>", target="servconn"))
        answer = client.recv_reply(msg_id, 30.0)
        assert answer.get("target") == client.name
        return answer.root.find(f"{DATA}/{OK}") is not None

    with daemon.webclient(30.0) as client:
        client.send(client_packet("away-1", note("anyone?")))
        expect_error(client, "away-1", BROKEN)
        assert wait_for(lambda: "Failed to connect to KXAgent" in daemon.log()), daemon.log()
        assert not ping(client, "ping-1")

        agent = start_agent(listen=(f"unix:{path}",))
        pings = itertools.count(2)
        assert wait_for(lambda: ping(client, f"ping-{next(pings)}")), daemon.log()
        client.send(client_packet("away-2", note("there")))
        answer, _ = receive_answer(client, "away-2")
        assert echoed(answer, "note").text == "there"
        assert len(agent.journal("greeting", "out")) == 1


def test_an_agent_down_under_requests_leaves_a_handful_of_records(start_daemon, start_agent,
                                                                   tmp_path):
    """The agent is away while a client sends a request every 20 ms for
    6 s (and at least 150 of them); each is answered -1 at once (the
    attempts run on their own timer, after a back-off of 1 s, then 2 s on a
    local link). The attempts write their failure record once, not once
    per attempt or request; when the agent is back and the link comes up,
    one summary says how often it repeated (at least twice, and no more
    often than the back-off allows in the time the agent was away), before
    the record of the link's return."""
    path = tmp_path / "later" / "agent.sock"
    path.parent.mkdir()
    started = time.monotonic()
    daemon = start_daemon(f"unix:{path}")
    failure = "Failed to connect to KXAgent: No such file or directory."

    def main_log():
        """The main channel's file alone (the daemon's standard error, which
        log() shows too, holds the errors once more)."""
        return "".join(p.read_text(errors="replace")
                       for p in (daemon.config.parent / "log").glob("*-zaded.log"))

    with daemon.webclient(30.0) as client:
        sent = []
        until = time.monotonic() + 6.0
        while time.monotonic() < until or len(sent) <= 150:
            sent.append(f"down-{len(sent)}")
            client.send(client_packet(sent[-1], note("anyone?")))
            time.sleep(0.02)
        answers = {}
        while len(answers) < len(sent):
            answer = client.recv(30.0)
            answers[answer.msg_id] = error_of(answer)
        assert set(answers) == set(sent)
        assert set(answers.values()) == {BROKEN}
        outage = main_log()

        agent = start_agent(listen=(f"unix:{path}",))
        assert wait_for(lambda: "connection to kxagent is up after" in daemon.log(), 60.0), \
            daemon.log()
        away = time.monotonic() - started
        client.send(client_packet("back", note("there")))
        answer, _ = receive_answer(client, "back")
        assert echoed(answer, "note").text == "there"
        assert len(agent.journal("greeting", "out")) >= 1

    assert len(sent) > 150, len(sent)
    assert outage.count(failure) == 1, outage
    during = outage[outage.index(failure):].splitlines()
    assert len(during) < 10, "\n".join(during)

    log = main_log()
    summaries = [line for line in log.splitlines() if failure in line and "(repeated" in line]
    assert len(summaries) == 1, log
    repeats = int(summaries[0].split("(repeated ")[1].split()[0])
    # Attempts at 0, 1 s, then every 2 s at least: the first is written,
    # the others counted.
    assert 2 <= repeats <= away / 2 + 1, (summaries, away)
    assert log.index(summaries[0]) < log.index("connection to kxagent is up after"), log
    assert log.count(failure) == 2, log


def test_stopping_the_daemon_ends_the_ssh_agent(start_agent_link):
    """The SSH link's command is the daemon's child: stopping the daemon
    ends it (the stand-in's control socket goes away)."""
    link = start_agent_link("ssh")
    with link.client() as client:
        link.ask(client, "ssh-1", note("up"))
    assert link.agent.running()
    link.daemon.stop()
    link.agent.wait_gone()


def test_client_gone_before_the_answer(start_agent_link, tmp_path):
    """A client that disconnects while its request is at the agent: the
    answer has nowhere to go and is dropped, with a record (it never goes
    back to the agent); the link stays up for the others."""
    link = start_agent_link("unix")
    release = tmp_path / "release-gone-1"
    with link.client() as client:
        link.ask(client, "gone-warm", note("up"))
    leaving = link.client()
    # The answer is held until the daemon has seen the client go.
    link.agent.fault("hold", file=str(release), count=1, match={"id": "gone-1"})
    leaving.send(client_packet("gone-1", note("bye")))
    link.agent.wait_journal(lambda e: e.get("kind") == "request" and e["id"] == "gone-1")
    # The client ends its side; the daemon closes its own once it has read
    # that end, so the end of the link shows the daemon knows it is gone.
    leaving._io.sock.shutdown(socket.SHUT_WR)
    with pytest.raises(LinkClosed):
        leaving.recv_raw(30.0)
    leaving.close()
    release.touch()
    link.agent.wait_journal(lambda e: e.get("kind") == "reply" and e.get("id") == "gone-1")
    # The director, which routes the answer, finds no receiver for it.
    wait_logged(link, f'no receiver for a message from echo to "{leaving.name}"')
    with link.client() as client:
        assert echoed(link.ask(client, "gone-2", note("still")), "note").text == "still"
    name = only_link(link.agent)
    assert [e["id"] for e in requests(link.agent, connection=name)
            if e["id"] == "gone-1"] == ["gone-1"], "the answer is not sent back to the agent"


@pytest.mark.parametrize("password", ["yes", "secret"])
def test_ssh_never_answers_a_host_key_question(tmp_path, password):
    """The SSH server's host key is unknown and the link logs on with a
    password, one that reads "yes" included. ssh runs with strict host-key
    checking, so it refuses the key with its own words in the record and
    never puts the question to the askpass helper (which would answer it
    with the password); the agent never runs. The configured port reaches
    ssh, and the record shows the argument vector that ran."""
    agent = SshAgent(tmp_path / "ssh-agent")
    env = dict(agent.env, KXAGENT_STANDIN_HOST_KEY="unknown")
    config, listener = write_daemon_config(tmp_path / "daemon", agent.address(), "admin",
                                           password, timeout=10, operators=IDLE_POOLS)
    config.write_text(config.read_text().replace("</address>", "</address><port>2222</port>"))
    daemon = DaemonProcess(config, listener, env=env)
    try:
        with daemon.webclient(30.0) as client:
            client.send(client_packet("hostkey-1", note("first")))
            expect_error(client, "hostkey-1", BROKEN)
        argv = agent.ssh_arguments()
        assert argv[argv.index("-p") + 1] == "2222", argv
        assert "StrictHostKeyChecking=yes" in argv, argv
        assert not agent.running()
        # ssh's own words reach the record from its error stream, which the
        # daemon may read after it has answered the request.
        assert wait_for(lambda: "Host key verification failed." in daemon.log()), daemon.log()
        log = daemon.log()
        assert "-o StrictHostKeyChecking=yes -p 2222 -l admin -- agent.example" in log, log
    finally:
        daemon.stop()
