"""Shared fixtures of the end-to-end tests.

Paths: QORHB_SOURCE_DIR (the source tree; default: two levels above this
file) and QORHB_BUILD_DIR (default: <source>/build), as CTest sets them.

Fixtures:
  start_agent   factory: runs the stand-in agent (standins/agent/agent.py)
                with a scenario on temporary sockets; stopped after the test
  agent         one shared stand-in (local socket and TCP) for the session;
                every test gets it with no faults and an empty journal
  tls_files     a throw-away certificate and key (openssl CLI)
  start_daemon  factory: runs build/src/qorhbd -F on a configuration made
                for a temporary directory and a given agent; skips the test
                when the daemon is not built
  start_agent_link
                factory: a stand-in agent on one pipe kind (unix, tcp, tls,
                ssh) and a daemon configured to reach it (AgentLink); skips
                the test when the daemon is not built

Helpers: packet (a request as the daemon writes it to the agent),
client_packet (a request as a web client writes it to the daemon),
receive_answer (an answer as a requester reads it, chunks put together),
error_of (code and text of an error answer).
"""

import copy
import datetime
import fcntl
import ipaddress
import itertools
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("QORHB_SOURCE_DIR") or Path(__file__).resolve().parents[2])
BUILD_DIR = Path(os.environ.get("QORHB_BUILD_DIR") or SOURCE_DIR / "build")
PYTHON = "/usr/bin/python3"
AGENT_SCRIPT = SOURCE_DIR / "standins" / "agent" / "agent.py"
WEBCLIENT_DIR = SOURCE_DIR / "standins" / "webclient"
# A directory whose "ssh" runs the stand-in agent over stdin/stdout.
FAKE_SSH_DIR = SOURCE_DIR / "standins" / "agent" / "bin"
ELEMENTS = SOURCE_DIR / "src" / "KXL" / "elements.tsv"

for path in (SOURCE_DIR / "standins" / "agent", WEBCLIENT_DIR):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))

from kxstandin import codec, elements, routing  # noqa: E402
from webclient import Connection, WebClient  # noqa: E402


# Each session works below a folder of its own in the temporary folder
# (TMPDIR), short so that the sockets below it stay within their length
# limit, and removed when the session ends, passed or failed: a failure's
# evidence (the daemon's log, the answer) is in the test's report.
# QORHB_KEEP_TMP=1 keeps the folder and names it.
@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    if config.option.basetemp is None:
        config.option.basetemp = tempfile.mkdtemp(prefix="qorhb-e2e-")
        config._qorhb_basetemp = config.option.basetemp


def pytest_unconfigure(config):
    folder = getattr(config, "_qorhb_basetemp", None)
    if folder is None:
        return
    if os.environ.get("QORHB_KEEP_TMP"):
        print(f"\nthe test folders are kept in {folder}")
        return
    shutil.rmtree(folder, ignore_errors=True)

START_TIMEOUT = 10.0
# The wait for a stand-in or a daemon to be ready: each is up in a moment,
# but may wait long for a processor on a busy machine; the wait ends as soon
# as it is up (or its process has ended).
READY_TIMEOUT = 60.0

# The scenario most tests run with.
TEST_SCENARIO = {
    "agent": {"chunk_threshold": 4096, "chunk_size": 1024},
    "users": [
        {"name": "admin", "password": "secret", "sids": ["S-1-5-21-7-500"],
         "groups": ["admins"]},
        {"name": "viewer", "password": "look", "realm": "panel",
         "sids": ["S-1-5-21-7-1001"], "groups": []},
        {"name": "gone", "password": "old", "sids": ["S-1-5-21-7-1002"], "disabled": True},
    ],
    "groups": [{"name": "admins", "sid": "S-1-5-21-7-512"}],
    "environments": [
        {"eid": "11111111-2222-3333-4444-555555555555", "name": "hw1", "type": "node",
         "master": True, "address": "10.0.0.1"},
        {"eid": "66666666-7777-8888-9999-000000000000", "name": "ct101", "type": "container"},
    ],
    "op_logs": [
        {"id": "op-1", "op": "xslt.process", "status": 1},
        {"id": "op-2", "op": "xslt.compile", "status": 2},
        {"id": "op-3", "op": "xslt.process", "status": 4},
        {"id": "op-4", "op": "backup.run", "status": 1},
    ],
}


