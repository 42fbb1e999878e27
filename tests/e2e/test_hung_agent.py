"""A hung agent (SIGSTOP: its socket stays open and nothing is answered)
through the HTTP front end, with two web workers: log-ins that wait for
the agent take both workers and fill the queue (the agent holds their
checks, answering its probes, until it hangs). The daemon's heartbeat
finds the agent silent within seconds and answers the log-in checks: the
log-in page, which needs no agent, is answered within a few seconds, and
the log-ins get the log-in page saying that the log-in cannot be checked
(not the 30 s wait, not a 504). A queued request whose client has gone
never reaches a worker. When the agent runs again, log-ins succeed.

A slow agent is not a hung one: one that answers its probes late keeps
its link, and the requests on it get their answers. And a hang after
steady traffic (or a reconnect) is found as soon as on a fresh link."""

import copy
import os
import re
import signal
import threading
import time
import urllib.parse

import pytest

from conftest import error_of
from test_web_road import PASSWORD, USER, build_http_request, header, road  # noqa: F401
from webclient import WebClient

from conftest import unread_by_peer
from test_daemon import wait_for

WORKERS = 2
SILENT = "kxagent has not answered for"
GONE = "dropped: the client has gone"
LOST = "connection to kxagent is lost"
CANNOT_CHECK = "cannot be checked now"
# How long a wait on a condition may take on a busy machine (it ends as
# soon as the condition holds).
PATIENCE = 60.0
# The web workers' time limit for a request, seconds.
REQUEST_TIMEOUT = 30


def agent_log(r):
    path = r.daemon.config.parent / "log" / "agent.log"
    return path.read_text(errors="replace") if path.exists() else ""


def workers_at_the_agent(r, since):
    """The workers whose requests went to the agent since the agent channel's
    log had `since` characters (its level-5 records dump each message)."""
    workers = set()
    for record in re.split(r"\n(?=\d\d/\d\d/\d{4} )", agent_log(r)[since:]):
        if record.split("\n", 1)[0].endswith("-> agent"):
            workers.update(re.findall(r"<kxl_worker>(\d+)\.", record))
    return len(workers)


# The agent request of a log-in that the agent holds until it hangs: the
# log-on itself, or the reading of the user's auth name after it (whatever
# step the agent hangs at, the log-in cannot be checked now).
HELD_STEPS = {
    "log-on": {"service": "sessionm", "command": "login"},
    "auth name": {"service": "authm", "command": "get_auth_name"},
}


@pytest.mark.parametrize("step", HELD_STEPS.keys())
def test_login_page_is_answered_while_a_hung_agent_holds_the_pool(road, step):
    r = road(operators=f"<operators><webcp><start_instances>0</start_instances>"
                       f"<max_instances>{WORKERS}</max_instances>"
                       "<queue_length>100</queue_length><request_timeout>"
                       f"{REQUEST_TIMEOUT}</request_timeout></webcp>"
                       "<xslt><start_instances>0</start_instances></xslt></operators>")
    assert r.request(r.location + "/")[0] == 200
    # The agent holds the log-in checks (it answers its probes meanwhile),
    # so that both workers wait at it and the queue fills for as long as
    # the test needs; then it hangs.
    r.agent.fault("delay", seconds=600, match=HELD_STEPS[step])
    answers = []
    failures = []

    def log_in():
        try:
            answers.append(r.request(r.location + "/", {"LoginUser": USER,
                                                        "LoginPass": PASSWORD}))
        except Exception as e:  # noqa: BLE001 (reported by the test)
            failures.append(repr(e))

    try:
        mark = len(agent_log(r))
        threads = [threading.Thread(target=log_in) for _ in range(2 * WORKERS)]
        for thread in threads:
            thread.start()
        # both workers wait for the agent, the rest is queued
        assert wait_for(lambda: workers_at_the_agent(r, mark) == WORKERS, PATIENCE), \
            agent_log(r)[mark:]
        gone = WebClient(str(r.daemon.listener), 10.0)
        gone.send(build_http_request(r.location + "/", post={"LoginUser": USER,
                                                              "LoginPass": PASSWORD},
                                     env={"SCRIPT_NAME": r.location}, access=["clusteruser"],
                                     paths={"xsl": str(r.xsl)}))
        # the daemon has the request
        assert wait_for(lambda: unread_by_peer(gone) == 0, PATIENCE)
        gone.close()
        assert wait_for(lambda: GONE in r.daemon.log(), PATIENCE), r.daemon.log()[-4000:]

        os.kill(r.agent.proc.pid, signal.SIGSTOP)
        started = time.monotonic()
        status, _, body = r.request(r.location + "/")
        took = time.monotonic() - started
        assert status == 200 and 'id="login"' in body, body
        # Without the heartbeat the log-ins would hold both workers until
        # their time limit.
        assert took < REQUEST_TIMEOUT / 2, (took, r.daemon.log()[-4000:])
        for thread in threads:
            thread.join(PATIENCE)
        assert not failures and len(answers) == len(threads), (failures, answers)
        for status, _, body in answers:
            assert status == 200 and "cannot be checked now" in body, (status, body[body.find("<body"):])
        log = r.daemon.log()
        assert SILENT in log, log[-4000:]
    finally:
        os.kill(r.agent.proc.pid, signal.SIGCONT)
    r.agent.control("faults.clear")
    deadline = time.monotonic() + PATIENCE
    while r.request(r.location + "/", {"LoginUser": USER, "LoginPass": PASSWORD})[0] != 303:
        assert time.monotonic() < deadline, r.daemon.log()[-4000:]
        time.sleep(0.2)


