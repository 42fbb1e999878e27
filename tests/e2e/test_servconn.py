"""The agent link operator "servconn" end to end, for what
test_agent_link.py leaves out: a request's time limit ends that request
only, messages that come before an answer (progress reports, copies
flagged as requests) pass through without ending the request, the
configuration answer is matched by its ID, and the agent password stays
out of every log record.

The set-up is the one of test_agent_link.py: qorhbd -F and the stand-in
agent (docs/standins.md); requests for "echo" have no local receiver and go
to the agent, whose echo service sends their data back.
"""

import base64
import functools
import signal
import socket
import time

import pytest

from conftest import (IDLE_POOLS, TEST_SCENARIO, AgentLink, DaemonProcess, client_packet,
                      element_table, error_of, receive_answer, scenario_with, unread_by_peer,
                      write_daemon_config)
from kxstandin import codec
from webclient import LinkClosed

T = element_table()
N = T.name
DATA, CONFIG_QUERY = N(1307), N(1438)
LOST_RECORD = "connection to kxagent is lost - reconnecting."
TIMED_OUT = (307, "message processing was timeouted")


@pytest.fixture
def start_daemon(start_daemon):
    """The daemon of these tests starts no worker of its own pools: every
    request here goes to the agent link or the director."""
    return functools.partial(start_daemon, operators=IDLE_POOLS)


def wait_until(predicate, what, timeout=30.0):
    """Waits until predicate() holds; what() says what was seen when not."""
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, what()
        time.sleep(0.05)


def note(text):
    return f"<note>{codec.xml_escape(text)}</note>"


def echoed_note(answer):
    element = answer.root.find(f"{DATA}/note")
    assert element is not None, f"no data/note in {answer}"
    return element.text


def test_a_time_limit_ends_only_its_own_request(start_agent_link, tmp_path):
    """A request with timeout="3" is answered before its limit; its timer
    goes with it. The same ID used again without a time limit, for an
    answer that comes past the moment the earlier timer would end, gets
    that answer, never a 307 from the earlier timer. That moment is known
    passed when a request sent after the first one's answer, with the same
    limit and left unanswered by the agent, has had its own 307."""
    link = start_agent_link("unix")
    release = tmp_path / "release-reuse"
    with link.client() as client:
        started = time.monotonic()
        first = link.ask(client, "reuse", note("quick"), timeout=3)
        assert echoed_note(first) == "quick"
        link.agent.fault("no_reply", count=1, match={"id": "reuse-gauge"})
        client.send(client_packet("reuse-gauge", note("never answered"), timeout=3))
        link.agent.fault("hold", file=str(release), count=1, match={"id": "reuse"})
        client.send(client_packet("reuse", note("slow")))
        # Nothing for "reuse" may come before the gauge's time-out.
        gauge = client.recv(30.0)
        assert gauge.msg_id == "reuse-gauge" and error_of(gauge) == TIMED_OUT, gauge
        link.agent.wait_journal(lambda e: e.get("kind") == "request" and e["id"] == "reuse"
                                and "slow" in e["text"])
        release.touch()
        answer, _ = receive_answer(client, "reuse", timeout=30.0)
        assert error_of(answer) is None, answer
        assert echoed_note(answer) == "slow"
        assert time.monotonic() - started >= 3.0
        assert client.expect_silence(0.5)


@pytest.mark.parametrize("fault, flag", [("progress_report", 0x10), ("progress_first", 0x1)])
def test_messages_before_the_answer_pass_through(start_agent_link, tmp_path, fault, flag):
    """The agent sends a progress report (type 0x10), or a copy of the
    answer flagged as a request (0x1), before the answer. Both reach the
    requester with the request's ID, and the request stays pending until
    the answer itself, which follows. With two requests of one ID pending
    at once (the second renamed on the agent link) each requester gets its
    own."""
    link = start_agent_link("unix")
    release = tmp_path / "release-pass"
    with link.client() as first, link.client() as second:
        link.ask(first, "pass-warm", note("up"))
        # The first answer is held until the second requester has had its
        # own: both requests are pending at once.
        link.agent.fault("hold", file=str(release), count=1, match={"id": "pass"})
        first.send(client_packet("pass", note("first")))
        link.agent.wait_journal(lambda e: e.get("kind") == "request" and e["id"] == "pass")
        link.agent.fault(fault, count=1, match={"service": "echo"})
        second.send(client_packet("pass", note("second")))
        early = second.recv_reply("pass", 30.0)
        assert early.type_flags & flag, early
        answer = second.recv_reply("pass", 30.0)
        assert not answer.type_flags & (0x10 | 0x1), answer
        assert echoed_note(answer) == "second"
        assert answer.get("target") == second.name
        release.touch()
        mine = first.recv_reply("pass", 30.0)
        assert echoed_note(mine) == "first"