def stop_process(proc, timeout=START_TIMEOUT):
    """Ends a child started here: SIGTERM, then SIGKILL when it is still
    running after timeout seconds; waits for its end either way."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def element_table():
    return elements.ElementTable.load(str(ELEMENTS))


# -- requests as the daemon writes them ---------------------------------------------------

_TABLE = element_table()
COOKIE = '<cookie><src><target>webclient7</target><hop>x</hop></src></cookie>'


def packet_text(body, extra="", **header):
    """A packet's text: the header attributes in the order given (None and
    empty ones left out), extra children of the root, then "data" holding
    body."""
    attrs = " ".join(f'{name}="{value}"' for name, value in header.items()
                     if value is not None and value != "")
    data = _TABLE.name(1307)
    return f'<packet {attrs}>{extra}<{data}>{body}</{data}></packet>'


def packet(msg_id, body, target="", origin="agentconn1", type_flags=2, cookie=True,
           session=None):
    """A request text as the daemon writes it to the agent: body is the
    content of "data"; session, when given, is the request's session ID."""
    return packet_text(body, COOKIE if cookie else "", version="4.5.0", type=type_flags,
                       origin=origin, id=msg_id, target=target, session_id=session)


def unread_by_peer(client):
    """Bytes a client (a WebClient on a local socket) wrote that its peer
    has not read yet."""
    return struct.unpack("i", fcntl.ioctl(client._io.sock, termios.TIOCOUTQ, b"\0" * 4))[0]


# A daemon record's prefix: "DD/MM/YYYY HH:MM:SS.fffffff [pid] : text", in
# local time.
RECORD_PREFIX = re.compile(r"^(\d\d)/(\d\d)/(\d{4}) (\d\d):(\d\d):(\d\d)\.(\d{7}) \[\d+\] : ")


def record_time(log, text):
    """When the daemon wrote its first record holding text (seconds since
    the epoch, from the record's own prefix, as time.time() counts them),
    or None when no record has it."""
    for line in log.splitlines():
        match = RECORD_PREFIX.match(line)
        if match and text in line:
            day, month, year, hour, minute, second, fraction = map(int, match.groups())
            stamp = datetime.datetime(year, month, day, hour, minute, second).timestamp()
            return stamp + fraction / 1e7
    return None


def error_of(reply):
    """(code, text) of an error answer, or None."""
    n = _TABLE.name
    error = reply.root.find(f"{n(1307)}/{n(1396)}")
    if error is None:
        return None
    return int(error.find(n(1405)).text), error.find(n(1224)).text


# -- the stand-in agent -------------------------------------------------------------


class AgentControl:
    """The control socket of a stand-in agent (docs/standins.md)."""

    def __init__(self, control_path):
        self.control_path = str(control_path)

    def control(self, cmd, **fields):
        request = dict(fields, cmd=cmd)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(START_TIMEOUT)
            sock.connect(self.control_path)
            sock.sendall(json.dumps(request).encode() + b"\n")
            data = b""
            while not data.endswith(b"\n"):
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
        answer = json.loads(data)
        if not answer.get("ok"):
            raise RuntimeError(f"control {cmd} failed: {answer.get('error')}")
        return answer

    def fault(self, kind, **spec):
        spec["kind"] = kind
        return self.control("fault", fault=spec)

    def journal(self, kind=None, direction=None):
        entries = self.control("journal")["entries"]
        return [e for e in entries
                if (kind is None or e["kind"] == kind)
                and (direction is None or e["dir"] == direction)]

    def wait_journal(self, predicate, timeout=30.0):
        """The first journal entry for which predicate is true, waiting."""
        deadline = time.monotonic() + timeout
        while True:
            for entry in self.control("journal")["entries"]:
                if predicate(entry):
                    return entry
            if time.monotonic() > deadline:
                raise TimeoutError("no such journal entry")
            time.sleep(0.02)

    def links(self):
        """The links the agent holds now (name, kind, user, subscriptions)."""
        return self.control("state")["links"]

    def scenario(self):
        """The scenario as requests have changed it."""
        return self.control("scenario")["scenario"]

    def reset(self):
        self.control("faults.clear")
        self.control("journal", clear=True)
        self.control("drop")


