"""Stopping the daemon with requests in flight (qorhbd-test and its pooled
"echo" operator; see test_daemon.py): every request the daemon accepted
gets exactly one answer. A request still queued for a worker when SIGTERM
comes is answered busy (error 3) at once; one still running when the
grace period (director/shutdown-grace, 1 s here) has passed is answered
with error 5, not with a closed link. In the foreground, Ctrl-C (SIGINT to
the whole job: the daemon and its workers) stops the daemon as SIGTERM
does, also when it does not lead its session."""

import fcntl
import os
import signal
import subprocess
import time

from test_daemon import DAEMON, TIMEOUT, alive, error_code, make_daemon, wait_for  # noqa: F401

GRACE = 1


def with_grace(daemon, operators):
    daemon.write_config(operators)
    text = daemon.config.read_text().replace(
        "</director>", f"<shutdown-grace>{GRACE}</shutdown-grace></director>", 1)
    daemon.config.write_text(text)


def send_sleep(client, msg_id, ms, pidfile=""):
    client.send(f'<packet version="4.5.0" type="2" id="{msg_id}" target="echo"><data>'
                f'<sleep><ms>{ms}</ms><pidfile>{pidfile}</pidfile></sleep></data></packet>')


def one_answer(client, msg_id):
    """The request's answer; then the daemon closes the link with nothing
    more for it."""
    reply = client.recv_reply(msg_id, TIMEOUT)
    try:
        extra = client.recv_reply(msg_id, 0.5)
    except Exception:  # noqa: BLE001 (the link ends, or nothing more comes)
        extra = None
    assert extra is None, extra.to_text()
    return reply


def test_sigterm_answers_queued_requests_busy_and_cut_off_ones_with_an_error(make_daemon,
                                                                              tmp_path):
    daemon = make_daemon()
    with_grace(daemon, "<echo><max_instances>2</max_instances>"
                       "<start_instances>2</start_instances></echo>")
    daemon.start_foreground()
    clients = {name: daemon.client() for name in ("long-1", "long-2", "queued-1", "queued-2")}
    try:
        for name in ("long-1", "long-2"):
            send_sleep(clients[name], name, 20000, tmp_path / name)
        assert wait_for(lambda: all((tmp_path / n).exists() for n in ("long-1", "long-2")))
        for name in ("queued-1", "queued-2"):
            send_sleep(clients[name], name, 10)
        time.sleep(0.2)  # the two wait in the pool's queue now
        stopped = time.monotonic()
        os.kill(daemon.pid, signal.SIGTERM)
        codes = {name: error_code(one_answer(client, name)) for name, client in clients.items()}
        took = time.monotonic() - stopped
    finally:
        for client in clients.values():
            client.close()
    assert codes == {"long-1": 5, "long-2": 5, "queued-1": 3, "queued-2": 3}, daemon.log()
    assert took < GRACE + 3, took
    assert daemon.proc.wait(TIMEOUT) == 0
    assert not daemon.listener.exists()
    log = daemon.log()
    assert "queued request(s) refused: stopping" in log, log
    assert "answered with an error." in log, log
    assert "has died while processing" not in log, log


def test_sigint_in_the_foreground_stops_in_order(make_daemon, tmp_path):
    """The daemon runs as a terminal's foreground job: a process group of
    its own in the caller's session (not a session leader). Ctrl-C reaches
    the daemon and its workers; the request in flight is answered, the
    workers end, the socket goes, the pid file is unlocked, and nothing
    else of the session is touched."""
    daemon = make_daemon()
    with_grace(daemon, "<echo><max_instances>2</max_instances>"
                       "<start_instances>2</start_instances></echo>")
    daemon.out = open(daemon.dir / "stderr", "wb")
    daemon.proc = subprocess.Popen([str(DAEMON), "-F", "-f", str(daemon.config)],
                                   stdin=subprocess.DEVNULL, stdout=daemon.out,
                                   stderr=daemon.out, process_group=0)
    daemon.pid = daemon.proc.pid
    daemon.wait_listening()
    bystander = subprocess.Popen(["sleep", "30"])
    try:
        with daemon.client() as client:
            send_sleep(client, "in-flight", 600, tmp_path / "started")
            assert wait_for(lambda: (tmp_path / "started").exists())
            worker = int((tmp_path / "started").read_text())
            os.killpg(daemon.pid, signal.SIGINT)
            reply = one_answer(client, "in-flight")
        assert error_code(reply) is None, reply.to_text()
        assert daemon.proc.wait(TIMEOUT) == 0, daemon.log()
        assert wait_for(lambda: not alive(worker)), daemon.log()
        assert bystander.poll() is None, "a process of the session outside the daemon lives"
    finally:
        bystander.kill()
        bystander.wait()
    assert not daemon.listener.exists()
    with open(daemon.pid_file, "a") as pid_file:
        fcntl.flock(pid_file, fcntl.LOCK_EX | fcntl.LOCK_NB)  # unlocked
    assert "finished." in daemon.log(), daemon.log()
