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
"""

import copy
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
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

from kxstandin import elements, routing  # noqa: E402
from webclient import Connection, WebClient  # noqa: E402

START_TIMEOUT = 10.0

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


def element_table():
    return elements.ElementTable.load(str(ELEMENTS))


# -- requests as the daemon writes them ---------------------------------------------------

_TABLE = element_table()
COOKIE = '<cookie><src><target>webclient7</target><hop>x</hop></src></cookie>'


def packet(msg_id, body, target="", origin="agentconn1", type_flags=2, cookie=True,
           session=None):
    """A request text: body is the content of "data"; session, when given,
    is the request's session ID."""
    attrs = f'version="4.5.0" type="{type_flags}" origin="{origin}"'
    if msg_id is not None:
        attrs += f' id="{msg_id}"'
    if target:
        attrs += f' target="{target}"'
    if session is not None:
        attrs += f' session_id="{session}"'
    data = _TABLE.name(1307)
    return f'<packet {attrs}>{COOKIE if cookie else ""}<{data}>{body}</{data}></packet>'


def error_of(reply):
    """(code, text) of an error answer, or None."""
    n = _TABLE.name
    error = reply.root.find(f"{n(1307)}/{n(1396)}")
    if error is None:
        return None
    return int(error.find(n(1405)).text), error.find(n(1224)).text


# -- the stand-in agent -------------------------------------------------------------


class AgentProcess:
    """A running stand-in agent and its control socket."""

    def __init__(self, workdir, listen=("unix",), scenario=None, tls_files=None,
                 extra_args=(), stdio=False):
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.control_path = str(self.workdir / "control.sock")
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
        deadline = time.monotonic() + START_TIMEOUT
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

    def wait_journal(self, predicate, timeout=5.0):
        """The first journal entry for which predicate is true, waiting."""
        deadline = time.monotonic() + timeout
        while True:
            for entry in self.control("journal")["entries"]:
                if predicate(entry):
                    return entry
            if time.monotonic() > deadline:
                raise TimeoutError("no such journal entry")
            time.sleep(0.02)

    def reset(self):
        self.control("faults.clear")
        self.control("journal", clear=True)
        self.control("drop")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(START_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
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


@pytest.fixture(scope="session")
def tls_files(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.skip("the openssl command is not installed")
    directory = tmp_path_factory.mktemp("tls")
    cert, key = directory / "cert.pem", directory / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "1",
         "-subj", "/CN=localhost"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


# -- the daemon ---------------------------------------------------------------------


def daemon_binary():
    return BUILD_DIR / "src" / "qorhbd"


def write_daemon_config(directory, agent_address, user=None, password=None, log_level=5,
                        key_file=None):
    """A configuration for qorhbd under directory, with the agent at
    agent_address: unix:PATH, tcp:HOST:PORT, tls:HOST:PORT or ssh:HOST (the
    daemon then runs "ssh"; see fake_ssh_env). Returns (config path,
    listener socket path)."""
    directory = Path(directory)
    for sub in ("run", "log", "xsl", "etc", "local-data", "locale", "ipc"):
        (directory / sub).mkdir(parents=True, exist_ok=True)
    listener = directory / "run" / "qorhb.sock"
    kind, _, rest = agent_address.partition(":")
    credentials = ((f"<user>{user}</user>" if user is not None else "")
                   + (f"<password>{password}</password>" if password is not None else ""))
    if kind == "unix":
        connection = f"<local><socket>{rest}</socket></local>"
    elif kind == "ssh":
        connection = (f"<remote><protocol>SSH2</protocol><address>{rest}</address>"
                      + credentials
                      + (f"<key_file>{key_file}</key_file>" if key_file else "")
                      + "</remote>")
    else:
        host, _, port = rest.rpartition(":")
        protocol = {"tcp": "TCP", "tls": "SSL"}[kind]
        connection = (f"<remote><protocol>{protocol}</protocol><address>{host}</address>"
                      f"<port>{port}</port>" + credentials + "</remote>")
    config = directory / "qorhb.conf"
    config.write_text(f"""<?xml version="1.0" encoding="UTF-8"?>
<qorhb>
  <director>
    <service-name>qorhbd</service-name>
    <listener><socket>{listener}</socket></listener>
  </director>
  <cache><level>0</level></cache>
  <profile><time>false</time></profile>
  <paths>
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
    return config, listener


class DaemonProcess:
    """qorhbd in the foreground (-F) on a configuration file."""

    def __init__(self, config, listener, extra_args=(), env=None):
        self.config = Path(config)
        self.listener = Path(listener)
        self.stderr_path = self.config.parent / "qorhbd.stderr"
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([str(daemon_binary()), "-F", "-f", str(config),
                                      *extra_args],
                                     stdin=subprocess.DEVNULL, stdout=self._stderr,
                                     stderr=self._stderr, env=env)
        deadline = time.monotonic() + START_TIMEOUT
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
        for path in sorted((self.config.parent / "log").glob("*.log")):
            text += f"\n--- {path.name}\n" + path.read_text(errors="replace")
        return text

    def webclient(self, timeout=5.0):
        return WebClient(str(self.listener), timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(START_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._stderr.close()
        return self.proc.returncode


@pytest.fixture
def start_daemon(tmp_path):
    """start_daemon(agent_address, user=None, password=None, ...) -> DaemonProcess."""
    if not daemon_binary().exists():
        pytest.skip(f"{daemon_binary()} is not built")
    started = []

    def start(agent_address, user=None, password=None, extra_args=(), log_level=5,
              key_file=None, env=None):
        directory = tmp_path / f"daemon{len(started) + 1}"
        config, listener = write_daemon_config(directory, agent_address, user, password,
                                               log_level, key_file)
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