class AgentProcess(AgentControl):
    """A running stand-in agent and its control socket."""

    def __init__(self, workdir, listen=("unix",), scenario=None, tls_files=None,
                 extra_args=(), stdio=False):
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        super().__init__(self.workdir / "control.sock")
        ready = self.workdir / "ready.json"
        scenario_path = self.workdir / "scenario.json"
        scenario_path.write_text(json.dumps(TEST_SCENARIO if scenario is None else scenario))
        args = [PYTHON, str(AGENT_SCRIPT), "--scenario", str(scenario_path),
                "--elements", str(ELEMENTS), "--control", "unix:" + self.control_path,
                "--ready-file", str(ready)]
        for kind in listen:
            if kind == "unix":
                args += ["--listen", "unix:" + str(self.workdir / "agent.sock")]
            elif kind in ("tcp", "tls"):
                args += ["--listen", f"{kind}:127.0.0.1:0"]
            else:
                args += ["--listen", kind]
        if tls_files is not None:
            args += ["--cert", str(tls_files[0]), "--key", str(tls_files[1])]
        if stdio:
            args.append("--stdio")
        args += list(extra_args)
        self.stderr_path = self.workdir / "agent.log"
        self._stderr = open(self.stderr_path, "wb")
        pipes = subprocess.PIPE if stdio else subprocess.DEVNULL
        self.proc = subprocess.Popen(args, stdin=pipes, stdout=pipes, stderr=self._stderr)
        self.addresses = self._wait_ready(ready)

    def _wait_ready(self, ready):
        deadline = time.monotonic() + READY_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"stand-in agent exited with {self.proc.returncode}:\n"
                                   + self.log())
            if ready.exists():
                return json.loads(ready.read_text())["listen"]
            time.sleep(0.02)
        self.stop()
        raise RuntimeError("stand-in agent did not become ready:\n" + self.log())

    def log(self):
        if not self._stderr.closed:
            self._stderr.flush()
        return self.stderr_path.read_text(errors="replace")

    def address(self, kind="unix"):
        for address in self.addresses:
            if address.startswith(kind + ":"):
                return address
        raise KeyError(f"the stand-in does not listen on {kind}")

    def connect(self, kind="unix", timeout=5.0, greet=True):
        """A link to the agent (as the daemon makes it); with greet, the
        greeting is read and its name kept in .name."""
        link = Connection.connect(self.address(kind), timeout)
        if greet:
            link.greeting = link.recv()
            link.name = routing.target(link.greeting)
        return link

    def stop(self):
        stop_process(self.proc)
        for stream in (self.proc.stdin, self.proc.stdout):
            if stream is not None:
                stream.close()
        self._stderr.close()


@pytest.fixture
def start_agent(tmp_path):
    started = []

    def start(**kwargs):
        workdir = tmp_path / f"agent{len(started) + 1}"
        agent = AgentProcess(workdir, **kwargs)
        started.append(agent)
        return agent

    yield start
    for agent in started:
        agent.stop()


@pytest.fixture(scope="session")
def _shared_agent(tmp_path_factory):
    agent = AgentProcess(tmp_path_factory.mktemp("shared-agent"), listen=("unix", "tcp"))
    yield agent
    agent.stop()


@pytest.fixture
def agent(_shared_agent):
    _shared_agent.reset()
    yield _shared_agent
    _shared_agent.reset()


def make_certificate(directory, names=("localhost", "127.0.0.1")):
    """A self-signed certificate and its key (openssl CLI): (cert path, key
    path). It is made out to names, host names or IP addresses (the first
    is also its common name). The certificate is its own authority, so a
    client trusts it by taking it as its CA file."""
    if shutil.which("openssl") is None:
        pytest.skip("the openssl command is not installed")
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    cert, key = directory / "cert.pem", directory / "key.pem"
    alt_names = ",".join(f"{'IP' if _is_ip_address(n) else 'DNS'}:{n}" for n in names)
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "1",
         "-subj", f"/CN={names[0]}", "-addext", f"subjectAltName={alt_names}"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def _is_ip_address(name):
    try:
        ipaddress.ip_address(name)
    except ValueError:
        return False
    return True


@pytest.fixture(scope="session")
def tls_files(tmp_path_factory):
    return make_certificate(tmp_path_factory.mktemp("tls"))


# -- the daemon ---------------------------------------------------------------------


def daemon_binary():
    return BUILD_DIR / "src" / "qorhbd"


