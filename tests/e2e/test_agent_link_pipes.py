"""The daemon's agent link over every pipe kind, against the stand-in agent.

tests/agent_link_probe opens the link of a configuration file exactly as the
daemon does (greeting, log-on on remote links), then sends one request
synchronously and one through its loop. These tests run it over the local
socket, TCP, TLS (certificate and host name verified) and SSH (the stand-in
ssh, and a recording ssh that checks how the password travels), with the
stand-in's fault switches for the greeting and the log-on.
"""

import base64
import json
import subprocess
import time
from pathlib import Path

import pytest

from conftest import BUILD_DIR, FAKE_SSH_DIR, fake_ssh_env, make_certificate, scenario_with

PROBE = BUILD_DIR / "tests" / "agent_link_probe"
PASSWORD = "secret"

pytestmark = pytest.mark.skipif(not PROBE.exists(), reason=f"{PROBE} is not built")


def write_config(directory, connection, log_level=7):
    """A configuration whose agent link is `connection` (the inner XML of
    <connection>); records go to directory/log at log_level."""
    directory = Path(directory)
    (directory / "log").mkdir(parents=True, exist_ok=True)
    config = directory / "probe.conf"
    config.write_text(f"""<?xml version="1.0"?>
<qorhb>
  <director><service-name>probe</service-name>
    <listener><socket>{directory / 'q.sock'}</socket></listener></director>
  <logging><level>{log_level}</level><path>{directory / 'log'}</path></logging>
  <connection>{connection}</connection>
</qorhb>
""")
    return config


def remote(protocol, address, port=None, user="admin", password=PASSWORD, timeout=10,
           extra=""):
    """The <remote> of a configuration. Its time limit bounds each wait for
    the agent: 10 s by default, which a loaded machine keeps even when Python
    programs (the stand-in ssh, the agent) start before the greeting."""
    port_element = f"<port>{port}</port>" if port is not None else ""
    password_element = f"<password>{password}</password>" if password is not None else ""
    return (f"<remote><protocol>{protocol}</protocol><address>{address}</address>"
            f"{port_element}<user>{user}</user>{password_element}"
            f"<timeout>{timeout}</timeout>{extra}</remote>")


class Probe:
    def __init__(self, proc, directory, took):
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.took = took
        self.lines = dict(line.split(": ", 1) for line in proc.stdout.splitlines()
                          if ": " in line)
        self.logs = "".join(p.read_text(errors="replace")
                            for p in sorted((Path(directory) / "log").glob("*.log")))

    def __repr__(self):
        return f"exit {self.returncode}\n{self.stdout}\n--- stderr\n{self.stderr}"


def run_probe(directory, connection, env=None, log_level=7):
    config = write_config(directory, connection, log_level)
    start = time.monotonic()
    proc = subprocess.run([str(PROBE), str(config)], capture_output=True, text=True,
                          timeout=60, env=env)
    return Probe(proc, directory, time.monotonic() - start)


def assert_connected(probe):
    assert probe.returncode == 0, probe
    assert probe.lines["connect"] == "0"
    assert probe.lines["name"].startswith("agentconn")
    assert probe.lines["echo"] == "ok"
    assert probe.lines["loop"] == "ok"


def assert_no_password(probe, password=PASSWORD):
    encoded = base64.b64encode(password.encode()).decode()
    for text in (probe.stdout, probe.stderr, probe.logs):
        assert password not in text
        assert encoded not in text


def logins(agent):
    return [e for e in agent.journal(direction="in") if e.get("command") == "login"]


def host_port(address):
    _, host, port = address.split(":")
    return host, int(port)


@pytest.fixture
def tls_agent(start_agent, tls_files):
    return start_agent(listen=("tls",), tls_files=tls_files)


# -- local socket and TCP ----------------------------------------------------------------


def test_local_socket_needs_no_log_on(agent, tmp_path):
    path = agent.address("unix").split(":", 1)[1]
    probe = run_probe(tmp_path, f"<local><socket>{path}</socket><timeout>10</timeout></local>")
    assert_connected(probe)
    assert logins(agent) == []


def test_tcp_logs_on_with_the_configured_user(agent, tmp_path):
    host, port = host_port(agent.address("tcp"))
    probe = run_probe(tmp_path, remote("TCP", host, port))
    assert_connected(probe)
    assert len(logins(agent)) == 1
    assert_no_password(probe)


