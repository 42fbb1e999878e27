"""The daemon as a whole: start-up in the foreground and daemonised, the pid
file, the web clients' greeting, director commands, signals, requests to
a pooled operator served by worker processes, and the event subscription of
an operator of the daemon's process.

The daemon under test is qorhbd-test, which is qorhbd plus the test-only
pooled operator "echo" (tests/support/EchoOperator.h) and the in-process
event follower "eventprobe" (tests/support/EventProbeOperator.h). Every test
runs its own daemon with its own service name (and so its own pid file);
most need no agent: without an agent link, requests go on marked
agent-down. The subscription test links the daemon to the stand-in agent.
"""

import grp
import itertools
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from conftest import BUILD_DIR, IDLE_POOLS, WebClient

DAEMON = BUILD_DIR / "tests" / "qorhbd-test"
PLAIN_DAEMON = BUILD_DIR / "src" / "qorhbd"
# The patience of every wait: long, since a wait ends as soon as its
# condition holds, and a crowded machine may take its time.
TIMEOUT = 30.0

_serial = itertools.count(1)

pytestmark = pytest.mark.skipif(not DAEMON.exists(), reason=f"{DAEMON} is not built")


@pytest.fixture(scope="session", autouse=True)
def apache_group():
    """The listener socket belongs to the group "apache"; a root start fails
    without it (scripts/install-deps creates it on a new machine)."""
    if os.geteuid() == 0:
        try:
            grp.getgrnam("apache")
        except KeyError:
            subprocess.run(["groupadd", "--system", "apache"], check=True)


def wait_for(predicate, timeout=TIMEOUT, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def process_state(pid):
    """The state letter of a process, or None when it is gone."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    return text[text.rindex(")") + 2]


def alive(pid):
    state = process_state(pid)
    return state is not None and state not in ("Z", "X")


def live_processes(field, value):
    """The live processes whose field of /proc/PID/stat after the command
    (0 the state, 1 the parent, 3 the session) is value."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            text = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        fields = text[text.rindex(")") + 2:].split()
        if int(fields[field]) == value and fields[0] not in ("Z", "X"):
            found.append(int(entry))
    return found


def session_members(sid):
    """The live processes of a session."""
    return live_processes(3, sid)


class Daemon:
    """One daemon: its directory, configuration, service name and process."""

    def __init__(self, root, operators="<echo><max_instances>2</max_instances></echo>",
                 agent_socket=None):
        self.service = f"qorhbd-e2e-{os.getpid()}-{next(_serial)}"
        self.dir = Path(root) / self.service
        for sub in ("run", "log", "ipc"):
            (self.dir / sub).mkdir(parents=True, exist_ok=True)
        (self.dir / "ipc").chmod(0o770)
        self.listener = self.dir / "run" / "qorhb.sock"
        self.config = self.dir / "qorhb.conf"
        self.pid_file = Path("/var/run") / f"{self.service}.pid"
        self.proc = None
        self.pid = None
        self.agent_socket = agent_socket or self.dir / "run" / "agent.sock"
        self.write_config(operators)

    def write_config(self, operators, log_level=5, extra=""):
        self.config.write_text(f"""<?xml version="1.0"?>
<qorhb>
  <director>
    <service-name>{self.service}</service-name>
    <listener><socket>{self.listener}</socket></listener>
  </director>
  <cache><level>0</level></cache>
  <paths><ipc>{self.dir / 'ipc'}</ipc></paths>
  <logging><level>{log_level}</level><agent_level>{log_level}</agent_level>
    <path>{self.dir / 'log'}</path></logging>
  <connection><local><socket>{self.agent_socket}</socket></local></connection>
  <operators>{IDLE_POOLS}{operators}</operators>{extra}
</qorhb>
""")

    # -- starting ---------------------------------------------------------------

    def start_foreground(self, binary=DAEMON):
        """-F in a session of its own (setsid), as a service manager runs it."""
        self.out = open(self.dir / "stderr", "wb")
        self.proc = subprocess.Popen([str(binary), "-F", "-f", str(self.config)],
                                     stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=self.out, start_new_session=True)
        self.pid = self.proc.pid
        self.wait_listening()
        return self

    def start_daemonised(self, binary=DAEMON):
        """Without -F: the command returns once the daemon is ready."""
        result = subprocess.run([str(binary), "-f", str(self.config)], stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=TIMEOUT)
        if result.returncode == 0:
            self.pid = int(self.pid_file.read_text())
            self.wait_listening()
        return result

    def wait_listening(self):
        """Waits for the listener without connecting (a connection would be
        a client and take a number): as root the socket is ready once its
        mode and its group have been set (mode first, then the group), which
        follows the listen call."""
        import stat as stat_module

        def listening():
            if self.proc is not None and self.proc.poll() is not None:
                raise AssertionError(f"daemon exited with {self.proc.returncode}:\n{self.log()}")
            try:
                st = self.listener.stat()
            except OSError:
                return False
            if not stat_module.S_ISSOCK(st.st_mode):
                return False
            return os.geteuid() != 0 or (st.st_mode & 0o777 == 0o060 and
                                         st.st_gid == grp.getgrnam("apache").gr_gid)

        assert wait_for(listening), "no listener:\n" + self.log()
        if os.geteuid() != 0:
            time.sleep(0.1)

    # -- talking ----------------------------------------------------------------

    def client(self):
        return WebClient(str(self.listener), TIMEOUT)

    def log(self):
        text = ""
        for path in sorted((self.dir / "log").glob("*.log")):
            if not path.is_symlink():
                text += f"--- {path.name}\n" + path.read_text(errors="replace")
        stderr = self.dir / "stderr"
        if stderr.exists():
            text += "--- stderr\n" + stderr.read_text(errors="replace")
        return text

    # -- stopping ---------------------------------------------------------------

    def terminate(self):
        """SIGTERM; the exit code for a foreground daemon, else None."""
        os.kill(self.pid, signal.SIGTERM)
        if self.proc is not None:
            return self.proc.wait(TIMEOUT)
        assert wait_for(lambda: not alive(self.pid)), "daemon still runs:\n" + self.log()
        return None

    def cleanup(self):
        if self.pid is not None and alive(self.pid):
            for member in session_members(self.pid):
                os.kill(member, signal.SIGKILL)
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        try:
            self.pid_file.unlink()
        except OSError:
            pass


@pytest.fixture
def make_daemon(tmp_path):
    made = []

    def make(**kwargs):
        daemon = Daemon(tmp_path, **kwargs)
        made.append(daemon)
        return daemon

    yield make
    for daemon in made:
        daemon.cleanup()


def request(client, target, data, msg_id=None, type_flags=2, timeout=TIMEOUT):
    msg_id = msg_id or f"t-{next(_serial)}"
    client.send(f'<packet version="4.5.0" type="{type_flags}" id="{msg_id}" '
                f'target="{target}"><data>{data}</data></packet>')
    return client.recv_reply(msg_id, timeout)