_services = itertools.count(1)


# The daemon's own pools with no worker started ahead: for a test that
# uses neither "webcp" nor "xslt" (each idle worker is still forked at start).
IDLE_POOLS = ("<webcp><start_instances>0</start_instances></webcp>"
              "<xslt><start_instances>0</start_instances></xslt>")


def write_daemon_config(directory, agent_address, user=None, password=None, log_level=5,
                        key_file=None, ca_file=None, timeout=None, service=None,
                        operators=None):
    """A configuration for qorhbd under directory, with the agent at
    agent_address: unix:PATH, tcp:HOST:PORT, tls:HOST:PORT or ssh:HOST (the
    daemon then runs "ssh"; see fake_ssh_env). ca_file: the authorities a
    TLS link trusts; timeout: seconds for connecting and each wait for the
    agent. The service name (and so the pid file /var/run/<service>.pid) is
    unique to the test run unless given; operators, when given, is the
    content of <operators> (e.g. IDLE_POOLS). Returns (config path, listener
    socket path)."""
    directory = Path(directory)
    if service is None:
        service = f"qorhbd-link-{os.getpid()}-{next(_services)}"
    for sub in ("run", "log", "xsl", "etc", "local-data", "locale", "ipc"):
        (directory / sub).mkdir(parents=True, exist_ok=True)
    # the daemon's own: no access for others (it refuses a listable local-data)
    for sub in ("local-data", "ipc"):
        (directory / sub).chmod(0o770)
    listener = directory / "run" / "qorhb.sock"
    kind, _, rest = agent_address.partition(":")
    credentials = ((f"<user>{user}</user>" if user is not None else "")
                   + (f"<password>{password}</password>" if password is not None else ""))
    limit = f"<timeout>{timeout}</timeout>" if timeout is not None else ""
    if kind == "unix":
        connection = f"<local><socket>{rest}</socket>{limit}</local>"
    elif kind == "ssh":
        connection = (f"<remote><protocol>SSH2</protocol><address>{rest}</address>"
                      + credentials
                      + (f"<key_file>{key_file}</key_file>" if key_file else "")
                      + limit + "</remote>")
    else:
        host, _, port = rest.rpartition(":")
        protocol = {"tcp": "TCP", "tls": "SSL"}[kind]
        connection = (f"<remote><protocol>{protocol}</protocol><address>{host}</address>"
                      f"<port>{port}</port>" + credentials
                      + (f"<ca_file>{ca_file}</ca_file>" if ca_file else "")
                      + limit + "</remote>")
    config = directory / "qorhb.conf"
    config.write_text(f"""<?xml version="1.0" encoding="UTF-8"?>
<qorhb>
  <director>
    <service-name>{service}</service-name>
    <listener><socket>{listener}</socket></listener>
  </director>
  <cache><level>0</level></cache>
  <profile><time>false</time></profile>
  <paths>
    <ipc>{directory / 'ipc'}</ipc>
    <xsl>{directory / 'xsl'}</xsl>
    <etc>{directory / 'etc'}</etc>
    <local-data>{directory / 'local-data'}</local-data>
    <text-domain-prefix>{directory / 'locale'}</text-domain-prefix>
  </paths>
  <logging>
    <level>{log_level}</level>
    <agent_level>{log_level}</agent_level>
    <path>{directory / 'log'}</path>
  </logging>
  <connection>{connection}</connection>
</qorhb>
""")
    if operators is not None:
        config.write_text(config.read_text().replace(
            "</qorhb>", f"  <operators>{operators}</operators>\n</qorhb>"))
    return config, listener


