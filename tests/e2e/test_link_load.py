"""A bounded load run over the agent link while the agent is restarted.

Many web clients send requests for the agent's echo service through the
daemon, one after another each, for a few seconds. Meanwhile the stand-in
agent is killed and started again twice (once with SIGKILL, once with
SIGTERM), on the same local socket. Every request must be answered exactly
once: by its echo, or by the link-down error when the link broke under it
or was down when it came. Nothing is lost, nothing doubled, no answer
carries an ID that was never sent, and the link comes back each time.

Also here: a frame of the largest size streaming in while other clients
are served.
"""

import os
import threading
import time
from collections import defaultdict
from pathlib import Path

import pytest

from conftest import (AgentProcess, DaemonProcess, client_packet, element_table, error_of,
                      write_daemon_config)
from webclient import LinkClosed

N = element_table().name
DATA = N(1307)
BROKEN = (-1, "connection to KXAgent was broken")
CLIENTS = 12
PHASE = 1.5  # seconds of load on a live link before, between and after the restarts
# How long a wait on a condition may take on a busy machine (it ends as
# soon as the condition holds).
PATIENCE = 60.0


class Client(threading.Thread):
    """Sends a request, reads until its answer arrives, and records every
    message that came; after the load, listens a while for latecomers."""

    def __init__(self, daemon, number, stop):
        super().__init__(daemon=True)
        self.link = daemon.webclient(15.0)
        self.number = number
        self.stop = stop
        self.sent = []
        self.received = defaultdict(list)  # request ID -> outcomes
        self.echoed = -1  # the index in sent of the last request answered by its echo
        self.failure = None

    def outcome(self, packet):
        error = error_of(packet)
        if error is not None:
            return error
        return ("echo", packet.root.findtext(f"{DATA}/note"))

    def run(self):
        try:
            serial = 0
            while not self.stop.is_set():
                msg_id = f"c{self.number}-{serial}"
                serial += 1
                self.link.send(client_packet(msg_id, f"<note>{msg_id}</note>"))
                self.sent.append(msg_id)
                while True:
                    packet = self.link.recv(30.0)
                    self.received[packet.msg_id].append(self.outcome(packet))
                    if packet.msg_id == msg_id:
                        break
                if self.received[msg_id][-1] == ("echo", msg_id):
                    self.echoed = len(self.sent) - 1
            while True:  # a second answer to anything would come now
                packet = self.link.recv(1.0)
                self.received[packet.msg_id].append(self.outcome(packet))
        except TimeoutError:
            if self.stop.is_set() and (not self.sent or self.sent[-1] in self.received):
                return
            self.failure = f"client {self.number}: no answer to {self.sent[-1]}"
        except (LinkClosed, OSError) as e:
            self.failure = f"client {self.number}: {e!r}"
        finally:
            self.link.close()


def restart(agent, how):
    """Ends the agent (SIGKILL or SIGTERM) and starts a new one on the same
    socket; the new one."""
    if how == "kill":
        agent.proc.kill()
    agent.stop()
    (agent.workdir / "ready.json").unlink(missing_ok=True)
    return AgentProcess(agent.workdir, listen=("unix",))


def wait_until_served(clients, daemon):
    """Waits until every client has had the agent's echo to a request it
    sent from now on: the link is up (again)."""
    sent = [len(client.sent) for client in clients]
    deadline = time.monotonic() + PATIENCE
    while not all(c.echoed >= n or c.failure for c, n in zip(clients, sent)):
        assert time.monotonic() < deadline, "the link did not come back:\n" + daemon.log()[-4000:]
        time.sleep(0.05)