def workers_of(daemon):
    """The daemon's worker processes (its live children)."""
    return set(live_processes(1, daemon.pid))


class Hold:
    """An echo request its worker keeps until the test releases it: the
    worker writes its pid, then waits for the release file (a minute at
    most). Which worker takes it is the pool's choice; worker() tells."""

    def __init__(self, daemon):
        self.id = f"hold-{next(_serial)}"
        self.pidfile = daemon.dir / f"{self.id}.pid"
        self.go = daemon.dir / f"{self.id}.go"
        self.daemon = daemon
        self.client = daemon.client()
        self.client.send(f'<packet version="4.5.0" type="2" id="{self.id}" target="echo"><data>'
                         f'<sleep><ms>60000</ms><pidfile>{self.pidfile}</pidfile>'
                         f'<until>{self.go}</until></sleep></data></packet>')

    def worker(self):
        """The pid of the worker that holds the request, once one does."""
        assert wait_for(self.pidfile.exists), f"{self.id} reached no worker:\n" + \
            self.daemon.log()[-3000:]
        return int(self.pidfile.read_text())

    def release(self):
        """Lets the worker answer; the answer."""
        return release_all([self])[0]


def release_all(holds):
    """Releases every hold at once (a queued one may wait for another);
    their answers."""
    for hold in holds:
        hold.go.touch()
    answers = []
    for hold in holds:
        answers.append(hold.client.recv_reply(hold.id))
        hold.client.close()
    return answers


def text_of(packet, path):
    element = packet.root.find(path)
    return None if element is None else (element.text or "")


def error_code(packet):
    code = text_of(packet, ".//error/code")
    return None if code is None else int(code)


# --- start-up, greeting, director ----------------------------------------------------


@pytest.mark.parametrize("binary", [PLAIN_DAEMON, DAEMON], ids=["qorhbd", "qorhbd-test"])
def test_clients_are_greeted_with_their_names(make_daemon, binary):
    daemon = make_daemon(operators="").start_foreground(binary)
    first = daemon.client()
    second = daemon.client()
    assert (first.name, second.name) == ("webclient1", "webclient2")
    assert first.greeting.get("version") == "4.5.0"
    first.close()
    third = daemon.client()
    assert third.name == "webclient3", "numbers are not reused"
    second.close()
    third.close()


def test_director_reports_its_version(make_daemon):
    daemon = make_daemon().start_foreground(PLAIN_DAEMON)
    with daemon.client() as client:
        reply = request(client, daemon.service, "<getVersion/>")
    assert text_of(reply, "data/version") == "40500"
    assert reply.get("target") == "webclient1"


def test_web_clients_cannot_rewrite_the_configuration(make_daemon):
    daemon = make_daemon().start_foreground()
    before = daemon.config.read_text()
    with daemon.client() as client:
        reply = request(client, daemon.service,
                        "<configuration>PHFvcmhiLz4=</configuration>")
    assert error_code(reply) == 400
    assert "not allowed for web clients" in text_of(reply, ".//error/text")
    assert daemon.config.read_text() == before
    assert "director command configuration from webclient1 is refused" in daemon.log()


def test_listener_socket_is_for_group_apache_only(make_daemon):
    if os.geteuid() != 0:
        pytest.skip("mode and group are set only when started as root")
    daemon = make_daemon().start_foreground()
    st = daemon.listener.stat()
    assert st.st_mode & 0o777 == 0o060
    assert st.st_gid == grp.getgrnam("apache").gr_gid


def test_stale_socket_is_replaced(make_daemon):
    daemon = make_daemon()
    # A socket left by a daemon that died, still held open by a survivor.
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind(str(daemon.listener))
    stale.listen(1)
    try:
        daemon.start_foreground()
        with daemon.client() as client:
            assert client.name == "webclient1"
    finally:
        stale.close()


@pytest.mark.parametrize("args, status", [
    (["-h"], 0), (["--help"], 0),
    # a command line the daemon cannot take is a failure a script must see
    (["--bogus"], 1), (["-x"], 1), (["-f"], 1),
])
def test_usage_and_exit_status(make_daemon, args, status):
    result = subprocess.run([str(PLAIN_DAEMON), *args], capture_output=True, timeout=TIMEOUT)
    assert result.returncode == status, result.stderr
    assert b"qorhbd [<options>]\n\t-f,--config <file>" in result.stderr


# --- files of the daemon ---------------------------------------------------------------

SYSTEM_IPC = Path("/var/opt/qor/hb/ipc")


def test_shared_files_stay_in_the_configured_ipc_directory(make_daemon):
    """A daemon whose configuration names paths/ipc keeps its vocabulary
    and environment caches (and their lock files) there, and leaves
    nothing of its own in the system folder."""
    daemon = make_daemon()
    daemon.start_foreground()
    with daemon.client() as client:
        assert error_code(request(client, "echo", "<pid/>")) is None
    assert daemon.terminate() == 0, daemon.log()
    own = sorted(path.name for path in (daemon.dir / "ipc").iterdir())
    assert f"{daemon.service}.voc.cache" in own and f"{daemon.service}.env.cache" in own, own
    if SYSTEM_IPC.is_dir():
        left = [name for name in os.listdir(SYSTEM_IPC) if daemon.service in name]
        assert left == [], left


# --- pid file, daemonising, signals ---------------------------------------------------


def test_daemonised_start_pid_file_and_second_start(make_daemon):
    daemon = make_daemon()
    first = daemon.start_daemonised()
    assert first.returncode == 0, first.stderr
    text = daemon.pid_file.read_text()
    assert text == str(daemon.pid), "the process ID without a line break"
    assert alive(daemon.pid)
    assert os.getsid(daemon.pid) == daemon.pid, "the daemon leads a session of its own"

    second = daemon.start_daemonised()
    assert second.returncode == 255
    assert f"another instance of the {daemon.service} is running. quit." in daemon.log()
    assert daemon.pid_file.read_text() == str(daemon.pid)

    with daemon.client() as client:
        assert client.name == "webclient1"
    daemon.terminate()
    assert daemon.pid_file.exists(), "the pid file stays on disk"
    assert "finished." in daemon.log()


