"""A half-open agent link: the daemon reaches the stand-in agent over TCP
through a proxy (half_open_proxy.py) that stops forwarding both ways
without closing either connection, as when the network path dies and the
sockets do not. The HTTP front end, the demonstration stylesheets and the
bundled scenario stand around them (test_web_road.py's Road).

One table of cases, each saying what comes while the link is silent:
log-in checks alone (which cannot wait for a silent agent and are answered
at the hang bound or by their own time limit, so that none may be left
waiting when the link is judged), sooner and later than the probe's
limit, or a logged-in user's pages. In every case the link is dropped and
made anew within the probe's limit plus the link's time limit after the
cut, and a log-in after that succeeds; a page never turns into the log-in
form (an outage is no log-out) and the user's session outlives the
outage. An agent that is slow but alive (every answer, the probes'
included, 0.5 to 2 s late) keeps its link."""

import copy
import re
import threading
import time
import urllib.parse
from dataclasses import dataclass

import pytest

from half_open_proxy import HalfOpenProxy
from test_web_road import PASSWORD, USER, header, road  # noqa: F401 (the fixture)

LOGIN = {"LoginUser": USER, "LoginPass": PASSWORD}
DROPPED = re.compile(r"kxagent has not answered for ([0-9.]+) s since the heartbeat's probe "
                     r"went out \((\d+) request\(s\) waiting\): the link is dropped\.")
LOST = "connection to kxagent is lost - reconnecting."
# A request ended by its time limit (the link's, as none of the panel's
# requests has one of its own).
TIMED_OUT = "got no answer from the agent in time"
CANNOT_CHECK = "cannot be checked now"
# How long a remote link's probe may go unanswered before the link is
# dropped (the daemon's own limit), and what the test's polling, the
# quiet spell before the probe and the new link's set-up may add.
PROBE_LIMIT = 10.0
ALLOWANCE = 2.0


@dataclass
class Case:
    traffic: str  # "log-ins", "pages", or "both" (log-ins and pages, no cut)
    pause: float  # seconds between one answer and the next request
    timeout: int  # the link's time limit, seconds
    slow: tuple = ()  # (fastest, slowest) answer of an agent slow but alive


CASES = {
    "log-ins sooner than the probe's limit": Case("log-ins", 2.5, 3),
    "log-ins later than the probe's limit": Case("log-ins", 12.0, 3),
    "pages of a logged-in user": Case("pages", 1.0, 3),
    "a slow agent, not cut": Case("both", 0.2, 10, slow=(0.5, 2.0)),
}


@pytest.fixture
def proxies():
    made = []

    def make(address):
        host, _, port = address.partition(":")[2].rpartition(":")
        made.append(HalfOpenProxy((host, int(port))))
        return made[-1].address

    yield made, make
    for proxy in made:
        proxy.close()


def outcome(answer):
    """What a user saw: "in" (logged in), "login form", "cannot check"
    (the form saying the log-in cannot be checked now), "page", or the
    status."""
    status, _, body = answer
    if status == 303:
        return "in"
    if status == 200 and CANNOT_CHECK in body:
        return "cannot check"
    if status == 200 and 'id="login"' in body:
        return "login form"
    return "page" if status == 200 else status


def visitor(r):
    """A new visitor: the road's client without its cookies."""
    v = copy.copy(r)
    v.cookies = {}
    return v


def log_in(r):
    return outcome(visitor(r).request(r.location + "/", LOGIN))


def main_log(r):
    """The daemon's own records (its log file: standard error repeats some)."""
    path = r.daemon.config.parent / "log" / "zaded.log"
    return path.read_text(errors="replace") if path.exists() else ""