def test_configuration_answer_is_matched_by_its_id(start_agent, start_daemon):
    """An answer with another ID comes before the answer to the
    configuration query: the link still comes up with the real answer
    (dumped as it came from the agent), and the other one is dropped as
    an answer nobody awaits."""
    agent = start_agent(listen=("unix",))
    daemon = start_daemon(agent.address("unix"), log_level=5)
    link = AgentLink("unix", agent, daemon)
    # The link the daemon made at start (its environment-cache maintainer
    # pings servconn) must be up before the fault is set, or its own set-up
    # could meet it; an answered request shows it is. That link is then
    # dropped, and the daemon must have seen the loss, so that the next
    # set-up (the daemon's retry) meets the fault; requests are answered
    # -1 at once until that retry has brought the link up.
    with link.client() as client:
        assert echoed_note(link.ask(client, "cfg-0", note("warm"))) == "warm"
    agent.fault("foreign_id", count=1, id="not-the-configuration",
                match={"service": "system", "command": CONFIG_QUERY})
    greetings = len(agent.journal("greeting", "out"))
    lost = daemon.log().count(LOST_RECORD)
    old = link.held()
    agent.control("drop")
    link.wait_no_link(old)
    wait_until(lambda: daemon.log().count(LOST_RECORD) > lost, daemon.log)
    wait_until(lambda: any(entry["subscriptions"] for entry in agent.links()), daemon.log,
               timeout=60.0)
    with link.client() as client:
        assert echoed_note(link.ask(client, "cfg-1", note("up"))) == "up"
        assert client.expect_silence(0.5)
    log = daemon.log()
    assert "answer not-the-configuration of the agent has no pending request" in log, log
    assert len(agent.journal("greeting", "out")) == greetings + 1


def test_the_agent_password_is_in_no_log_record(start_agent, start_daemon):
    """A TCP link logs on with its password; with every channel at level 7
    (message dumps included) neither the password nor its Base64 form
    appears in any log file, and a web request that carries a password is
    dumped with it masked."""
    password = "Zq9-unusual-pw"
    users = [dict(u, password=password) if u["name"] == "admin" else u
             for u in TEST_SCENARIO["users"]]
    agent = start_agent(listen=("tcp",), scenario=scenario_with(users=users))
    daemon = start_daemon(agent.address("tcp"), "admin", password, log_level=7)
    link = AgentLink("tcp", agent, daemon)
    with link.client() as client:
        body = (f"<login><password>{password}</password></login>"
                f"<item><name>LoginPass</name><value>{password}</value></item>")
        answer = link.ask(client, "pw-1", body)
        assert error_of(answer) is None, answer
    assert agent.links()[0]["user"] == "admin", "the log-on carried the password"
    log = daemon.log()
    assert "qorhb -> agent" in log and "***" in log, log
    for form in (password, base64.b64encode(password.encode()).decode()):
        assert form not in log, form


def test_a_single_sign_on_response_is_in_no_log_record(start_agent, start_daemon):
    """A single-sign-on log-on passes through the link with every channel at
    level 7: the dumps show the request's sso_response and the answer's
    session masked, and neither the response (as sent, in Base64, or any
    piece of it) nor the new session's ID is in any log file."""
    container = TEST_SCENARIO["environments"][1]["eid"]
    response = '<samlp:Response ID="r-5f3a91">assertion-7c2e</samlp:Response>'
    sso = {"providers": [{"eid": container, "provider_id": "p1", "enabled": True,
                          "sp_entity_id": "https://panel/sp"}],
           "tickets": [{"eid": container, "response": response, "user": "admin"}]}
    agent = start_agent(listen=("unix",), scenario=scenario_with(sso=sso))
    daemon = start_daemon(agent.address("unix"), log_level=7)
    link = AgentLink("unix", agent, daemon)
    encoded = base64.b64encode(response.encode()).decode()
    body = (f"<{N(3113)}><{N(3210)}>{encoded}</{N(3210)}><{N(1866)}>{container}</{N(1866)}>"
            f"<{N(3042)}>https://panel/sp</{N(3042)}></{N(3113)}>")
    with link.client() as client:
        answer = link.ask(client, "sso-1", body, target="sso")
        assert error_of(answer) is None, answer
        session = answer.root.find(f"{DATA}/sso/{N(1748)}").text
    log = daemon.log()
    assert f"<{N(3210)}>***</{N(3210)}>" in log, log
    assert f"<{N(1748)}>***</{N(1748)}>" in log, log
    for secret in (encoded, encoded[:16], "r-5f3a91", "assertion-7c2e", session):
        assert secret not in log, secret