def test_failed_foreground_start_exits_non_zero(make_daemon):
    daemon = make_daemon()
    assert daemon.start_daemonised().returncode == 0
    # The same service in the foreground finds the pid file held.
    second = subprocess.run([str(DAEMON), "-F", "-f", str(daemon.config)],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
    assert second.returncode == 1
    unreadable = subprocess.run([str(DAEMON), "-F", "-f", str(daemon.dir / "missing.conf")],
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
    assert unreadable.returncode == 1
    daemon.terminate()


def test_sigterm_ends_every_process_and_exits_zero(make_daemon):
    daemon = make_daemon(operators="<echo><max_instances>3</max_instances>"
                                   "<start_instances>3</start_instances></echo>")
    daemon.start_foreground()
    with daemon.client() as client:
        workers = {int(text_of(request(client, "echo", "<pid/>"), "data/pid"))}
    assert wait_for(lambda: len(session_members(daemon.pid)) >= 4), daemon.log()
    members = session_members(daemon.pid)
    assert workers <= set(members)
    assert daemon.terminate() == 0
    assert wait_for(lambda: not any(alive(pid) for pid in members)), daemon.log()
    assert not daemon.listener.exists()


def test_sigterm_ends_a_daemonised_daemon(make_daemon):
    daemon = make_daemon()
    assert daemon.start_daemonised().returncode == 0
    with daemon.client() as client:
        request(client, "echo", "<pid/>")
    members = session_members(daemon.pid)
    assert len(members) >= 2, "the daemon and its worker"
    daemon.terminate()
    assert wait_for(lambda: not any(alive(pid) for pid in members))


def test_sighup_rereads_the_configuration(make_daemon):
    daemon = make_daemon(operators="<echo><max_instances>1</max_instances></echo>")
    daemon.start_foreground()

    def concurrent_pids(count):
        clients = [daemon.client() for _ in range(count)]
        ids = []
        for n, client in enumerate(clients):
            ids.append(f"hup-{next(_serial)}")
            client.send(f'<packet version="4.5.0" type="2" id="{ids[-1]}" target="echo">'
                        f'<data><sleep><ms>300</ms></sleep></data></packet>')
        pids = {int(text_of(c.recv_reply(i), "data/pid")) for c, i in zip(clients, ids)}
        for client in clients:
            client.close()
        return pids

    assert len(concurrent_pids(3)) == 1, "one worker at most"

    # A broken file changes nothing.
    good = daemon.config.read_text()
    daemon.config.write_text("<qorhb><director>")
    os.kill(daemon.pid, signal.SIGHUP)
    assert wait_for(lambda: "Invalid syntax in config file" in daemon.log()), daemon.log()
    assert len(concurrent_pids(2)) == 1

    daemon.config.write_text(good.replace("<max_instances>1<", "<max_instances>3<"))
    os.kill(daemon.pid, signal.SIGHUP)
    assert wait_for(lambda: "applied operators/echo/max_instances." in daemon.log()), \
        daemon.log()
    # three requests held at once: each holds a worker of its own
    holds = [Hold(daemon) for _ in range(3)]
    held = {hold.worker() for hold in holds}
    assert len(held) == 3, held
    assert {int(text_of(answer, "data/pid")) for answer in release_all(holds)} == held
    assert daemon.proc.poll() is None


# --- requests to a pooled operator ----------------------------------------------------


def test_request_reaches_a_worker_and_comes_back(make_daemon):
    daemon = make_daemon().start_foreground()
    with daemon.client() as client:
        reply = request(client, "echo", "<repeat><text>hello &amp; more</text></repeat>")
    assert text_of(reply, "data/text") == "hello & more"
    worker = int(text_of(reply, "data/pid"))
    assert worker != daemon.pid
    stat = Path(f"/proc/{worker}/stat").read_text()
    assert int(stat[stat.rindex(")") + 2:].split()[1]) == daemon.pid, "a child of the daemon"
    assert reply.get("target") == "webclient1"
    assert reply.get("origin") == "echo"


def test_more_clients_than_workers(make_daemon):
    """Six clients, three workers: three requests are held at once, each by
    a worker of its own; the other three wait for them, and all six are
    answered by those three, each to its own client. (Three, not the echo
    pool's default of two, so that a maximum read from nowhere shows.)"""
    daemon = make_daemon(operators="<echo><max_instances>3</max_instances></echo>")
    daemon.start_foreground()
    holds = [Hold(daemon) for _ in range(6)]

    def reached():
        return sum(hold.pidfile.exists() for hold in holds)

    assert wait_for(lambda: reached() == 3), (reached(), daemon.log()[-3000:])
    held = {hold.worker() for hold in holds if hold.pidfile.exists()}
    assert len(held) == 3, held
    names = [hold.client.name for hold in holds]
    replies = release_all(holds)
    assert {int(text_of(reply, "data/pid")) for reply in replies} == held, \
        "the three workers served all six"
    assert [reply.get("target") for reply in replies] == names


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM], ids=["SIGKILL", "SIGTERM"])
def test_killed_worker_answers_with_an_error_and_is_replaced(make_daemon, tmp_path, sig):
    """SIGTERM in a worker ends only that worker, as SIGKILL does: the
    daemon goes on serving and shuts nothing else down."""
    daemon = make_daemon(operators="<echo><max_instances>1</max_instances></echo>")
    daemon.start_foreground()
    pid_file = tmp_path / "worker.pid"
    with daemon.client() as client:
        client.send(f'<packet version="4.5.0" type="2" id="doomed" target="echo"><data><sleep>'
                    f'<ms>10000</ms><pidfile>{pid_file}</pidfile></sleep></data></packet>')
        assert wait_for(lambda: pid_file.exists() and pid_file.read_text())
        victim = int(pid_file.read_text())
        os.kill(victim, sig)
        reply = client.recv_reply("doomed")
        assert error_code(reply) == 1
        assert "echo has died" in text_of(reply, ".//error/text")

        after = request(client, "echo", "<pid/>")
        replacement = int(text_of(after, "data/pid"))
        assert replacement != victim
        assert alive(replacement)
    assert daemon.proc.poll() is None
    assert wait_for(lambda: "echo has died while processing of a message from webclient1"
                    in daemon.log()), daemon.log()


# --- the agent link's side of the director ----------------------------------------------


def configuration_command(service, msg_id, payload):
    """The director command "configuration" as the agent's side sends it
    to the daemon's service name: the whole new configuration file,
    Base64-encoded, as the element's text; a reply is wanted."""
    return (f'<packet version="4.5.0" type="2" id="{msg_id}" origin="panel" target="{service}">'
            f'<data><configuration>{payload}</configuration></data></packet>')