def test_a_swallowed_probe_leaves_the_heartbeat_on(start_agent_link):
    """The agent swallows the heartbeat's probe and answers a slow request
    after it; then it hangs. The next request is answered with the link's
    error when the heartbeat drops the link, not at its own time limit."""
    link = start_agent_link("unix", timeout=30)
    link.agent.fault("no_reply", match={"service": "system", "command": "ping"})
    link.agent.fault("delay", seconds=1.5, count=1, match={"service": "echo"})
    with link.client() as client:
        assert error_of(link.ask(client, "slow", "<note>slow</note>")) is None
        link.agent.wait_journal(lambda e: e.get("fault") == "no_reply", PATIENCE)
        os.kill(link.agent.proc.pid, signal.SIGSTOP)
        try:
            answer = link.ask(client, "hung", "<note>anyone?</note>", wait=20.0)
        finally:
            os.kill(link.agent.proc.pid, signal.SIGCONT)
    assert error_of(answer) == (-1, "connection to KXAgent was broken"), link.daemon.log()[-3000:]
    assert SILENT in link.daemon.log()


# (fastest, slowest) probe answer in seconds: the cases differ only in the delay
PROBE_DELAYS = {"0.5 to 1.5 s": (0.5, 1.5), "2 s": (2.0, 2.0)}