# (the request's own limit, the link's <timeout>). The wait may last 8 s
# past the deadline on a busy machine: still far less than the limit that
# would end it if the deadline were ignored (the link's 45 s, or the link's
# default and the web clients' 30 s).
@pytest.mark.parametrize("own_limit, link_limit", [(1, 45), (None, 2)])
def test_a_silent_agent_ends_every_request_in_time(start_agent_link, own_limit, link_limit):
    """The agent takes a request and never answers it. A request with its
    own time limit (1 s, on a link whose <timeout> is 45 s) and one without
    (the link's <timeout>, 2 s) each get 307 once their deadline has
    passed, and well before any other time limit of the daemon (the link's
    set-up limit, the web clients' 30 s), and the time-out is recorded; the
    link stays up."""
    link = start_agent_link("unix", timeout=link_limit)
    with link.client() as client:
        # The requests that should be answered carry a limit of their own:
        # the link's 2 s is no bound for an answer on a loaded machine.
        assert echoed_note(link.ask(client, "silent-warm", note("up"), timeout=30)) == "up"
        link.agent.fault("no_reply", count=1, match={"id": "silent"})
        started = time.monotonic()
        client.send(client_packet("silent", note("no answer"), timeout=own_limit))
        answer = client.recv_reply("silent", 60.0)
        waited = time.monotonic() - started
        deadline = own_limit or link_limit
        assert error_of(answer) == TIMED_OUT, answer
        assert deadline - 0.5 <= waited <= deadline + 8, \
            f"307 after {waited:.2f} s; deadline {deadline} s, link's limit {link_limit} s"
        assert echoed_note(link.ask(client, "silent-after", note("still"), timeout=30)) == "still"
    assert "request silent to echo got no answer from the agent in time" in link.daemon.log()


@pytest.mark.parametrize("text, expected", [
    # The answer's ID without the echoed cookie: the requester cannot be
    # found from the answer itself.
    ('<packet version="4.5.0" id="{id}" type="0" origin="echo" target="{link}">'
     '<data><note>stray</note></data></packet>', (-1, "malformed answer from KXAgent")),
    # A document that is no packet: malformed input ends the link.
    ('<answer id="{id}"><data><note>stray</note></data></answer>',
     (-1, "connection to KXAgent was broken")),
])
def test_an_answer_that_cannot_be_routed_gives_the_requester_an_error(start_agent_link, text,
                                                                     expected):
    """An answer to a pending request arrives without the routing the link
    parked in it, or as a document that is no packet: the requester gets an
    error (once), and the next request (once the daemon has linked again
    where the link ended) is served with a clean answer."""
    link = start_agent_link("unix")
    with link.client() as client:
        assert echoed_note(link.ask(client, "route-warm", note("up"))) == "up"
        link.agent.fault("no_reply", count=1, match={"id": "route-1"})
        client.send(client_packet("route-1", note("lost?")))
        link.agent.wait_journal(lambda e: e.get("kind") == "request" and e["id"] == "route-1")
        name = link.agent.links()[0]["name"]
        link.agent.control("send", connection=name, text=text.format(id="route-1", link=name))
        answer = client.recv_reply("route-1", 30.0)
        assert error_of(answer) == expected, answer
        assert answer.get("target") == client.name
        assert client.expect_silence(0.3), "one answer per request"
        wait_until(lambda: any(entry["subscriptions"] for entry in link.agent.links()),
                   link.daemon.log, timeout=60.0)
        again = link.ask(client, "route-2", note("again"))
        assert echoed_note(again) == "again"
        # A web client parks nothing but itself: no routing is left over.
        assert again.root.find("cookie") is None and again.root.find("dst") is None, again