def test_every_request_is_answered_exactly_once_across_agent_restarts(
        tmp_path, start_daemon):
    agents = [AgentProcess(tmp_path / "agent", listen=("unix",))]
    daemon = start_daemon(agents[0].address("unix"), log_level=1, timeout=5)
    stop = threading.Event()
    clients = [Client(daemon, number, stop) for number in range(CLIENTS)]
    try:
        for client in clients:
            client.start()
        wait_until_served(clients, daemon)
        time.sleep(PHASE)
        agents.append(restart(agents[-1], "kill"))
        # the link comes back each time, and serves a while before the next
        # restart, and before the load ends
        wait_until_served(clients, daemon)
        time.sleep(PHASE)
        agents.append(restart(agents[-1], "term"))
        wait_until_served(clients, daemon)
        time.sleep(PHASE)
        stop.set()
        for client in clients:
            client.join(PATIENCE)
            assert not client.is_alive(), f"client {client.number} hangs"

        failures = [c.failure for c in clients if c.failure]
        assert not failures, "\n".join(failures) + "\n" + daemon.log()[-4000:]
        counts = defaultdict(int)
        for client in clients:
            sent = set(client.sent)
            strays = set(client.received) - sent
            assert not strays, f"answers to requests never sent: {sorted(strays)[:5]}"
            for msg_id in client.sent:
                outcomes = client.received.get(msg_id, [])
                assert len(outcomes) == 1, f"{msg_id} answered {len(outcomes)} times: {outcomes}"
                outcome = outcomes[0]
                assert outcome in (("echo", msg_id), BROKEN), f"{msg_id}: {outcome}"
                counts["answered" if outcome[0] == "echo" else "link down"] += 1
        print(f"{sum(counts.values())} requests: {dict(counts)}")
        assert counts["answered"] > 0 and counts["link down"] > 0, dict(counts)
        # The link came back after the last restart: the last request of
        # every client was answered by the agent.
        for client in clients:
            assert client.received[client.sent[-1]] == [("echo", client.sent[-1])], \
                f"client {client.number}: {client.received[client.sent[-1]]}"
        assert daemon.proc.poll() is None, daemon.log()
    finally:
        stop.set()
        for agent in agents:
            agent.stop()
        if os.environ.get("QORHB_KEEP_LOAD_LOG"):
            print(daemon.log())


def processor_waits(paths):
    """Seconds the threads named by their schedstat files have waited,
    runnable, for a processor so far (the scheduler's run delay)."""
    return sum(int(Path(path).read_text().split()[1]) for path in paths) / 1e9


def test_a_large_frame_streaming_in_stalls_nobody(tmp_path):
    """A web client sends a frame of nearly 64 MiB (the size limit), as fast
    as the socket takes it. While it streams in, another client's getVersion
    requests are answered, each within a generous bound (less what the
    daemon's loop and the asking thread waited for a processor): the daemon
    reads a bounded slice per turn of its loop and never copies what it has
    buffered of the frame. Then the frame ends and is answered too."""
    config, listener = write_daemon_config(tmp_path / "daemon",
                                           f"unix:{tmp_path / 'no-agent.sock'}", log_level=1)
    # A web link refuses a frame over the web request bound (16 MiB by
    # default) before it holds it whole: this one is allowed in.
    config.write_text(config.read_text().replace(
        "</qorhb>", "<limits><request-bytes>67108864</request-bytes></limits></qorhb>", 1))
    daemon = DaemonProcess(config, listener)
    service = daemon.service
    try:
        with daemon.webclient(PATIENCE) as big, daemon.webclient(PATIENCE) as other:
            head = (f'<packet version="4.5.0" type="2" id="big" target="{service}">'
                    f'<data><getVersion><pad>').encode()
            tail = b"</pad></getVersion></data></packet>\0"
            piece = b"x" * (1 << 20)
            size = (64 << 20) - 4096
            sent = threading.Event()

            def stream():
                big.send_raw(head)
                left = size - len(head) - len(tail)
                while left > 0:
                    big.send_raw(piece[:left])
                    left -= len(piece)
                sent.set()

            sender = threading.Thread(target=stream, daemon=True)
            # The daemon's loop and this thread: what they wait for a
            # processor on a busy machine is not the daemon's doing, and is
            # taken off each answer's time.
            waiting = (f"/proc/{daemon.proc.pid}/task/{daemon.proc.pid}/schedstat",
                       f"/proc/self/task/{threading.get_native_id()}/schedstat")
            latencies = []  # (less the waits for a processor, as measured)
            sender.start()
            while not sent.is_set():
                msg_id = f"v{len(latencies)}"
                waited = processor_waits(waiting)
                started = time.monotonic()
                other.send(f'<packet version="4.5.0" type="2" id="{msg_id}" '
                           f'target="{service}"><data><getVersion/></data></packet>')
                reply = other.recv_reply(msg_id, 30.0)
                took = time.monotonic() - started
                latencies.append((max(0.0, took - (processor_waits(waiting) - waited)), took))
                assert reply.root.findtext(f"{DATA}/version") == "40500", reply
            sender.join(PATIENCE)
            latencies.sort()
            print(f"{len(latencies)} answers while the frame streamed in: median "
                  f"{latencies[len(latencies) // 2][0] * 1000:.1f} ms, "
                  f"worst {latencies[-1][0] * 1000:.1f} ms "
                  f"({max(took for _, took in latencies) * 1000:.1f} ms as measured)")
            assert len(latencies) >= 5, "the frame streamed in before anything was measured"
            assert latencies[-1][0] < 0.5, latencies[-5:]

            big.send_raw(tail)
            reply = big.recv_reply("big", PATIENCE)
            assert reply.root.findtext(f"{DATA}/version") == "40500", reply
    finally:
        daemon.stop()