def test_tcp_refused_log_on_fails_the_connection(agent, tmp_path):
    host, port = host_port(agent.address("tcp"))
    probe = run_probe(tmp_path, remote("TCP", host, port, password="wrong"))
    assert probe.returncode == 1, probe
    assert probe.lines["connect"] == "-1"
    assert "OperatorConnection login failed." in probe.stderr
    assert_no_password(probe, "wrong")


# -- time limits and answers matched by ID ----------------------------------------------


@pytest.mark.parametrize("fault, record", [
    ({"kind": "no_reply", "match": {"on": "greeting"}},
     "Failed to read KXAgent greating message: Connection timed out."),
    ({"kind": "delay", "seconds": 4, "match": {"on": "greeting"}},
     "Failed to read KXAgent greating message: Connection timed out."),
    ({"kind": "drop", "match": {"on": "greeting"}},
     "Failed to read KXAgent greating message: Connection reset by peer."),
    ({"kind": "no_reply", "match": {"on": "login"}},
     "_pipe.readMessage has failed. error is 'Connection timed out'."),
    # An error without ID is not the answer to the log-on.
    ({"kind": "idless_error", "match": {"on": "login"}},
     "_pipe.readMessage has failed. error is 'Connection timed out'."),
])
def test_greeting_and_log_on_have_a_time_limit(agent, tmp_path, fault, record):
    # The configured 1 s ends the wait (the record says the wait timed out;
    # a greeting delayed by 4 s would have been taken), long before the
    # link's default limit of 30 s would.
    agent.control("fault", fault=fault)
    host, port = host_port(agent.address("tcp"))
    probe = run_probe(tmp_path, remote("TCP", host, port, timeout=1))
    assert probe.returncode == 1, probe
    assert record in probe.stderr, probe
    assert probe.took < 20, probe


def test_log_on_answer_is_matched_by_id(agent, tmp_path):
    # An answer with another ID goes first; the log-on waits for its own.
    agent.fault("foreign_id", match={"on": "login"})
    host, port = host_port(agent.address("tcp"))
    probe = run_probe(tmp_path, remote("TCP", host, port))
    assert_connected(probe)


# -- TLS -----------------------------------------------------------------------------------


def test_tls_with_the_agents_ca_file(tls_agent, tls_files, tmp_path):
    _, port = host_port(tls_agent.address("tls"))
    probe = run_probe(tmp_path, remote("SSL", "localhost", port,
                                       extra=f"<ca_file>{tls_files[0]}</ca_file>"))
    assert_connected(probe)
    assert len(logins(tls_agent)) == 1
    assert_no_password(probe)


@pytest.fixture(scope="module")
def foreign_tls_files(tmp_path_factory):
    """A self-signed certificate made out to another host, agent.invalid."""
    return make_certificate(tmp_path_factory.mktemp("foreign-tls"), names=("agent.invalid",))


@pytest.mark.parametrize("address, certificate, trusted, reason", [
    # Not in the system's trust store.
    ("localhost", "own", False, "is not trusted: self-signed certificate"),
    # Trusted, but made out to another host than the one connected to.
    ("localhost", "foreign", True, "is not trusted: hostname mismatch"),
    ("127.0.0.1", "foreign", True, "is not trusted: IP address mismatch"),
])
def test_tls_refuses_an_unverified_agent(start_agent, tls_files, foreign_tls_files, tmp_path,
                                         address, certificate, trusted, reason):
    files = tls_files if certificate == "own" else foreign_tls_files
    tls_agent = start_agent(listen=("tls",), tls_files=files)
    _, port = host_port(tls_agent.address("tls"))
    extra = f"<ca_file>{files[0]}</ca_file>" if trusted else ""
    probe = run_probe(tmp_path, remote("SSL", address, port, extra=extra))
    assert probe.returncode == 1, probe
    assert f"the certificate of KXAgent at {address}:{port} {reason}." in probe.stderr, probe
    assert "Failed to connect to KXAgent: Protocol error." in probe.stderr
    assert logins(tls_agent) == []


@pytest.mark.parametrize("content, reason", [
    (None, "No such file or directory"),
    ("not a certificate\n", "it holds no PEM certificate that can be read"),
], ids=["missing", "not-pem"])
def test_tls_with_an_unusable_ca_file(tls_agent, tmp_path, content, reason):
    ca_file = tmp_path / "ca.pem"
    if content is not None:
        ca_file.write_text(content)
    _, port = host_port(tls_agent.address("tls"))
    probe = run_probe(tmp_path, remote("SSL", "localhost", port,
                                       extra=f"<ca_file>{ca_file}</ca_file>"))
    assert probe.returncode == 1, probe
    assert f"cannot load the trusted certificates from '{ca_file}': {reason}." in probe.stderr
    assert "asio.ssl error" not in probe.stderr