def test_configuration_command_from_the_agent_side_rewrites_the_file(start_agent_link):
    """Web clients may not send "configuration"; the agent's side may. A
    text that is not Base64 is answered with error 400 and changes
    nothing; a valid configuration replaces the file in one step (no
    temporary file is left beside it) and is answered with the ok mark.
    The answers go back over the agent link with the command's ID."""
    import base64

    link = start_agent_link("unix")
    with link.client() as client:
        link.ask(client, "cfg-warm", "<note>up</note>")
    name = link.agent.links()[0]["name"]
    config = link.daemon.config
    before = config.read_text()
    fresh = before.replace("<connection>", "<operators><default_pool><max_instances>3"
                                           "</max_instances></default_pool></operators>"
                                           "<connection>")

    def answer(msg_id, payload):
        link.agent.control("send", connection=name,
                           text=configuration_command(link.daemon.service, msg_id, payload))
        entry = link.agent.wait_journal(lambda e: e.get("dir") == "in" and e.get("id") == msg_id)
        return ET.fromstring(entry["text"].rstrip("\0"))

    refused = answer("cfg-bad", "not Base64!")
    assert refused.findtext("data/error/code") == "400", ET.tostring(refused)
    assert config.read_text() == before

    accepted = answer("cfg-ok", base64.b64encode(fresh.encode()).decode())
    assert accepted.find("data/ok") is not None, ET.tostring(accepted)
    written = ET.fromstring(config.read_text())
    assert written.findtext("operators/default_pool/max_instances") == "3"
    assert written.findtext("director/service-name") == link.daemon.service
    assert sorted(p.name for p in config.parent.iterdir() if p.name.startswith("kxcp_config")) == []
    assert link.daemon.proc.poll() is None


# --- event subscriptions of the daemon's operators -------------------------------------


def test_operator_follows_agent_events_through_the_director(make_daemon, start_agent):
    """The operator "eventprobe" of the daemon's process subscribes to the
    agent's request-progress events; its request goes to the director, which
    hands the name to servconn. The agent's events reach the operator. When
    the agent ends the subscription with its notice (410), the operator
    hears of the loss and subscribes again through the director, and
    servconn asks the agent anew on the same link."""
    name = "request_progress"
    agent = start_agent(listen=("unix",))
    socket_path = agent.address("unix").split(":", 1)[1]
    daemon = make_daemon(operators="", agent_socket=socket_path).start_foreground()

    def publish(record_id):
        records = [{"progress": {"id": record_id, "progress": 50, "status": 1}}]
        return agent.control("event", name=name, records=records)["sent"]

    def held_by_link():
        links = agent.links()
        return len(links) == 1 and name in links[0]["subscriptions"]

    with daemon.client() as client:
        def probe():
            reply = request(client, "eventprobe", "<events/>")
            return (text_of(reply, "data/subscribed") == "1",
                    [e.text for e in reply.root.findall("data/entry")])

        started = request(client, "eventprobe", "<start/>")
        assert started.root.find("data/ok") is not None, ET.tostring(started.root)
        assert wait_for(lambda: probe()[0] and held_by_link()), daemon.log()
        link = agent.links()[0]["name"]

        assert publish("e1") == 1
        assert wait_for(lambda: "e1" in probe()[1]), daemon.log()

        subscribes = len([e for e in agent.journal("request", "in")
                          if e.get("command") == "subscribe"])
        ended = agent.control("subscription.end", name=name, how="notice")["ended"]
        assert len(ended) == 1
        assert wait_for(lambda: probe()[1][-1:] == ["loss"]), daemon.log()
        assert wait_for(held_by_link), "the subscription was not renewed:\n" + daemon.log()
        renewals = [e for e in agent.journal("request", "in") if e.get("command") == "subscribe"]
        assert len(renewals) == subscribes + 1, renewals
        assert agent.links()[0]["name"] == link, "the link stayed up"

        assert publish("e2") == 1
        assert wait_for(lambda: probe()[1][-1:] == ["e2"]), daemon.log()
        assert probe() == (True, ["e1", "loss", "e2"])
    assert daemon.proc.poll() is None


# --- mistakes an operator makes: told once, on standard error at start ----------------


def run_daemon(args, timeout=TIMEOUT, **kwargs):
    return subprocess.run([str(PLAIN_DAEMON), *args], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout, **kwargs)


def broken(daemon, mistake):
    """The daemon's configuration with one mistake made in it."""
    text = daemon.config.read_text()
    if mistake == "loging":
        return text.replace("<logging>", "<loging>").replace("</logging>", "</loging>")
    if mistake == "cache level 7":
        return text.replace("<cache><level>0</level>", "<cache><level>7</level>")
    if mistake == "log level abc":
        return text.replace("<logging><level>5<", "<logging><level>abc<")
    if mistake == "port abc":
        return text.replace("<local>", "<remote><protocol>TCP</protocol><address>127.0.0.1"
                                       "</address><port>abc</port></remote><local>")
    if mistake == "timeout abc":
        return text.replace("</socket></local>", "</socket><timeout>abc</timeout></local>")
    if mistake in DIRECTOR_MISTAKES:
        return text.replace("</director>", DIRECTOR_MISTAKES[mistake] + "</director>")
    if mistake in POOL_MISTAKES:
        return text.replace("<operators><webcp>", f"<operators><webcp>{POOL_MISTAKES[mistake]}")
    if mistake in SECTION_MISTAKES:
        return text.replace("</qorhb>", SECTION_MISTAKES[mistake] + "\n</qorhb>")
    if mistake == "service name a/b":
        return text.replace(f"<service-name>{daemon.service}<", "<service-name>a/b<")
    if mistake == "log level 99":
        return text.replace("<logging><level>5<", "<logging><level>99<")
    if mistake in AGENT_MISTAKES:
        return re.sub("<local>.*</local>", AGENT_MISTAKES[mistake], text)
    raise AssertionError(mistake)


DIRECTOR_MISTAKES = {
    "input-timeout 30s": "<input-timeout>30s</input-timeout>",
    "shutdown-grace 10s": "<shutdown-grace>10s</shutdown-grace>",
    "input-buffer-limit 256MB": "<input-buffer-limit>256MB</input-buffer-limit>",
}
POOL_MISTAKES = {
    "max_instances many": "<max_instances>many</max_instances>",
    "queue_length -5": "<queue_length>-5</queue_length>",
    "request_timeout abc": "<request_timeout>abc</request_timeout>",
    "max_instance": "<max_instance>4</max_instance>",
}
SECTION_MISTAKES = {
    "request-items ten": "<limits><request-items>ten</request-items></limits>",
    "access type": "<access><auth><type>nosuch</type></auth></access>",
    "loacl-data": "<paths><loacl-data>/tmp</loacl-data></paths>",
}
# told at start only: the agent link is made again at each attempt, not at
# a reload
AGENT_MISTAKES = {
    "agent host": ("<remote><protocol>SSL</protocol><address>no-such-host.invalid</address>"
                   "<port>4433</port></remote>"),
    "ca file": ("<remote><protocol>SSL</protocol><address>127.0.0.1</address><port>9</port>"
                "<ca_file>/nonexistent/ca.pem</ca_file></remote>"),
}