def drops(r):
    return DROPPED.findall(main_log(r))


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_a_half_open_link_is_dropped_and_made_anew(road, proxies, case):
    made, make = proxies
    r = road(link=make, link_timeout=case.timeout)
    proxy = made[0]
    assert log_in(r) == "in", r.daemon.log()[-3000:]
    user = visitor(r)
    start = user.log_in()
    assert outcome(user.request(start)) == "page"
    if case.slow:
        run_slow_agent(r, proxy, case)
        return

    cut = time.monotonic()
    proxy.cut()
    seen = []  # (seconds after the cut when sent, and when answered; outcome)
    deadline = cut + PROBE_LIMIT + case.timeout + case.pause + 15.0
    while len(proxy.accepted()) < 2:
        assert time.monotonic() < deadline, (seen, r.daemon.log()[-4000:])
        sent = time.monotonic() - cut
        answer = log_in(r) if case.traffic == "log-ins" else outcome(user.request(start))
        seen.append((round(sent, 2), round(time.monotonic() - cut, 2), answer))
        wake = time.monotonic() + case.pause
        while time.monotonic() < wake and len(proxy.accepted()) < 2:
            time.sleep(0.02)
    remade = proxy.accepted()[1] - cut
    print(f"{case}: dropped and made anew {remade:.2f} s after the cut; seen {seen}")
    assert remade <= PROBE_LIMIT + case.timeout + ALLOWANCE, (remade, seen)
    found = drops(r)
    assert len(found) == 1, r.daemon.log()[-4000:]
    silent_for = float(found[0][0])
    assert PROBE_LIMIT <= silent_for < PROBE_LIMIT + ALLOWANCE, found
    # The link's time limit, not the drop, ended the first waits of the
    # outage: they are recorded as timed out before the link is dropped.
    # A limit ignored (the default 30 s) would have left them waiting
    # until the drop ended them.
    log = main_log(r)
    before_drop = log[:DROPPED.search(log).start()]
    assert TIMED_OUT in before_drop, (seen, log[-4000:])
    # An outage answers as one: the log-in cannot be checked now, a page
    # is the error page; never the log-in form of a log-out. A request
    # answered once the new link was accepted may have been served by it
    # (the last one can be in flight while the link is made anew).
    outage = {"cannot check"} if case.traffic == "log-ins" else {"page", 500}
    served = "in" if case.traffic == "log-ins" else "page"
    assert {answer for _, answered, answer in seen if answered < remade} <= outage, seen
    assert {answer for *_, answer in seen} <= outage | {served}, seen

    # The new link serves: requests that race its set-up get the outage's
    # answers at worst, then log-ins succeed and the logged-in user's
    # session has outlived the outage.
    after = []
    patience = time.monotonic() + 60.0
    while served not in after and time.monotonic() < patience:
        after.append(log_in(r) if case.traffic == "log-ins" else outcome(user.request(start)))
        time.sleep(0.05)
    print(f"answers after the new link: {after}")
    assert after[-1] == served, (after, r.daemon.log()[-4000:])
    assert set(after) <= outage | {served}, after
    assert log_in(r) == "in"
    assert outcome(user.request(start)) == "page", "the session outlived the outage"
    assert len(drops(r)) == 1 and main_log(r).count(LOST) == 1


def run_slow_agent(r, proxy, case):
    """Users log in and open their start page, without a cut, for longer
    than the probe's limit while every answer of the agent, the probes'
    included, comes late: nobody's request fails and the link stays."""
    fastest, slowest = case.slow
    r.agent.fault("delay", seconds=fastest, up_to=slowest)
    until = time.monotonic() + PROBE_LIMIT + 2.0
    seen = []

    failures = []

    def keep_using_the_panel():
        me = visitor(r)
        try:
            while time.monotonic() < until:
                answer = me.request(r.location + "/", LOGIN)
                seen.append(outcome(answer))
                if answer[0] == 303:
                    start = urllib.parse.urlsplit(header(answer[1], "Location")).path
                    seen.append(outcome(me.request(start)))
                time.sleep(case.pause)
        except Exception as e:  # noqa: BLE001 (reported by the test)
            failures.append(repr(e))

    users = [threading.Thread(target=keep_using_the_panel) for _ in range(3)]
    for thread in users:
        thread.start()
    for thread in users:
        thread.join(PROBE_LIMIT + 120.0)
    log = main_log(r)
    assert not failures and not any(t.is_alive() for t in users), (failures, log[-4000:])
    probes = [e for e in r.agent.journal("request", "in") if "<ping" in e["text"]]
    print(f"{case}: {len(seen)} answers, {len(probes)} probes, no drop")
    assert seen and set(seen) == {"in", "page"}, (seen, log[-4000:])
    assert not drops(r) and LOST not in log, log[-4000:]
    assert len(proxy.accepted()) == 1
    assert probes, "the heartbeat probed the slow agent"