class DaemonProcess:
    """qorhbd in the foreground (-F) on a configuration file, in a session of
    its own as a service manager runs it (its SIGTERM then also ends the
    processes it started, an SSH link's command among them)."""

    def __init__(self, config, listener, extra_args=(), env=None):
        self.config = Path(config)
        self.listener = Path(listener)
        self.service = ET.parse(self.config).getroot().findtext("director/service-name")
        self.stderr_path = self.config.parent / "qorhbd.stderr"
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([str(daemon_binary()), "-F", "-f", str(config),
                                      *extra_args],
                                     stdin=subprocess.DEVNULL, stdout=self._stderr,
                                     stderr=self._stderr, env=env, start_new_session=True)
        deadline = time.monotonic() + READY_TIMEOUT
        while not self._listening():
            if self.proc.poll() is not None:
                raise RuntimeError(f"qorhbd exited with {self.proc.returncode}:\n" + self.log())
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("qorhbd did not open its socket:\n" + self.log())
            time.sleep(0.05)

    def _listening(self):
        if not self.listener.exists():
            return False
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
            try:
                probe.connect(str(self.listener))
            except OSError:
                return False
        return True

    def log(self):
        if not self._stderr.closed:
            self._stderr.flush()
        text = self.stderr_path.read_text(errors="replace")
        # Each log's name is a link to the day's file: read the files only,
        # so every record is seen once.
        for path in sorted((self.config.parent / "log").glob("*.log")):
            if path.is_symlink():
                continue
            text += f"\n--- {path.name}\n" + path.read_text(errors="replace")
        return text

    def webclient(self, timeout=5.0):
        return WebClient(str(self.listener), timeout)

    def stop(self):
        stop_process(self.proc)
        self._stderr.close()
        try:
            Path(f"/var/run/{self.service}.pid").unlink()
        except OSError:
            pass
        return self.proc.returncode


@pytest.fixture
def start_daemon(tmp_path):
    """start_daemon(agent_address, user=None, password=None, ...) -> DaemonProcess."""
    if not daemon_binary().exists():
        pytest.skip(f"{daemon_binary()} is not built")
    started = []

    def start(agent_address, user=None, password=None, extra_args=(), log_level=5,
              key_file=None, env=None, ca_file=None, timeout=None, operators=None):
        directory = tmp_path / f"daemon{len(started) + 1}"
        config, listener = write_daemon_config(directory, agent_address, user, password,
                                               log_level, key_file, ca_file, timeout,
                                               operators=operators)
        daemon = DaemonProcess(config, listener, extra_args, env)
        started.append(daemon)
        return daemon

    yield start
    for daemon in started:
        daemon.stop()


def fake_ssh_env(scenario_path=None, control_path=None, argv_file=None):
    """An environment whose "ssh" is the stand-in agent in stdio mode."""
    env = dict(os.environ)
    env["PATH"] = f"{FAKE_SSH_DIR}:{env.get('PATH', '/usr/bin:/bin')}"
    env["KXAGENT_STANDIN_ELEMENTS"] = str(ELEMENTS)
    for variable, value in (("KXAGENT_STANDIN_SCENARIO", scenario_path),
                            ("KXAGENT_STANDIN_CONTROL", control_path and f"unix:{control_path}"),
                            ("KXAGENT_STANDIN_ARGV", argv_file)):
        if value:
            env[variable] = str(value)
    return env


def scenario_with(**changes):
    """A copy of the test scenario with some top-level keys changed."""
    scenario = copy.deepcopy(TEST_SCENARIO)
    scenario.update(changes)
    return scenario



# -- requests as a web client writes them, answers as a requester reads them -----------

FLAG_CHUNK, FLAG_FIRST_CHUNK, FLAG_LAST_CHUNK = 0x100, 0x40, 0x80


def client_packet(msg_id, body, target="echo", type_flags=2, timeout=None, extra=""):
    """A request text as a web client writes it to the daemon: body is the
    content of "data", extra further children of the root (before data),
    timeout the request's time limit in seconds (header attribute)."""
    return packet_text(body, extra, version="4.5.0", type=type_flags, id=msg_id,
                       target=target, timeout=timeout)


