#!/usr/bin/python3
"""watcher_bench: agent events per second through the daemon's event path.

Through the daemon: the stand-in agent publishes container status events;
the environment-cache maintainer applies each to the shared environment
cache, the event watcher turns each into a line, and 100 sessions poll the
watcher ("get", as the live-events page does) until every one has every
line. Beside it, in the same run: the stand-in publishing the same events
into a plain socket reader subscribed to the same name. Ends with
"ratio: <through the daemon / plain reader>" (goal: at least 0.5).

    bench/watcher_bench.py [build directory] [events]
"""

import copy
import json
import os
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
os.environ.setdefault("QORHB_BUILD_DIR", sys.argv[1] if len(sys.argv) > 1 else
                      str(SOURCE / "build"))

import conftest  # noqa: E402
from conftest import AgentProcess, DaemonProcess, write_daemon_config  # noqa: E402
from webclient import WebClient  # noqa: E402

EVENTS = int(sys.argv[2]) if len(sys.argv) > 2 else 300
BATCH = 10
SESSIONS = 100
NODE = "8c3e7755-d5d1-2b4f-ba73-e73f13c140d6"
CT = "2f6c0b1e-6d7a-4c55-9b1e-0a8f5c3d2e11"


def scenario():
    s = copy.deepcopy(json.loads((SOURCE / "standins" / "agent" / "scenario.json").read_text()))
    s["sessions"] = [{"id": f"bench-{i}", "user": "admin"} for i in range(SESSIONS)]
    s.setdefault("rights", []).append({"sid": "*", "scope": CT, "operations": [23]})
    return s


def records(batch):
    return [{"category": "env_status", "eid": CT, "parent": NODE,
             "status": {"state": 3 + (batch * BATCH + i) % 2, "transition": 0}}
            for i in range(BATCH)]


def publish(agent, names):
    for batch in range(EVENTS // BATCH):
        for name in names:
            agent.control("event", name=name, records=records(batch))


def plain_reader(agent):
    """Events per second into a socket subscribed at the agent."""
    link = agent.connect()
    link.send('<packet version="4.5.0" type="2" id="bench-sub"><data><system><subscribe>'
              '<name>env_status_events</name></subscribe></system></data></packet>')
    link.recv(timeout=10)
    start = time.monotonic()
    publish(agent, ("env_status_events",))
    seen = 0
    while seen < EVENTS:
        seen += link.recv_raw(timeout=30).count(b"<category>env_status</category>")
    elapsed = time.monotonic() - start
    link.close()
    return EVENTS / elapsed


def get(client, session, ident):
    client.send(f'<packet version="4.5.0" type="3" target="kxcpwatcher" id="{ident}">'
                f'<data><get><session>{session}</session></get></data></packet>')


def through_daemon(agent, daemon):
    clients = [WebClient(str(daemon.listener), timeout=30) for _ in range(SESSIONS)]
    serial = 0
    # Open every session's cursor (each is verified with the agent).
    for i, client in enumerate(clients):
        serial += 1
        get(client, f"bench-{i}", f"open-{serial}")
        client.recv(timeout=30)
    start = time.monotonic()
    publish(agent, ("events", "env_status_events"))
    got = [0] * SESSIONS
    while min(got) < EVENTS:
        for i, client in enumerate(clients):
            if got[i] >= EVENTS:
                continue
            serial += 1
            get(client, f"bench-{i}", f"poll-{serial}")
            got[i] += client.recv_raw(timeout=30).count(b"<data>state,")
    elapsed = time.monotonic() - start
    for client in clients:
        client.close()
    return EVENTS / elapsed


def main():
    with tempfile.TemporaryDirectory(prefix="watcher-bench-") as tmp:
        tmp = Path(tmp)
        agent = AgentProcess(tmp / "agent", scenario=scenario())
        try:
            direct = plain_reader(agent)
            xsl = SOURCE / "standins" / "stylesheets"
            config, listener = write_daemon_config(tmp / "daemon", agent.address("unix"),
                                                   log_level=1)
            text = config.read_text().replace(f"<xsl>{tmp / 'daemon' / 'xsl'}</xsl>",
                                              f"<xsl>{xsl}</xsl>")
            text = text.replace("</qorhb>", """
  <watcher><transformers><events>watcher/events.xsl</events>
  <request_progress>watcher/progress.xsl</request_progress></transformers></watcher>
</qorhb>""")
            config.write_text(text)
            daemon = DaemonProcess(config, listener)
            try:
                time.sleep(1.0)  # the daemon links up and subscribes
                panel = through_daemon(agent, daemon)
            finally:
                daemon.stop()
        finally:
            agent.stop()
    print(f"plain reader: {direct:.0f} events/s ({EVENTS} events)")
    print(f"through the daemon to {SESSIONS} polling sessions: {panel:.0f} events/s")
    print(f"ratio: {panel / direct:.2f}")


if __name__ == "__main__":
    del conftest
    main()
