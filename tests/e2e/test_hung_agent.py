"""A hung agent (SIGSTOP: its socket stays open and nothing is answered)
through the HTTP front end, with two web workers: log-ins that wait for
the agent take both workers and fill the queue. The daemon's heartbeat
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

import pytest

from conftest import error_of
from test_web_road import PASSWORD, USER, build_http_request, road  # noqa: F401
from webclient import WebClient

from conftest import unread_by_peer
from test_daemon import wait_for

WORKERS = 2
SILENT = "kxagent has not answered for"
GONE = "dropped: the client has gone"
LOST = "connection to kxagent is lost"
CANNOT_CHECK = "cannot be checked now"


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


def test_login_page_is_answered_while_a_hung_agent_holds_the_pool(road):
    r = road(operators=f"<operators><webcp><max_instances>{WORKERS}</max_instances>"
                       "<queue_length>100</queue_length><request_timeout>30"
                       "</request_timeout></webcp></operators>")
    assert r.request(r.location + "/")[0] == 200
    os.kill(r.agent.proc.pid, signal.SIGSTOP)
    try:
        answers = []

        def log_in():
            answers.append(r.request(r.location + "/", {"LoginUser": USER,
                                                        "LoginPass": PASSWORD}))

        mark = len(agent_log(r))
        threads = [threading.Thread(target=log_in) for _ in range(2 * WORKERS)]
        for thread in threads:
            thread.start()
        # both workers wait for the agent, the rest is queued
        assert wait_for(lambda: workers_at_the_agent(r, mark) == WORKERS), agent_log(r)[mark:]
        gone = WebClient(str(r.daemon.listener), 10.0)
        gone.send(build_http_request(r.location + "/", post={"LoginUser": USER,
                                                              "LoginPass": PASSWORD},
                                     env={"SCRIPT_NAME": r.location}, access=["clusteruser"],
                                     paths={"xsl": str(r.xsl)}))
        assert wait_for(lambda: unread_by_peer(gone) == 0)  # the daemon has the request
        gone.close()

        started = time.monotonic()
        status, _, body = r.request(r.location + "/")
        took = time.monotonic() - started
        assert status == 200 and 'id="login"' in body, body
        assert took < 8.0, (took, r.daemon.log()[-4000:])
        for thread in threads:
            thread.join(15.0)
        assert len(answers) == len(threads)
        for status, _, body in answers:
            assert status == 200 and "cannot be checked now" in body, (status, body[body.find("<body"):])
        log = r.daemon.log()
        assert SILENT in log and GONE in log, log[-4000:]
    finally:
        os.kill(r.agent.proc.pid, signal.SIGCONT)
    deadline = time.monotonic() + 10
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
        link.agent.wait_journal(lambda e: e.get("fault") == "no_reply")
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
        thread.join(60.0)
    log = link.daemon.log()
    assert [error_of(answer) for _, answer in answers] == [None] * 9, log[-3000:]
    assert LOST not in log and SILENT not in log, log[-3000:]
    assert len(link.agent.journal("reply", "out")) > 9, "probes were answered"
    assert len(link.agent.links()) == 1


def keep_using_the_panel(r, until):
    """One user logging in and opening the start page without pause."""
    user = copy.copy(r)
    user.cookies = {}
    while time.monotonic() < until:
        start = user.log_in()
        assert user.request(start)[0] == 200


# What the daemon went through before the hang: the cases differ only in it.
BEFORE_THE_HANG = ("nothing", "steady traffic", "a reconnect, then steady traffic")


@pytest.mark.parametrize("before", BEFORE_THE_HANG)
def test_a_hang_after_traffic_gives_the_log_in_page_while_the_link_stays(road, before):
    r = road()
    assert r.request(r.location + "/")[0] == 200
    if before.startswith("a reconnect"):
        r.agent.control("drop")
        assert wait_for(lambda: LOST in r.daemon.log())
        assert wait_for(lambda: len(r.agent.links()) == 1)
    if before != "nothing":
        until = time.monotonic() + 3.0
        users = [threading.Thread(target=keep_using_the_panel, args=(r, until))
                 for _ in range(4)]
        for user in users:
            user.start()
        for user in users:
            user.join(30.0)
    lost_before = r.daemon.log().count(LOST)
    os.kill(r.agent.proc.pid, signal.SIGSTOP)
    try:
        started = time.monotonic()
        status, _, body = r.request(r.location + "/", {"LoginUser": USER, "LoginPass": PASSWORD})
        took = time.monotonic() - started
    finally:
        os.kill(r.agent.proc.pid, signal.SIGCONT)
    assert status == 200 and CANNOT_CHECK in body, (status, body[body.find("<body"):])
    # Generous beside the second or so it takes; an agent not known to
    # answer probes would take over 3 s.
    assert took < 3.0, (took, r.daemon.log()[-3000:])
    # The agent runs again: once it has spoken, log-ins are checked again,
    # on the same link.
    assert wait_for(lambda: r.request(r.location + "/", {"LoginUser": USER,
                                                         "LoginPass": PASSWORD})[0] == 303)
    assert r.daemon.log().count(LOST) == lost_before, "the link stayed"
