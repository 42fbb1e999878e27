"""Stopping the daemon with requests in flight (qorhbd-test and its pooled
"echo" operator; see test_daemon.py): every request the daemon accepted
gets exactly one answer. A request still queued for a worker when SIGTERM
comes is answered busy (error 3) at once; one still running when the
grace period (director/shutdown-grace, 1 s here) has passed is answered
with error 5, not with a closed link. In the foreground, Ctrl-C (SIGINT to
the whole job: the daemon and its workers) stops the daemon as SIGTERM
does, also when it does not lead its session.

Work in flight is a hold (the echo "sleep" until a file exists) that the
test releases when it chooses, and a test whose requests must outlast the
signal runs with a grace period far longer than it needs, so that no
outcome depends on how fast a busy machine runs the test or the daemon."""

import fcntl
import os
import signal
import struct
import subprocess
import termios
import time

import pytest
from webclient import LinkClosed

from conftest import record_time, unread_by_peer

from test_daemon import DAEMON, alive, error_code, make_daemon, wait_for  # noqa: F401

GRACE = 1
# The grace period of a daemon whose configuration names none.
DEFAULT_GRACE = 10
# A grace period no test waits out: the work in flight ends when the test
# releases it.
LONG_GRACE = 300
# Patience of a wait on a condition (it returns as soon as it holds).
PATIENCE = 60.0
# Longer than any test: a hold only the test (or the cut-off) ends.
HOLD_MS = 600000


def with_grace(daemon, operators, grace=GRACE):
    daemon.write_config(operators)
    text = daemon.config.read_text().replace(
        "</director>", f"<shutdown-grace>{grace}</shutdown-grace></director>", 1)
    daemon.config.write_text(text)


def send_sleep(client, msg_id, ms, pidfile="", until=""):
    client.send(f'<packet version="4.5.0" type="2" id="{msg_id}" target="echo"><data>'
                f'<sleep><ms>{ms}</ms><pidfile>{pidfile}</pidfile><until>{until}</until>'
                f'</sleep></data></packet>')


def draining(daemon):
    """Whether the daemon has taken its stop signal: the first thing it does
    then is to close its listener and remove the socket file, before it
    reads any request again."""
    return not daemon.listener.exists()


def written_pid(path):
    """The pid a worker wrote to path, or None while there is none."""
    try:
        text = path.read_text()
    except OSError:
        return None
    return int(text) if text else None


def one_answer(client, msg_id):
    """The request's answer; then the daemon closes the link with nothing
    more for it."""
    reply = client.recv_reply(msg_id, PATIENCE)
    try:
        extra = client.recv_reply(msg_id, 0.5)
    except Exception:  # noqa: BLE001 (the link ends, or nothing more comes)
        extra = None
    assert extra is None, extra.to_text()
    return reply


def test_sigterm_answers_queued_requests_busy_and_cut_off_ones_with_an_error(make_daemon,
                                                                              tmp_path):
    """With shutdown-grace 1 s, SIGTERM answers the queued requests busy at
    once and the two held ones with error 5 once the grace period is over:
    not before, and long before the default of 10 s."""
    daemon = make_daemon()
    with_grace(daemon, "<echo><max_instances>2</max_instances><start_instances>2"
                       "</start_instances><queue_length>2</queue_length></echo>")
    daemon.start_foreground()
    clients = {name: daemon.client() for name in ("long-1", "long-2", "queued")}
    queued = clients["queued"]
    try:
        for name in ("long-1", "long-2"):  # held until the grace period cuts them off
            send_sleep(clients[name], name, HOLD_MS, tmp_path / name, tmp_path / "never")
        assert wait_for(lambda: all(written_pid(tmp_path / n) for n in ("long-1", "long-2")),
                        PATIENCE), daemon.log()
        # A client's requests are taken in order: once the third is refused
        # busy, the queue (2 places) holds the first two.
        for name in ("queued-1", "queued-2", "over"):
            send_sleep(queued, name, 10)
        assert error_code(queued.recv_reply("over", PATIENCE)) == 3
        stopped = time.monotonic()
        os.kill(daemon.pid, signal.SIGTERM)
        codes = {name: error_code(one_answer(clients[name], name))
                 for name in ("long-1", "long-2")}
        # The held requests end only by the cut-off: not before the grace
        # period has passed (its end is counted from the signal, which
        # comes after stopped).
        took = time.monotonic() - stopped
        for _ in range(2):
            reply = queued.recv(PATIENCE)
            assert reply.msg_id not in codes, reply.to_text()
            codes[reply.msg_id] = error_code(reply)
        with pytest.raises(LinkClosed):  # its end, not a reset, and nothing more
            queued.recv_raw(PATIENCE)
    finally:
        for client in clients.values():
            client.close()
    assert codes == {"long-1": 5, "long-2": 5, "queued-1": 3, "queued-2": 3}, daemon.log()
    assert took >= GRACE, took
    assert daemon.proc.wait(PATIENCE) == 0, daemon.log()
    assert not daemon.listener.exists()
    log = daemon.log()
    # The configured grace period, not the default, ended the wait: the
    # daemon's own records of the stop (queued requests refused, written
    # just after the grace period's end was set) and of the cut-off lie
    # about a grace period apart, more by as late as a busy machine wakes
    # the daemon, and far less than the default apart. (That the cut-off
    # came no sooner is shown by the answers above.)
    refused = record_time(log, "queued request(s) refused: stopping")
    cut_off = record_time(log, "requests still in flight at the end of the grace period")
    assert refused is not None and cut_off is not None, log
    assert cut_off - refused < DEFAULT_GRACE - 4, \
        (f"cut off {cut_off - refused:.2f} s after the stop; grace {GRACE} s, "
         f"default {DEFAULT_GRACE} s", log)
    assert "has died while processing" not in log, log


