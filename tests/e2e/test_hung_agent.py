"""A hung agent (SIGSTOP: its socket stays open and nothing is answered)
through the HTTP front end, with two web workers: log-ins that wait for
the agent take both workers and fill the queue. The daemon's heartbeat
finds the agent silent within seconds, drops its link and serves as
during an outage: the log-in page, which needs no agent, is answered
within a few seconds, and the log-ins get the log-in page saying that the
log-in cannot be checked (not the 30 s wait, not a 504). A queued request
whose client has gone never reaches a worker. When the agent runs again,
the link comes back and log-ins succeed."""

import os
import re
import signal
import threading
import time

from conftest import error_of
from test_web_road import PASSWORD, USER, build_http_request, road  # noqa: F401
from webclient import WebClient

from conftest import unread_by_peer
from test_daemon import wait_for

WORKERS = 2
SILENT = "kxagent has not answered for"
GONE = "dropped: the client has gone"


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