def receive_answer(link, msg_id, timeout=10.0):
    """The answer with msg_id as a requester reads it: (packet, chunks).

    An answer that is not chunked is returned as it came, with no chunks. A
    chunked one (type flag 0x100) is read to its last chunk (0x80) and put
    together as KXACall does: the first chunk carries 0x40, the indexes
    (1651) run 0, 1, 2 ..., the Base64 blocks (1307) joined are one XML
    document, and the children of its root go under data/<source>, the
    element under "data" of the chunks. The packet has the last chunk's
    header with the chunk flags cleared."""
    n = _TABLE.name
    deadline = time.monotonic() + timeout
    first = link.recv_reply(msg_id, timeout)
    if not first.type_flags & FLAG_CHUNK:
        return first, []
    assert first.type_flags & FLAG_FIRST_CHUNK, f"first chunk without 0x40: {first}"
    chunks = [first]
    while not chunks[-1].type_flags & FLAG_LAST_CHUNK:
        chunk = link.recv_reply(msg_id, max(0.0, deadline - time.monotonic()))
        assert chunk.type_flags & FLAG_CHUNK, f"a chunked answer ends in a non-chunk: {chunk}"
        chunks.append(chunk)
    payload = b""
    for number, chunk in enumerate(chunks):
        source = codec.first_child(chunk.data)
        block = source.find("block")
        assert int(block.find(n(1651)).text) == number, "chunk indexes run from 0 without gaps"
        payload += codec.b64decode(block.find(n(1307)).text or "")
    last = chunks[-1]
    document = ET.fromstring(payload)
    answer = codec.Packet(ET.Element("packet", dict(last.root.attrib)))
    answer.type_flags = last.type_flags & ~(FLAG_CHUNK | FLAG_FIRST_CHUNK | FLAG_LAST_CHUNK)
    for child in last.root:
        if child.tag != n(1307):
            answer.root.append(copy.deepcopy(child))
    holder = ET.SubElement(answer.ensure_data(), codec.first_child(last.data).tag)
    holder.extend(list(document))
    return answer, chunks


# -- a daemon linked to a stand-in agent -------------------------------------------------


class SshAgent(AgentControl):
    """The stand-in agent as the daemon's SSH link runs it: the fake ssh
    command (standins/agent/bin/ssh, first on the daemon's PATH) starts one
    agent process per connection on its standard streams. Each process
    reads the scenario file afresh; its control socket exists while it runs."""

    HOST = "agent.example"

    def __init__(self, workdir, scenario=None):
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        super().__init__(self.workdir / "control.sock")
        self.scenario_path = self.workdir / "scenario.json"
        self.argv_file = self.workdir / "ssh-argv"
        self.set_scenario(TEST_SCENARIO if scenario is None else scenario)
        self.env = fake_ssh_env(self.scenario_path, self.control_path, self.argv_file)

    def set_scenario(self, scenario):
        """The scenario of the next agent process (a running one keeps its own)."""
        self.scenario_path.write_text(json.dumps(scenario))

    def address(self, kind="ssh"):
        return f"ssh:{self.HOST}"

    def running(self):
        try:
            self.control("ping")
        except (OSError, RuntimeError, ValueError):
            return False
        return True

    def links(self):
        return super().links() if self.running() else []

    def ssh_arguments(self):
        """The arguments of the last ssh command the daemon ran."""
        return self.argv_file.read_text().splitlines() if self.argv_file.exists() else None

    def wait_gone(self, timeout=START_TIMEOUT):
        """Waits until no agent process runs (its control socket is gone)."""
        deadline = time.monotonic() + timeout
        while Path(self.control_path).exists():
            if time.monotonic() > deadline:
                raise TimeoutError("the SSH link's agent process still runs")
            time.sleep(0.02)

    def stop(self):
        """The daemon owns the agent processes of its SSH link."""


class AgentLink:
    """A daemon (qorhbd -F) whose agent link leads to a stand-in agent over
    one pipe kind:

      unix  the local socket ("NamedPipe"): no log-on
      tcp   "TCP": logs on as admin/secret after the greeting
      tls   "SSL": the same over TLS; the daemon trusts the stand-in's
            certificate through the configuration's ca_file
      ssh   "KXCPSSH": the daemon runs the fake ssh command, which runs the
            stand-in on its standard streams; logs on as admin/secret

    agent is an AgentProcess (or an SshAgent), daemon a DaemonProcess."""

    def __init__(self, kind, agent, daemon):
        self.kind = kind
        self.agent = agent
        self.daemon = daemon

    @property
    def remote(self):
        return self.kind != "unix"

    def client(self, timeout=10.0):
        return self.daemon.webclient(timeout)

    def ask(self, client, msg_id, body, wait=30.0, **packet_args):
        """Sends a request to the agent's echo service (or packet_args'
        target) and returns the answer, chunks put together."""
        client.send(client_packet(msg_id, body, **packet_args))
        return receive_answer(client, msg_id, wait)[0]

    def end_link(self):
        """The agent ends the link (control "drop"). Over SSH its standard
        streams were the link: they close and the agent process ends."""
        if isinstance(self.agent, SshAgent) and not self.agent.running():
            return  # no process, no link
        self.agent.control("drop")

    def held(self):
        """What names the links the agent holds now: their names, or over
        SSH the control socket of the agent process (one per link)."""
        if isinstance(self.agent, SshAgent):
            try:
                return {Path(self.agent.control_path).stat().st_ino}
            except OSError:
                return set()
        return {entry["name"] for entry in self.agent.links()}

    def wait_no_link(self, old, timeout=30.0):
        """Waits until none of the links old (held() before the link was
        ended) is held any more. The daemon tries again at once after a
        lost link, so a new link may be up already."""
        deadline = time.monotonic() + timeout
        while self.held() & old:
            if time.monotonic() > deadline:
                raise TimeoutError("the agent still holds a link:\n" + self.daemon.log())
            time.sleep(0.02)