def test_sigint_in_the_foreground_stops_in_order(make_daemon, tmp_path):
    """The daemon runs as a terminal's foreground job: a process group of
    its own in the caller's session (not a session leader). Ctrl-C reaches
    the daemon and its workers; the request in flight is answered, the
    workers end, the socket goes, the pid file is unlocked, and nothing
    else of the session is touched."""
    daemon = make_daemon()
    with_grace(daemon, "<echo><max_instances>2</max_instances>"
                       "<start_instances>2</start_instances></echo>", LONG_GRACE)
    daemon.out = open(daemon.dir / "stderr", "wb")
    daemon.proc = subprocess.Popen([str(DAEMON), "-F", "-f", str(daemon.config)],
                                   stdin=subprocess.DEVNULL, stdout=daemon.out,
                                   stderr=daemon.out, process_group=0)
    daemon.pid = daemon.proc.pid
    daemon.wait_listening()
    bystander = subprocess.Popen(["sleep", "600"])  # lives until the test ends it
    try:
        with daemon.client() as client:
            send_sleep(client, "in-flight", HOLD_MS, tmp_path / "started", tmp_path / "release")
            assert wait_for(lambda: written_pid(tmp_path / "started"), PATIENCE), daemon.log()
            worker = written_pid(tmp_path / "started")
            os.killpg(daemon.pid, signal.SIGINT)
            # The request is still in flight when the daemon has taken the
            # signal; then it finishes.
            assert wait_for(lambda: draining(daemon), PATIENCE), daemon.log()
            (tmp_path / "release").touch()
            reply = one_answer(client, "in-flight")
        assert error_code(reply) is None, reply.to_text()
        assert daemon.proc.wait(PATIENCE) == 0, daemon.log()
        assert wait_for(lambda: not alive(worker), PATIENCE), daemon.log()
        assert bystander.poll() is None, "a process of the session outside the daemon lives"
    finally:
        bystander.kill()
        bystander.wait()
    assert not daemon.listener.exists()
    with open(daemon.pid_file, "a") as pid_file:
        fcntl.flock(pid_file, fcntl.LOCK_EX | fcntl.LOCK_NB)  # unlocked
    assert "finished." in daemon.log(), daemon.log()


# -- requests that come after SIGTERM -------------------------------------------------------

LATE_LINKS = 20
LATE_STEP = 0.025  # one request per link every 25 ms: 0 to 0.5 s after the signal


def send_late(client, msg_id):
    """Sends a request; False when the link was closed before it could be
    written."""
    try:
        client.send(f'<packet version="4.5.0" type="2" id="{msg_id}" target="echo">'
                    f'<data><pid/></data></packet>')
    except (BrokenPipeError, ConnectionResetError):
        return False
    return True


def answers_until_the_end(client, msg_id):
    """The error codes of the answers that come before the link ends (a
    reset fails the test)."""
    codes = []
    while True:
        try:
            reply = client.recv(PATIENCE)
        except LinkClosed:
            return codes
        assert reply.msg_id == msg_id, reply.to_text()
        codes.append(error_code(reply))


def agent_answers(client):
    """Whether the agent (not the daemon for it) answers a request for it."""
    client.send('<packet version="4.5.0" type="2" id="up" target="hungservice">'
                '<data><ping/></data></packet>')
    return client.recv_reply("up", PATIENCE).root.get("origin") == "kxagent"