def test_a_burst_after_a_slow_connect_is_answered_in_full(start_agent_link):
    """While the link is slow to come up (the greeting takes 1 s), five
    clients queue requests, all with the same message ID as each client
    numbers its own. Every one is answered with its own echo."""
    link = start_agent_link("unix")
    link.agent.fault("delay", seconds=1, count=1, match={"on": "greeting"})
    clients = [link.client() for _ in range(5)]
    try:
        for number, client in enumerate(clients):
            client.send(client_packet("1", note(f"client {number}")))
        for number, client in enumerate(clients):
            answer, _ = receive_answer(client, "1", timeout=30.0)
            assert error_of(answer) is None, answer
            assert echoed_note(answer) == f"client {number}"
    finally:
        for client in clients:
            client.close()


def test_a_lost_link_comes_back_without_a_request(start_agent_link):
    """The agent ends the link of an idle daemon: the daemon connects again
    on its own (no request arrives) and subscribes its event names again,
    so events reach the panel."""
    link = start_agent_link("unix")
    with link.client() as client:
        assert echoed_note(link.ask(client, "idle-1", note("up"))) == "up"
    before = link.agent.links()
    assert len(before) == 1 and before[0]["subscriptions"], before
    link.agent.control("drop")
    deadline = time.monotonic() + 30
    while True:
        now = link.agent.links()
        if now and now[0]["name"] != before[0]["name"] and now[0]["subscriptions"]:
            break
        assert time.monotonic() < deadline, f"no new link: {now}\n{link.daemon.log()}"
        time.sleep(0.05)
    assert now[0]["subscriptions"] == before[0]["subscriptions"]


@pytest.mark.parametrize("kind", ["unix", "tcp", "tls"])
def test_an_agent_that_never_greets_stalls_nobody(tmp_path, start_daemon,
                                                  request, kind):
    """The agent's socket takes the link and then says nothing, as a hung
    agent does (over TLS the handshake never ends). While the link waits
    for it, with the link's whole 30 s time limit, a new web client is
    greeted and the director answers getVersion long before that limit,
    and a SIGTERM ends the daemon: the set-up's wait is cancelled, not
    waited out."""
    family = socket.AF_UNIX if kind == "unix" else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as hung:
        if kind == "unix":
            hung.bind(str(tmp_path / "hung.sock"))
            address = f"unix:{tmp_path / 'hung.sock'}"
        else:
            hung.bind(("127.0.0.1", 0))
            address = f"{kind}:127.0.0.1:{hung.getsockname()[1]}"
        hung.listen(16)
        hung.settimeout(30.0)
        remote = kind != "unix"
        daemon = start_daemon(address, "admin" if remote else None,
                              "secret" if remote else None, timeout=30,
                              ca_file=request.getfixturevalue("tls_files")[0]
                              if kind == "tls" else None)
        waiting = daemon.webclient()
        waiting.send(client_packet("hung-1", note("waits for the link")))
        link, _ = hung.accept()  # the daemon is setting up its link now
        with link, waiting:
            served_while_linking(daemon, kind)


def test_an_ssh_agent_that_never_greets_stalls_nobody(start_agent_link):
    """The same over SSH: ssh runs the agent, which never greets."""
    link = start_agent_link("ssh", timeout=30, scenario=scenario_with(
        faults=[{"kind": "no_reply", "match": {"on": "greeting"}}]))
    with link.client() as waiting:
        waiting.send(client_packet("hung-1", note("waits for the link")))
        wait_until(link.agent.running, link.daemon.log)
        served_while_linking(link.daemon, "ssh")


def served_while_linking(daemon, kind):
    """Asserts that, while the daemon sets up its agent link (its time
    limit: 30 s), a new web client is greeted and getVersion answered
    long before that limit (a director that waited for the link would
    take all of it), and that a SIGTERM then ends the daemon cleanly, its
    set-up cancelled rather than waited for (the daemon waits 3 s at most
    for a set-up that does not end, and records that)."""
    time.sleep(0.2)
    started = time.monotonic()
    with daemon.webclient(30.0) as client:
        greeted = time.monotonic() - started
        client.send(f'<packet version="4.5.0" type="2" id="version-1" '
                    f'target="{daemon.service}"><data><getVersion/></data></packet>')
        reply = client.recv_reply("version-1", 30.0)
        answered = time.monotonic() - started
    print(f"{kind}: greeted after {greeted * 1000:.1f} ms, "
          f"getVersion answered after {answered * 1000:.1f} ms")
    assert reply.root.findtext(f"{DATA}/version") == "40500", reply
    assert greeted < 10.0 and answered < 10.0, daemon.log()

    started = time.monotonic()
    daemon.proc.send_signal(signal.SIGTERM)
    code = daemon.proc.wait(30)
    ended = time.monotonic() - started
    print(f"{kind}: SIGTERM ended the daemon after {ended * 1000:.1f} ms")
    assert code == 0, daemon.log()
    assert "the link set-up has not ended in time" not in daemon.log(), daemon.log()
    assert ended < 10.0, daemon.log()