# mistake, refused, its one message
MISTAKES = [
    ("loging", False, "unknown configuration element /loging: it is no setting and is ignored."),
    ("cache level 7", False, "configuration value of cache/level is '7': not 0, 1 or 2"),
    ("log level abc", False, "configuration value of logging/level is 'abc': not a whole number"),
    ("port abc", True, "configuration value of connection/remote/port is 'abc': not a port"),
    ("timeout abc", True, "connection timeout must be a whole number of seconds above 0, not 'abc'"),
    ("input-timeout 30s", True, "configuration value of director/input-timeout is '30s': not a "
     "whole number of seconds above 0."),
    ("shutdown-grace 10s", True, "configuration value of director/shutdown-grace is '10s': not a "
     "whole number of seconds above 0."),
    ("input-buffer-limit 256MB", True, "configuration value of director/input-buffer-limit is "
     "'256MB': not a whole number of MiB above 0."),
    ("service name a/b", True, "configuration value of director/service-name is 'a/b': it names "
     "the pid file and the shared cache files, so it must be one file name (no '/')."),
    ("request-items ten", True, "configuration value of limits/request-items is 'ten': not a "
     "whole number above 0."),
    ("access type", True, "configuration value of access/auth/type is 'nosuch': no log-on "
     "method (one of none, "),
    ("max_instances many", True, "configuration value of operators/webcp/max_instances is "
     "'many': neither a whole number above 0 nor 'auto'."),
    ("queue_length -5", True, "configuration value of operators/webcp/queue_length is '-5': not "
     "a whole number from 0."),
    ("request_timeout abc", True, "configuration value of operators/webcp/request_timeout is "
     "'abc': not a whole number above 0."),
    ("log level 99", False, "configuration value of logging/level is '99': above 7, the highest "
     "level: every record is written."),
    ("max_instance", False, "unknown configuration element /operators/webcp/max_instance: it is "
     "no setting and is ignored."),
    ("loacl-data", False, "unknown configuration element /paths/loacl-data: no directory the "
     "daemon reads (did you mean local-data?); it is only an alias."),
    ("agent host", False, "the agent host 'no-such-host.invalid' (connection/remote/address) "
     "does not resolve: "),
    ("ca file", False, "the CA file '/nonexistent/ca.pem' (connection/remote/ca_file) cannot be "
     "read: No such file or directory; the agent link fails until it can."),
]


@pytest.mark.parametrize("mode", ["foreground", "daemonised"])
@pytest.mark.parametrize("mistake, refused, message", MISTAKES, ids=[m[0] for m in MISTAKES])
def test_configuration_mistake_at_start(make_daemon, mistake, refused, message, mode):
    """Each mistake gives its one message on standard error, with -F (a
    refused start exits 1) and daemonised (exit 255), and the file's one
    record in the log of a start that goes on."""
    daemon = make_daemon(operators="")
    daemon.config.write_text(broken(daemon, mistake))
    foreground = mode == "foreground"
    # without logging/path only the foreground goes on
    if refused or (mistake == "loging" and not foreground):
        result = run_daemon((["-F"] if foreground else []) + ["-f", str(daemon.config)])
        assert result.returncode == (1 if foreground else 255)
        stderr = result.stderr.decode()
    elif foreground:
        daemon.start_foreground(PLAIN_DAEMON)
        assert daemon.terminate() == 0
        stderr = (daemon.dir / "stderr").read_text()
    else:
        result = daemon.start_daemonised(PLAIN_DAEMON)
        assert result.returncode == 0, result.stderr
        daemon.terminate()
        stderr = result.stderr.decode()
    assert stderr.count(message) == 1, stderr
    if not refused and mistake != "loging":
        in_log = daemon.log().count(message)
        assert in_log == (2 if foreground else 1), "once in the log, once on stderr"


def test_every_section_the_daemon_reads_is_known(make_daemon):
    """i18n is read by the extension functions: no "unknown" for it (the
    start is refused later, at its listener, to keep the test short)."""
    daemon = make_daemon(operators="")
    text = daemon.config.read_text().replace(
        "</qorhb>", "<i18n><locale>de_DE</locale></i18n><xslext><regex-max-text>1000"
        "</regex-max-text></xslext><upload><min_chunk>1</min_chunk></upload></qorhb>")
    daemon.config.write_text(text.replace(str(daemon.listener), "/nonexistent/q.sock"))
    result = run_daemon(["-F", "-f", str(daemon.config)])
    stderr = result.stderr.decode()
    assert "Cannot listen to /nonexistent/q.sock" in stderr
    assert "unknown configuration element" not in stderr, stderr


def test_a_relative_config_path_works_daemonised(make_daemon):
    """The daemon changes to "/" before it reads the file: the path is made
    absolute first (it failed with "Fail to read config file")."""
    daemon = make_daemon(operators="")
    result = subprocess.run([str(PLAIN_DAEMON), "-f", daemon.config.name],
                            cwd=daemon.dir, stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=TIMEOUT)
    assert result.returncode == 0, result.stderr
    daemon.pid = int(daemon.pid_file.read_text())
    daemon.wait_listening()
    # a reload reads the same file
    os.kill(daemon.pid, signal.SIGHUP)
    assert wait_for(lambda: f"configuration reloaded from {daemon.config}" in daemon.log())
    daemon.terminate()
    missing = run_daemon(["-f", "no-such.conf"], cwd=daemon.dir)
    assert missing.returncode == 255
    assert (f"Fail to read config file  {daemon.dir}/no-such.conf: No such file or directory"
            in missing.stderr.decode())


def test_configuration_mistakes_on_sighup(make_daemon):
    """A reload with a mistake the daemon can live with applies the file and
    says so once; one it cannot use, or a file that does not parse, keeps the
    running configuration and says why once (the file, the line, the reason)."""
    daemon = make_daemon(operators="").start_foreground(PLAIN_DAEMON)
    good = daemon.config.read_text()

    def reload(text, *records):
        """The log once each record has been written again."""
        before = [daemon.log().count(record) for record in records]
        daemon.config.write_text(text)
        os.kill(daemon.pid, signal.SIGHUP)
        assert wait_for(lambda: all(daemon.log().count(record) > count
                                    for record, count in zip(records, before))), daemon.log()
        return daemon.log()

    refusal = f"invalid configuration file format {daemon.config}."
    # the record that ends a reload: the refusal, or what was applied
    applied = f"configuration reloaded from {daemon.config}"
    for mistake, refused, message in MISTAKES:
        if mistake in AGENT_MISTAKES:
            continue
        refusals = daemon.log().count(refusal)
        log = reload(broken(daemon, mistake), message, refusal if refused else applied)
        assert log.count(message) == 1, log
        assert log.count(refusal) == refusals + refused, log
        daemon.config.write_text(good)
    log = reload("<qorhb>\n<director>\n</qorhb>\n",
                 f"Invalid syntax in config file {daemon.config}: line 3: ")
    assert "XML: " not in log, "one record, not libxml2's fragments"
    assert daemon.proc.poll() is None
    with daemon.client() as client:
        assert client.name == "webclient1"