@pytest.mark.parametrize("case", ["nothing in flight", "long requests", "a hung agent"])
def test_a_request_sent_after_sigterm_gets_one_answer(make_daemon, start_agent, tmp_path, case):
    """Whatever the daemon still works on when SIGTERM comes, a request
    written on one of its links afterwards is answered exactly once (busy)
    before the link ends, and the link ends without a reset; a request the
    daemon no longer takes cannot be written at all. While work is in
    flight the links stay open: every late request is answered, busy once
    the daemon has taken the signal, and each link ends once the work is
    done."""
    agent = start_agent() if case == "a hung agent" else None
    daemon = make_daemon(agent_socket=agent.address("unix")[len("unix:"):] if agent else None)
    in_flight = case != "nothing in flight"
    with_grace(daemon, "<echo><max_instances>2</max_instances>"
                       "<start_instances>2</start_instances></echo>",
               LONG_GRACE if in_flight else GRACE)
    daemon.start_foreground()
    working = daemon.client()
    links = [daemon.client() for _ in range(LATE_LINKS)]
    release = tmp_path / "release"
    try:
        if case == "long requests":
            send_sleep(working, "working", HOLD_MS, tmp_path / "working", release)
            assert wait_for(lambda: written_pid(tmp_path / "working"), PATIENCE), daemon.log()
        elif case == "a hung agent":
            # the agent itself answers a request routed to it: the link is up
            assert wait_for(lambda: agent_answers(working), PATIENCE), daemon.log()
            os.kill(agent.proc.pid, signal.SIGSTOP)
            # a request for the agent, which does not answer until SIGCONT
            working.send('<packet version="4.5.0" type="2" id="working" target="hungservice">'
                         '<data><ping/></data></packet>')
            assert wait_for(lambda: unread_by_peer(working) == 0, PATIENCE)
        signalled = time.monotonic()
        os.kill(daemon.pid, signal.SIGTERM)
        sent = []
        taken = []  # whether the daemon had taken the signal before the request was sent
        for number, link in enumerate(links):
            delay = signalled + number * LATE_STEP - time.monotonic()
            if delay > 0:
                time.sleep(delay)  # the schedule of the requests, not a wait for the daemon
            if number == len(links) - 1:
                # However slow the daemon is to take the signal, one request
                # surely comes after it has.
                assert wait_for(lambda: draining(daemon), PATIENCE), daemon.log()
            taken.append(draining(daemon))
            sent.append(send_late(link, f"late-{number}"))
        if in_flight:
            # The work is held: each link has its answer while it is open.
            assert all(sent), (sent, daemon.log()[-3000:])
            first = {number: error_code(link.recv_reply(f"late-{number}", PATIENCE))
                     for number, link in enumerate(links)}
            if agent is None:
                release.touch()
            else:
                os.kill(agent.proc.pid, signal.SIGCONT)
            results = {number: [first[number], *answers_until_the_end(link, f"late-{number}")]
                       for number, link in enumerate(links)}
            assert one_answer(working, "working") is not None
        else:
            results = {number: answers_until_the_end(link, f"late-{number}") if sent[number]
                       else "closed" for number, link in enumerate(links)}
    finally:
        if agent is not None:
            os.kill(agent.proc.pid, signal.SIGCONT)
        for link in [working, *links]:
            link.close()
    for number, result in results.items():
        # one answer: busy, or served when it came before the signal was taken
        allowed = ("closed", [3]) if taken[number] else ("closed", [3], [None])
        assert result in allowed, (number, result, taken[number], daemon.log()[-3000:])
    # At least one request came after the daemon was seen stopping; the
    # check above held each such one to busy, or (nothing in flight) to a
    # link already closed.
    late = [number for number in results if taken[number]]
    assert late, ("no request was sent after the daemon was seen stopping", taken)
    assert daemon.proc.wait(PATIENCE) == 0, daemon.log()


# How long a sent request's answer may take to reach the client's buffer
# before the buffer counts as full.
FILL_WAIT = 2.0


def unread_by_us(client):
    """Bytes waiting in a client's receive buffer."""
    return struct.unpack("i", fcntl.ioctl(client._io.sock, termios.FIONREAD, b"\0" * 4))[0]


def test_a_slow_reader_still_gets_its_last_answer_after_sigterm(make_daemon):
    """A client that stops reading until its receive buffer is full, sends
    one more request, and the daemon gets SIGTERM: the answer to that
    request (busy, or served when it came before the signal was taken) is
    written before the link ends, after every answer before it. (The grace
    period is longer than the client is slow: the daemon ends once every
    answer is written.)"""
    daemon = make_daemon()
    with_grace(daemon, "", LONG_GRACE)
    daemon.start_foreground()
    client = daemon.client()
    fills = []
    try:
        held = -1
        grown = True
        while grown:  # each answer grows the buffer until it is full
            held = unread_by_us(client)
            fills.append(f"fill-{len(fills)}")
            client.send(f'<packet version="4.5.0" type="2" id="{fills[-1]}" target="echo">'
                        f'<data><repeat><text>{"y" * 16384}</text></repeat></data></packet>')
            grown = wait_for(lambda: unread_by_us(client) > held, FILL_WAIT)
        client.send('<packet version="4.5.0" type="2" id="last" target="echo">'
                    '<data><pid/></data></packet>')
        os.kill(daemon.pid, signal.SIGTERM)
        time.sleep(0.3)  # the client is slow to read again
        got = []
        while True:
            try:
                reply = client.recv(PATIENCE)
            except LinkClosed:
                break
            got.append((reply.msg_id, error_code(reply)))
    finally:
        client.close()
    assert [msg_id for msg_id, _ in got] == [*fills, "last"], (got, daemon.log()[-3000:])
    assert all(code is None for _, code in got[:-1]), got
    assert got[-1][1] in (3, None), got
    assert daemon.proc.wait(PATIENCE) == 0, daemon.log()