def test_large_unfinished_frames_stay_under_the_overall_bound(tmp_path):
    """With input-buffer-limit 10 (MiB), web clients each hold 3.5 MiB of an
    unfinished frame. The third one's link would take the input buffered
    by all links past the bound (10.5 MiB of bytes alone, whatever room the
    links' buffers keep beyond them): it is closed, with a record. The
    others finish their frames and are answered, and a new client is
    served."""
    config, listener = write_daemon_config(tmp_path / "daemon",
                                           f"unix:{tmp_path / 'no-agent.sock'}",
                                           operators=IDLE_POOLS)
    text = config.read_text()
    config.write_text(text.replace("</listener>",
                                   "</listener><input-buffer-limit>10</input-buffer-limit>", 1))
    daemon = DaemonProcess(config, listener)
    clients = []
    try:
        pad = b"x" * (7 << 19)
        for number in range(3):
            client = daemon.webclient()
            clients.append(client)
            try:
                client.send_raw(f'<packet version="4.5.0" type="2" id="big-{number}" '
                                f'target="{daemon.service}"><data><getVersion><pad>'.encode())
                client.send_raw(pad)
            except (BrokenPipeError, ConnectionResetError):
                assert number == 2, f"client {number} was closed:\n{daemon.log()}"
            if number < 2:  # the daemon holds all it was sent before the next link
                wait_until(lambda: unread_by_peer(client) == 0, daemon.log)
        with pytest.raises((LinkClosed, ConnectionResetError)):
            clients[2].recv_raw(30.0)
        assert "the input buffered by all links would exceed 10485760 bytes" in daemon.log()
        for number, client in enumerate(clients[:2]):
            client.send_raw(b"</pad></getVersion></data></packet>\0")
            reply = client.recv_reply(f"big-{number}", 30.0)
            assert reply.root.findtext(f"{DATA}/version") == "40500", reply
        with daemon.webclient(30.0) as client:
            client.send(f'<packet version="4.5.0" type="2" id="after" '
                        f'target="{daemon.service}"><data><getVersion/></data></packet>')
            assert client.recv_reply("after", 30.0).root.findtext(f"{DATA}/version") == "40500"
    finally:
        for client in clients:
            client.close()
        daemon.stop()


def test_a_message_left_unfinished_ends_its_link(tmp_path):
    """With input-timeout 1 (second), a web client that sends part of a
    message and stops has its link ended, with a record, long before the
    default of 30 s; a client that sends whole messages, one split across
    writes (the daemon has read the first part when the rest is sent), is
    served."""
    config, listener = write_daemon_config(tmp_path / "daemon",
                                           f"unix:{tmp_path / 'no-agent.sock'}",
                                           operators=IDLE_POOLS)
    text = config.read_text()
    config.write_text(text.replace("</listener>", "</listener><input-timeout>1</input-timeout>", 1))
    daemon = DaemonProcess(config, listener)
    head = f'<packet version="4.5.0" type="2" id="{{}}" target="{daemon.service}"><data>'
    try:
        with daemon.webclient() as idle, daemon.webclient() as busy:
            idle.send_raw(head.format("idle").encode() + b"x" * 65536)
            started = time.monotonic()
            busy.send_raw(head.format("split").encode())
            # Within the time-out: the rest follows as soon as the daemon
            # has read the first part.
            wait_until(lambda: unread_by_peer(busy) == 0, daemon.log)
            busy.send_raw(b"<getVersion/></data></packet>\0")
            assert busy.recv_reply("split", 30.0).root.findtext(f"{DATA}/version") == "40500"
            with pytest.raises((LinkClosed, ConnectionResetError)):
                idle.recv_raw(30.0)
            assert time.monotonic() - started < 10.0
        assert "a message stayed unfinished for 1 s (65" in daemon.log()
    finally:
        daemon.stop()