@pytest.fixture
def start_agent_link(tmp_path, start_agent, start_daemon, request):
    """start_agent_link(kind="unix", scenario=None, timeout=None, ca_file=None,
    user="admin", password="secret") -> AgentLink. ca_file (TLS): the
    authorities the daemon trusts, by default the stand-in's own
    certificate; timeout: the link's time limit in seconds."""
    made = []

    def start(kind="unix", scenario=None, timeout=None, ca_file=None, user="admin",
              password="secret"):
        if kind == "ssh":
            agent = SshAgent(tmp_path / f"ssh-agent{len(made) + 1}", scenario)
            daemon = start_daemon(agent.address(), user, password, env=agent.env,
                                  timeout=timeout)
        else:
            tls = request.getfixturevalue("tls_files") if kind == "tls" else None
            agent = start_agent(listen=(kind,), scenario=scenario, tls_files=tls)
            remote = kind != "unix"
            daemon = start_daemon(agent.address(kind), user if remote else None,
                                  password if remote else None, timeout=timeout,
                                  ca_file=ca_file or (tls[0] if tls else None))
        made.append(AgentLink(kind, agent, daemon))
        return made[-1]

    return start


# -- the HTTP front end ----------------------------------------------------------------

FRONTEND_SCRIPT = SOURCE_DIR / "standins" / "http" / "frontend.py"
DEMO_STYLESHEETS = SOURCE_DIR / "standins" / "stylesheets"


class FrontEndProcess:
    """A running HTTP front end (standins/http/frontend.py); .url is the
    panel's address, e.g. http://127.0.0.1:40123/cp"""

    def __init__(self, workdir, socket_path, xsl_dir=DEMO_STYLESHEETS,
                 methods=("clusteruser",), location="/cp", authonly="/cp-auth", timeout=30,
                 download_root=None):
        workdir.mkdir(parents=True, exist_ok=True)
        conf = workdir / "frontend.conf"
        lines = ["[frontend]", "listen = 127.0.0.1:0", f"socket = {socket_path}",
                 f"location = {location}", f"timeout = {timeout}"]
        if authonly:
            lines.append(f"authonly = {authonly}")
        if download_root:
            lines.append(f"download_root = {download_root}")
        lines += ["[paths]", f"xsl = {xsl_dir}", "[access]", "methods = " + " ".join(methods)]
        conf.write_text("\n".join(lines) + "\n")
        self.log_path = workdir / "frontend.log"
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([PYTHON, str(FRONTEND_SCRIPT), "--config", str(conf)],
                                     stdout=subprocess.PIPE, stderr=self._log)
        line = self.proc.stdout.readline().decode().strip()
        if not line.startswith("frontend: serving "):
            self.stop()
            raise RuntimeError(f"front end did not start: {line!r}\n"
                               + self.log_path.read_text(errors="replace"))
        self.url = line[len("frontend: serving "):].rstrip("/")

    def stop(self):
        stop_process(self.proc, timeout=5)
        self.proc.stdout.close()
        self._log.close()


@pytest.fixture
def start_frontend(tmp_path):
    """start_frontend(socket_path, **settings) -> FrontEndProcess: the HTTP
    front end before a daemon's socket, serving the demonstration
    stylesheets unless xsl_dir says otherwise; stopped after the test."""
    started = []

    def start(socket_path, **settings):
        started.append(FrontEndProcess(tmp_path / f"frontend{len(started) + 1}", socket_path,
                                       **settings))
        return started[-1]

    yield start
    for frontend in started:
        frontend.stop()