def test_failed_starts_say_why_on_stderr(make_daemon, tmp_path):
    """Daemonised (exit 255) and in the foreground (exit 1), a refused start
    names its reason on standard error; the daemonised parent waits until
    the daemon listens or has failed."""
    daemon = make_daemon(operators="")
    good = daemon.config.read_text()
    missing = daemon.dir / "missing" / "qorhb.sock"
    daemon.config.write_text(good.replace(str(daemon.listener), str(missing)))
    for args, status in ((["-f", str(daemon.config)], 255),
                         (["-F", "-f", str(daemon.config)], 1)):
        result = run_daemon(args)
        assert result.returncode == status
        assert f"Cannot listen to {missing}: No such file or directory" in result.stderr.decode()
        assert not daemon.pid_file.exists() or not daemon.pid_file.read_text()

    daemon.config.write_text(broken(daemon, "loging"))
    result = run_daemon(["-f", str(daemon.config)])
    assert result.returncode == 255
    stderr = result.stderr.decode()
    assert "unknown configuration element /loging" in stderr
    assert "no log directory is configured (logging/path)" in stderr

    daemon.config.write_text(good)
    first = daemon.start_daemonised(PLAIN_DAEMON)
    assert first.returncode == 0, first.stderr
    assert alive(daemon.pid) and daemon.listener.exists(), "ready when the parent returns"
    second = run_daemon(["-f", str(daemon.config)])
    assert second.returncode == 255
    assert (f"another instance of the {daemon.service} is running. quit."
            in second.stderr.decode())
    daemon.terminate()


def test_start_without_root_names_the_pid_file(tmp_path):
    if os.geteuid() != 0 or not Path("/usr/bin/setpriv").exists():
        pytest.skip("needs root to start as another user")
    root = Path(tempfile.mkdtemp(prefix="qorhb-nonroot-"))
    try:
        root.chmod(0o755)
        (root / "log").mkdir(mode=0o777)
        (root / "log").chmod(0o777)
        service = f"qorhbd-e2e-nonroot-{os.getpid()}"
        config = root / "qorhb.conf"
        config.write_text(f"""<qorhb>
  <director><service-name>{service}</service-name>
    <listener><socket>{root}/log/q.sock</socket></listener></director>
  <cache><level>0</level></cache>
  <logging><level>1</level><path>{root}/log</path></logging>
  <connection><local><socket>{root}/agent.sock</socket></local></connection>
</qorhb>
""")
        config.chmod(0o644)
        nobody = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        for args, status in ((["-F"], 1), ([], 255)):
            result = subprocess.run([*nobody, str(PLAIN_DAEMON), *args, "-f", str(config)],
                                    stdin=subprocess.DEVNULL, capture_output=True,
                                    timeout=TIMEOUT)
            assert result.returncode == status
            assert (f"cannot create and lock its pid file /var/run/{service}.pid: it needs "
                    "write access there" in result.stderr.decode()), result.stderr
    finally:
        shutil.rmtree(root, ignore_errors=True)


# --- what SIGHUP does with each changed setting ------------------------------------------


def _moved_logs(daemon):
    new = daemon.dir / "log2"
    new.mkdir()
    daemon.config.write_text(daemon.config.read_text().replace(
        f"<path>{daemon.dir / 'log'}</path>", f"<path>{new}</path>"))
    return lambda: "configuration reloaded from" in "".join(
        p.read_text(errors="replace") for p in new.glob("*-zaded.log"))


def _moved_listener(daemon):
    new = daemon.dir / "run" / "moved.sock"
    daemon.config.write_text(daemon.config.read_text().replace(str(daemon.listener), str(new)))

    def moved():
        if daemon.listener.exists() or not new.exists():
            return False
        with WebClient(str(new), TIMEOUT) as client:
            return client.name.startswith("webclient")
    return moved


def _record(daemon, old, new, text):
    daemon.config.write_text(daemon.config.read_text().replace(old, new))
    return lambda: text in daemon.log()


def _renewed(setting):
    """The record that the pooled workers hold the setting."""
    return lambda d: _record(d, *_CHANGES[setting],
                             f"pooled workers renewed for the configuration from {d.config}: "
                             f"applied {setting}.")


_CHANGES = {
    "logging/level": ("<logging><level>5<", "<logging><level>4<"),
    "operators/echo/max_instances": ("<max_instances>2<", "<max_instances>3<"),
    "limits/request-items": ("</qorhb>",
                             "<limits><request-items>100</request-items></limits></qorhb>"),
}

# setting: (how it is changed, giving what shows it took effect or was named;
# whether the pooled workers are renewed: a worker holds the log levels and
# the log files it was forked with, as every other setting it reads)
RELOADS = {
    "logging/path": (_moved_logs, True),
    "director/listener/socket": (_moved_listener, False),
    "logging/level": (_renewed("logging/level"), True),
    "operators/echo/max_instances": (_renewed("operators/echo/max_instances"), True),
    "limits/request-items": (_renewed("limits/request-items"), True),
    "director/input-timeout": (lambda d: _record(
        d, "</director>", "<input-timeout>20</input-timeout></director>",
        "applied director/input-timeout."), False),
    "connection/local/socket": (lambda d: _record(
        d, f"<socket>{d.agent_socket}<", f"<socket>{d.agent_socket}2<",
        "taking effect at the next start: connection/local/socket."), False),
    "director/service-name": (lambda d: _record(
        d, f"<service-name>{d.service}<", f"<service-name>{d.service}x<",
        "taking effect at the next start: director/service-name."), False),
}


@pytest.mark.parametrize("setting", RELOADS.keys())
def test_sighup_applies_each_changed_setting_or_names_it(make_daemon, setting):
    """A worker holds the configuration it was forked with: a setting a
    worker reads renews every pooled worker (none that ran before runs
    after); any other leaves the same worker processes running."""
    daemon = make_daemon().start_foreground()
    with daemon.client() as client:
        assert error_code(request(client, "echo", "<pid/>")) is None
    before = workers_of(daemon)
    assert before, "the request was served by a worker"
    change, renews = RELOADS[setting]
    took_effect = change(daemon)
    os.kill(daemon.pid, signal.SIGHUP)
    assert wait_for(took_effect), daemon.log()[-3000:]

    def logs():
        return "".join(p.read_text(errors="replace") for p in daemon.dir.glob("log*/*-zaded.log"))

    assert wait_for(lambda: "configuration reloaded from" in logs()), logs()[-3000:]
    record = [line for line in logs().splitlines() if "configuration reloaded from" in line]
    assert len(record) == 1, record
    assert ("renewing the pooled workers" in record[0]) == renews, record
    if renews:
        assert wait_for(lambda: not any(alive(pid) for pid in before)), \
            f"workers {before} still run:\n" + logs()[-3000:]
    else:
        running = workers_of(daemon)
        assert before <= running, f"workers before {before}, after {running}"
    listener = daemon.dir / "run" / "moved.sock" if "listener" in setting else daemon.listener
    with WebClient(str(listener), TIMEOUT) as client:
        assert error_code(request(client, "echo", "<pid/>")) is None
    assert daemon.terminate() == 0