@pytest.mark.parametrize("fastest,slowest", PROBE_DELAYS.values(), ids=PROBE_DELAYS.keys())
def test_an_agent_that_answers_probes_late_keeps_its_link(start_agent_link, fastest, slowest):
    """Three 3-s requests kept in flight while every probe is answered late:
    the link stays, and every request gets its own answer."""
    link = start_agent_link("unix", timeout=30)
    link.agent.fault("delay", seconds=fastest, up_to=slowest,
                     match={"service": "system", "command": "ping"})
    link.agent.fault("delay", seconds=3, match={"service": "echo"})
    answers = []

    def keep_asking(number):
        with link.client(timeout=30.0) as client:
            for turn in range(3):
                msg_id = f"slow-{number}-{turn}"
                answers.append((msg_id, link.ask(client, msg_id, "<note>slow</note>", wait=25.0)))

    threads = [threading.Thread(target=keep_asking, args=(n,)) for n in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(PATIENCE)
    log = link.daemon.log()
    assert [error_of(answer) for _, answer in answers] == [None] * 9, log[-3000:]
    assert LOST not in log and SILENT not in log, log[-3000:]
    assert len(link.agent.journal("reply", "out")) > 9, "probes were answered"
    assert len(link.agent.links()) == 1


def visitor(r):
    """A new visitor: the road's client without its cookies."""
    user = copy.copy(r)
    user.cookies = {}
    return user


def log_in(user):
    """(status, body, the start page's path) of a log-in through the form."""
    status, headers, body = user.request(user.location + "/", {"LoginUser": USER,
                                                               "LoginPass": PASSWORD})
    location = header(headers, "Location") if status == 303 else None
    return status, body, location and urllib.parse.urlsplit(location).path


def keep_using_the_panel(r, until, failures):
    """One user logging in and opening the start page without pause."""
    user = visitor(r)
    try:
        while time.monotonic() < until:
            status, body, start = log_in(user)
            if status != 303:
                failures.append(("log-in", status, body[body.find("<body"):]))
                return
            status, _, body = user.request(start)
            if status != 200:
                failures.append(("start page", status, body[body.find("<body"):]))
                return
    except Exception as e:  # noqa: BLE001 (reported by the test)
        failures.append(repr(e))


def main_log(r):
    """The daemon's own records (its log file: standard error repeats some)."""
    path = r.daemon.config.parent / "log" / "zaded.log"
    return path.read_text(errors="replace") if path.exists() else ""


def probe_answered(agent):
    """Whether the agent has written an answer to a heartbeat's probe on
    the link it holds now."""
    links = {link["name"] for link in agent.links()}
    pings = {e["id"] for e in agent.journal("request", "in")
             if e.get("command") == "ping" and e.get("conn") in links}
    return any(e.get("id") in pings for e in agent.journal("reply", "out")
               if e.get("conn") in links)


# What the daemon went through before the hang: the cases differ only in it.
BEFORE_THE_HANG = ("nothing", "steady traffic", "a reconnect, then steady traffic")
# The record of the log-in checks answered at the hang bound: the silence
# the daemon waited for since its probe went out.
HANG_BOUND = re.compile(r"kxagent has not answered for ([0-9.]+) s since the heartbeat's probe "
                        r"went out: \d+ request\(s\) that cannot wait for it are answered")
# The silence after which an agent not (yet) known to answer probes is
# taken as hung on a local socket; one known to answer them is taken so sooner.
UNPROVEN_SILENCE = 3.0
LINK_TIMEOUT = 30.0  # the daemon's default: a log-in check's own time limit


@pytest.mark.parametrize("before", BEFORE_THE_HANG)
def test_a_hang_after_traffic_gives_the_log_in_page_while_the_link_stays(road, before):
    r = road()
    assert r.request(r.location + "/")[0] == 200
    if before.startswith("a reconnect"):
        r.agent.control("drop")
        assert wait_for(lambda: LOST in r.daemon.log(), PATIENCE), r.daemon.log()[-3000:]
        # The daemon is in an outage (log-ins cannot be checked) until the
        # new link is set up: a log-in that succeeds shows it is.
        assert wait_for(lambda: log_in(visitor(r))[0] == 303, PATIENCE), r.daemon.log()[-3000:]
        assert len(r.agent.links()) == 1
    # The link's first probe has been answered: the agent is known to
    # answer probes (the daemon reads that answer before the log-in below,
    # which comes after it on the same loop). Looked for before the traffic:
    # the daemon sends no other probe while the agent speaks, and the
    # traffic may push this one out of the stand-in's bounded journal.
    assert wait_for(lambda: probe_answered(r.agent), PATIENCE), r.agent.journal()
    if before != "nothing":
        until = time.monotonic() + 3.0
        failures = []
        users = [threading.Thread(target=keep_using_the_panel, args=(r, until, failures))
                 for _ in range(4)]
        for user in users:
            user.start()
        for user in users:
            user.join(PATIENCE)
        assert not failures and not any(u.is_alive() for u in users), failures
    lost_before = r.daemon.log().count(LOST)
    bounds_before = len(HANG_BOUND.findall(main_log(r)))
    os.kill(r.agent.proc.pid, signal.SIGSTOP)
    try:
        started = time.monotonic()
        status, _, body = r.request(r.location + "/", {"LoginUser": USER, "LoginPass": PASSWORD})
        took = time.monotonic() - started
    finally:
        os.kill(r.agent.proc.pid, signal.SIGCONT)
    assert status == 200 and CANNOT_CHECK in body, (status, body[body.find("<body"):])
    # The heartbeat answered it, after the short silence of an agent known
    # to answer probes (the daemon's own measure, from the probe's send): an
    # agent not known to answer them would be given UNPROVEN_SILENCE.
    silences = [float(s) for s in HANG_BOUND.findall(main_log(r))[bounds_before:]]
    print(f"{before}: the log-in check was answered after {took:.2f} s; silences {silences}")
    assert len(silences) == 1 and silences[0] < UNPROVEN_SILENCE, (silences,
                                                                   r.daemon.log()[-3000:])
    assert took < LINK_TIMEOUT / 2, (took, r.daemon.log()[-3000:])
    # The agent runs again: once it has spoken, log-ins are checked again,
    # on the same link.
    assert wait_for(lambda: r.request(r.location + "/", {"LoginUser": USER,
                                                         "LoginPass": PASSWORD})[0] == 303,
                    PATIENCE)
    assert r.daemon.log().count(LOST) == lost_before, "the link stayed"