@pytest.mark.parametrize("protocol", ["TCP", "SSL"])
def test_host_that_does_not_resolve_is_named(tmp_path, protocol):
    probe = run_probe(tmp_path, remote(protocol, "agent.invalid", 4433))
    assert probe.returncode == 1, probe
    assert "Failed to connect to KXAgent: cannot resolve 'agent.invalid': " in probe.stderr, probe
    assert "No route to host" not in probe.stderr


# -- SSH -------------------------------------------------------------------------------------


def ssh_env(agent, tmp_path):
    scenario = agent.workdir / "scenario.json"
    return fake_ssh_env(scenario_path=scenario, argv_file=tmp_path / "ssh.args")


def test_ssh_link_through_the_stand_in_ssh(agent, tmp_path):
    env = ssh_env(agent, tmp_path)
    probe = run_probe(tmp_path, remote("SSH2", "agent.example.net", port=22), env=env)
    assert_connected(probe)
    args = (tmp_path / "ssh.args").read_text().split("\n")
    assert args[:1] == ["-2"]
    assert args[-3:] == ["--", "agent.example.net", ""]
    assert "-l" in args and args[args.index("-l") + 1] == "admin"
    assert_no_password(probe)
    assert PASSWORD not in (tmp_path / "ssh.args").read_text()


def test_ssh_password_reaches_ssh_through_its_askpass_helper(tmp_path):
    # An ssh that asks its askpass helper for the password as the real one
    # does, records what it learnt, and then runs the stand-in ssh.
    fake = tmp_path / "bin" / "ssh"
    fake.parent.mkdir()
    fake.write_text(f"""#!/usr/bin/python3
import os, subprocess, sys
out = {str(tmp_path)!r}
with open(os.path.join(out, "askpass.env"), "w") as f:
    f.write(os.environ.get("SSH_ASKPASS_REQUIRE", "") + "\\n")
answer = subprocess.run([os.environ["SSH_ASKPASS"], "admin@agent's password: "],
                        capture_output=True, text=True)
confirm = subprocess.run([os.environ["SSH_ASKPASS"], "continue connecting (yes/no)?"],
                         capture_output=True, text=True,
                         env=dict(os.environ, SSH_ASKPASS_PROMPT="confirm"))
with open(os.path.join(out, "askpass.answer"), "w") as f:
    f.write(answer.stdout)
with open(os.path.join(out, "askpass.confirm"), "w") as f:
    f.write(f"{{confirm.returncode}}:{{confirm.stdout}}")
os.execv({str(FAKE_SSH_DIR / 'ssh')!r}, ["ssh"] + sys.argv[1:])
""")
    fake.chmod(0o755)
    # The same password logs on at the agent: a user whose password has a
    # blank, which no word splitting may break.
    scenario = tmp_path / "scenario.json"
    scenario.write_text(json.dumps(scenario_with(users=[
        {"name": "admin", "password": "pass word", "sids": ["S-1-5-21-7-500"]}])))
    env = fake_ssh_env(scenario_path=scenario, argv_file=tmp_path / "ssh.args")
    env["PATH"] = f"{fake.parent}:{env['PATH']}"
    # Five Python programs start before the greeting: a loaded machine needs
    # more time than the default.
    probe = run_probe(tmp_path, remote("SSH2", "agent.example.net", password="pass word",
                                       timeout=30), env=env)
    assert_connected(probe)
    assert (tmp_path / "askpass.answer").read_text() == "pass word\n"
    assert (tmp_path / "askpass.env").read_text() == "force\n"
    assert (tmp_path / "askpass.confirm").read_text() == "1:"
    assert "pass word" not in (tmp_path / "ssh.args").read_text()
    assert_no_password(probe, "pass word")


def test_ssh1_fails_with_a_clear_record(agent, tmp_path):
    env = ssh_env(agent, tmp_path)
    probe = run_probe(tmp_path, remote("SSH1", "agent.example.net"), env=env)
    assert probe.returncode == 1, probe
    assert ("SSH1 is not supported: the ssh command speaks protocol 2 only;"
            " set the connection protocol to SSH2.") in probe.stderr
    assert "Failed to connect to KXAgent: Protocol not supported." in probe.stderr
    assert not (tmp_path / "ssh.args").exists()