# --- what the pooled workers hold after SIGHUP -------------------------------------------


def _all_logs(daemon, name):
    """The text of every day's file of one log, in every log folder."""
    return "".join(p.read_text(errors="replace")
                   for p in sorted(daemon.dir.glob(f"log*/*-{name}.log")) if not p.is_symlink())


def _trace(daemon):
    """Has a worker write a level-7 trace (in a profiled scope); its text,
    the worker's pid and the framework level the worker holds."""
    text = f"echo-trace-{next(_serial)}"
    with daemon.client() as client:
        reply = request(client, "echo", f"<trace><text>{text}</text></trace>")
    pid = int(text_of(reply, "data/pid"))
    assert pid != daemon.pid, "served by a worker"
    return text, pid, int(text_of(reply, "data/agent_level"))


def _lines_of(text, marker, pid):
    return [line for line in text.splitlines() if marker in line and f"[{pid}]" in line]


def _level_traces(daemon, text, pid, folder="log"):
    logs = "".join(p.read_text(errors="replace") for p in (daemon.dir / folder).glob(
        "*-transformation.log") if not p.is_symlink())
    return len(_lines_of(logs, text, pid))


def _profiled(daemon, text, pid):
    return len(_lines_of(_all_logs(daemon, "zaded"), "time_profile:echo_trace:", pid))


def _file(daemon, logging, extra="", folder="log"):
    """The daemon's file with the given logging section (levels; the log
    folder is added) and extra sections."""
    text = daemon.config.read_text()
    start, end = text.index("<logging>"), text.index("</logging>") + len("</logging>")
    section = f"<logging>{logging}<path>{daemon.dir / folder}</path></logging>"
    text = text[:start] + section + text[end:]
    text = re.sub(r"<profile>.*?</profile>", "", text)
    return text.replace("</qorhb>", extra + "</qorhb>")


PROFILE = "<profile><time>true</time></profile>"

# setting: (the file before: logging levels, extra sections; the file after;
# what shows in a worker: a function of the daemon, the trace's text and the
# worker's pid, and its value before and after)
WORKER_SETTINGS = {
    "logging/level up": (("<level>3</level>", ""), ("<level>7</level>", ""), _level_traces, 0, 1),
    "logging/level down": (("<level>7</level>", ""), ("<level>3</level>", ""), _level_traces, 1,
                           0),
    "profile/time on": (("<level>3</level>", ""), ("<level>3</level>", PROFILE), _profiled, 0,
                        1),
    "profile/time off": (("<level>3</level>", PROFILE), ("<level>3</level>", ""), _profiled, 1,
                         0),
    "logging/path": (("<level>7</level>", ""), ("<level>7</level>", "", "log2"),
                     lambda d, t, p: (_level_traces(d, t, p), _level_traces(d, t, p, "log2")),
                     (1, 0), (0, 1)),
}


@pytest.mark.parametrize("setting", WORKER_SETTINGS.keys())
def test_sighup_reaches_every_pooled_worker(make_daemon, setting):
    """A worker is a forked process holding the log levels, the log files,
    the profiling switch and the framework level it was forked with: after
    SIGHUP each worker writes what the new file says (a log line is written
    out before the answer), and "applied" is written only once every worker
    holds it."""
    before, after, effect, was, becomes = WORKER_SETTINGS[setting]
    daemon = make_daemon(operators="<echo><max_instances>2</max_instances>"
                                   "<start_instances>2</start_instances></echo>")
    daemon.config.write_text(_file(daemon, *before))
    daemon.start_foreground()
    text, pid, agent_level = _trace(daemon)
    assert effect(daemon, text, pid) == was, setting
    assert agent_level == 0

    if len(after) > 2:
        (daemon.dir / after[2]).mkdir()
    daemon.config.write_text(_file(daemon, *after))
    os.kill(daemon.pid, signal.SIGHUP)
    name = setting.split(" ")[0]
    applied = (f"pooled workers renewed for the configuration from {daemon.config}: "
               f"applied {name}.")
    assert wait_for(lambda: applied in _all_logs(daemon, "zaded")), _all_logs(daemon, "zaded")
    zaded = _all_logs(daemon, "zaded")
    assert f"renewing the pooled workers for {name}" in zaded
    assert f"applied {name}" not in zaded.split(applied)[0], "applied only once renewed"
    # Each of the two workers is traced while the other one is held: a
    # second hold can only take the worker the first does not hold, and
    # once the first is released the trace can only go to that one.
    first = Hold(daemon)
    held = [first.worker()]
    served = [_trace(daemon)]
    second = Hold(daemon)
    held.append(second.worker())
    first.release()
    served.append(_trace(daemon))
    second.release()
    assert {pid for _, pid, _ in served} == set(held) and len(set(held)) == 2, (held, served)
    for text, pid, agent_level in served:
        assert effect(daemon, text, pid) == becomes, (setting, pid, zaded[-2000:])
        assert agent_level == 0
    assert daemon.terminate() == 0


# setting changed alone: (the logging section before, after; the record of
# the reload; the level-7 traces a worker writes and the framework level it
# holds after)
LEVELS_WITHOUT_RENEWAL = {
    "agent_level": ("<level>3</level>", "<level>3</level><agent_level>5</agent_level>",
                    "applied logging/agent_level.", 0, 5),
    "agent_level abc": ("<level>3</level><agent_level>4</agent_level>",
                        "<level>3</level><agent_level>abc</agent_level>",
                        "configuration value of logging/agent_level is 'abc': not a whole "
                        "number; the level is left as it was.", 0, 4),
    "level abc": ("<level>7</level>", "<level>abc</level>",
                  "configuration value of logging/level is 'abc': not a whole number; the "
                  "level is left as it was.", 1, 0),
}


@pytest.mark.parametrize("case", LEVELS_WITHOUT_RENEWAL.keys())
def test_sighup_levels_that_renew_no_worker(make_daemon, case):
    """The framework's level is one value all processes share: a change
    reaches the running workers, none is renewed for it. A level that
    cannot be read is refused with a record and the level in force stays."""
    before, after, record, traces, agent_level = LEVELS_WITHOUT_RENEWAL[case]
    daemon = make_daemon(operators="<echo><max_instances>1</max_instances>"
                                   "<start_instances>1</start_instances></echo>")
    daemon.config.write_text(_file(daemon, before))
    daemon.start_foreground()
    _, worker, _ = _trace(daemon)
    daemon.config.write_text(_file(daemon, after))
    os.kill(daemon.pid, signal.SIGHUP)

    def logs():
        return daemon.log() + _all_logs(daemon, "zaded")

    assert wait_for(lambda: record in logs()), logs()[-3000:]
    text, pid, held = _trace(daemon)
    assert pid == worker, "no worker renewed"
    assert (_level_traces(daemon, text, pid), held) == (traces, agent_level)
    assert "renewing the pooled workers" not in logs()
    assert daemon.terminate() == 0


def test_sighup_while_a_worker_is_busy_applies_once_it_is_renewed(make_daemon):
    """The busy worker finishes its request with the old level; "applied"
    follows its renewal, not the signal."""
    daemon = make_daemon(operators="<echo><max_instances>2</max_instances></echo>")
    daemon.start_foreground()
    busy = Hold(daemon)
    busy.worker()
    daemon.config.write_text(daemon.config.read_text().replace(
        "<logging><level>5<", "<logging><level>7<"))
    os.kill(daemon.pid, signal.SIGHUP)
    applied = f"pooled workers renewed for the configuration from {daemon.config}: applied"
    assert wait_for(lambda: "renewing the pooled workers for logging/level" in daemon.log())
    assert applied not in daemon.log(), "the busy worker still holds level 5"
    assert error_code(busy.release()) is None
    assert wait_for(lambda: f"{applied} logging/level." in daemon.log()), daemon.log()[-3000:]
    assert daemon.terminate() == 0


def _day_file(daemon, name, folder):
    """One log's file of the day in folder, named as the running log's."""
    day = next((daemon.dir / "log").glob("*-zaded.log")).name.split("-")[0]
    return daemon.dir / folder / f"{day}-{name}.log"


def _block_agent_log(daemon):
    """A log directory that takes the main log but not the agent log: a
    directory stands where the agent log's file of the day goes."""
    _day_file(daemon, "agent", "log2").mkdir(parents=True)


def _logs_moved(daemon, folder):
    return all(_day_file(daemon, name, folder).is_file()
               for name in ("zaded", "agent", "transformation")) and \
        _day_file(daemon, "zaded", folder).stat().st_size > 0


# a move that cannot be made: the setting, the file's change, what stands
# in its way, what mends it, whether it is made
FAILED_MOVES = {
    "logging/path": ("logging/path", "log", "nolog", lambda d: None,
                     lambda d: (d.dir / "nolog").mkdir(),
                     lambda d: any((d.dir / "nolog").glob("*-zaded.log"))),
    "logging/path, one log blocked": ("logging/path", "log", "log2", _block_agent_log,
                                      lambda d: _day_file(d, "agent", "log2").rmdir(),
                                      lambda d: _logs_moved(d, "log2")),
    "director/listener/socket": ("director/listener/socket", "run/qorhb.sock", "norun/q.sock",
                                 lambda d: None, lambda d: (d.dir / "norun").mkdir(),
                                 lambda d: (d.dir / "norun" / "q.sock").exists()),
}


@pytest.mark.parametrize("case", FAILED_MOVES.keys())
def test_a_failed_move_is_named_and_tried_again(make_daemon, case):
    """A move is made whole or not at all (no log left behind while the
    others moved), named as not applied, and made at a later reload."""
    setting, old, new, block, mend, moved = FAILED_MOVES[case]
    daemon = make_daemon()
    daemon.start_foreground()
    block(daemon)
    daemon.config.write_text(daemon.config.read_text().replace(
        str(daemon.dir / old), str(daemon.dir / new)))
    os.kill(daemon.pid, signal.SIGHUP)
    failed = f"not applied: {setting} (tried again at the next reload)."
    assert wait_for(lambda: failed in daemon.log()), daemon.log()[-3000:]
    assert not moved(daemon)
    assert f"applied {setting}" not in daemon.log().replace(f"not applied: {setting}", "")
    mend(daemon)
    # the same file again: the move is tried again and made
    os.kill(daemon.pid, signal.SIGHUP)
    assert wait_for(lambda: moved(daemon)), daemon.log()[-3000:]
    logs = "".join(p.read_text(errors="replace") for p in daemon.dir.glob("*log*/*-zaded.log"))
    assert wait_for(lambda: f"applied {setting}." in "".join(
        p.read_text(errors="replace") for p in daemon.dir.glob("*log*/*-zaded.log"))), logs
    # and not again at a third reload: nothing is left to do
    os.kill(daemon.pid, signal.SIGHUP)
    assert wait_for(lambda: "nothing changed." in "".join(
        p.read_text(errors="replace") for p in daemon.dir.glob("*log*/*-zaded.log")))
    assert daemon.terminate() == 0


def _connect_and_read_greeting(path):
    """One client of the listener: "greeted", "gone" (no socket there, or it
    refused: the listener has moved), "reset" or "dropped" (connected, then
    lost without its greeting)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
        client.settimeout(TIMEOUT)
        try:
            client.connect(str(path))
        except (FileNotFoundError, ConnectionRefusedError):
            return "gone"
        try:
            return "greeted" if client.recv(4096) else "dropped"
        except ConnectionResetError:
            return "reset"


def test_moving_the_listener_loses_no_connecting_client(make_daemon):
    """Clients connect all the time while SIGHUP moves the listener back and
    forth: those the old socket had queued are accepted and greeted, none
    is reset."""
    daemon = make_daemon(operators="").start_foreground(PLAIN_DAEMON)
    paths = [daemon.listener, daemon.dir / "run" / "other.sock"]
    stop = threading.Event()
    lock = threading.Lock()
    total = {}

    def greeted():
        with lock:
            return total.get("greeted", 0)

    def connect_all_the_time():
        while not stop.is_set():
            for path in paths:
                outcome = _connect_and_read_greeting(path)
                with lock:
                    total[outcome] = total.get(outcome, 0) + 1

    clients = [threading.Thread(target=connect_all_the_time) for _ in range(4)]
    for thread in clients:
        thread.start()
    try:
        for move in range(1, 31):
            text = daemon.config.read_text()
            daemon.config.write_text(text.replace(str(paths[(move - 1) % 2]),
                                                  str(paths[move % 2])))
            os.kill(daemon.pid, signal.SIGHUP)
            assert wait_for(lambda: daemon.log().count("the listener moved from") == move)
            # clients are greeted at each place before the next move
            at_move = greeted()
            assert wait_for(lambda: greeted() >= at_move + 4), total
    finally:
        stop.set()
        for thread in clients:
            thread.join(TIMEOUT)
    assert greeted() > 100, total
    assert total.get("reset", 0) == 0 and total.get("dropped", 0) == 0, total
    assert daemon.proc.poll() is None
