"""The SSH agent link against a real OpenSSH server.

Each test starts its own sshd (Debian's openssh-server) in the foreground on
127.0.0.1 and a free, non-default port, with a configuration, host key and
user key made for the test; the session's command (ForceCommand) is the
stand-in agent on its standard streams. Nothing of the system's own
configuration is touched: sshd runs in a private mount namespace, where
/run is a fresh tmpfs (for its privilege-separation directory),
/etc/shadow a copy whose root password is the test's, and root's
~/.bashrc (which bash reads for an sshd session's command) an empty
file, so that the session starts the agent without the machine's own
shell set-up. The daemon logs on as root, to sshd and then to the
stand-in agent, with the same password.

The daemon finds the real ssh through a small wrapper first on its PATH,
which records the argument vector the daemon gave and adds only "-F" with
a client configuration naming the test's known_hosts file (ssh reads
~/.ssh from the password database, not from HOME).

Skipped when sshd, ssh or unshare are missing, or when this process may
not make a mount namespace.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import (AGENT_SCRIPT, ELEMENTS, IDLE_POOLS, PYTHON, AgentControl,
                      DaemonProcess, client_packet, element_table, error_of, receive_answer,
                      scenario_with, write_daemon_config)
SSHD = "/usr/sbin/sshd"
SSH = "/usr/bin/ssh"
N = element_table().name
DATA = N(1307)
BROKEN = (-1, "connection to KXAgent was broken")
PASSWORD = "pass word"


def _missing():
    for program in (SSHD, SSH, shutil.which("unshare"), shutil.which("openssl")):
        if not program or not os.access(program, os.X_OK):
            return f"{program or 'unshare/openssl'} is not installed"
    if os.geteuid() != 0:
        return "sshd checks passwords only when it runs as root"
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    if probe.returncode != 0:
        return "no mount namespace may be made here: " + probe.stderr.decode(errors="replace")
    return None


pytestmark = pytest.mark.skipif(_missing() is not None, reason=str(_missing()))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SshServer:
    """sshd -D on 127.0.0.1:<port>, accepting root by key or by password
    (auth: "publickey" or "password"), whose sessions run the stand-in agent."""

    def __init__(self, workdir, auth):
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        w = self.workdir
        for key in ("host", "user"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(w / key)],
                           check=True)
        (w / "authorized_keys").write_text((w / "user.pub").read_text())
        digest = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=PASSWORD,
                                capture_output=True, text=True, check=True).stdout.strip()
        shadow = []
        for line in Path("/etc/shadow").read_text().splitlines():
            fields = line.split(":")
            if fields[0] == "root":
                fields[1] = digest
            shadow.append(":".join(fields))
        (w / "shadow").write_text("\n".join(shadow) + "\n")
        (w / "shadow").chmod(0o600)
        (w / "bashrc").write_text("")
        self.control = AgentControl(w / "control.sock")
        (w / "scenario.json").write_text(json.dumps(scenario_with(users=[
            {"name": "root", "password": PASSWORD, "sids": ["S-1-5-21-7-500"]}])))
        agent = (f"{PYTHON} {AGENT_SCRIPT} --stdio --scenario {w / 'scenario.json'} "
                 f"--elements {ELEMENTS} --control unix:{w / 'control.sock'}")
        (w / "sshd_config").write_text(f"""Port {self.port}
ListenAddress 127.0.0.1
HostKey {w / 'host'}
PidFile none
AuthorizedKeysFile {w / 'authorized_keys'}
StrictModes no
UsePAM no
PermitRootLogin yes
PubkeyAuthentication {'yes' if auth == 'publickey' else 'no'}
PasswordAuthentication {'yes' if auth == 'password' else 'no'}
KbdInteractiveAuthentication no
ForceCommand {agent}
LogLevel VERBOSE
""")
        self.log_path = w / "sshd.log"
        rc = Path(os.path.expanduser("~root")) / ".bashrc"
        script = (f"mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd && "
                  f"mount --bind {w / 'shadow'} /etc/shadow && "
                  + (f"mount --bind {w / 'bashrc'} {rc} && " if rc.exists() else "")
                  + f"exec {SSHD} -D -e -f {w / 'sshd_config'}")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(["unshare", "-m", "sh", "-c", script],
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        # sshd's own record says it holds the port (a connection alone could
        # reach another program that took the port after free_port).
        listening = f"Server listening on 127.0.0.1 port {self.port}."
        deadline = time.monotonic() + 30
        while listening not in self.log():
            assert self.proc.poll() is None, "sshd ended:\n" + self.log()
            assert time.monotonic() < deadline, "sshd did not listen:\n" + self.log()
            time.sleep(0.05)

    def known_hosts_line(self):
        key = (self.workdir / "host.pub").read_text().split()
        return f"[127.0.0.1]:{self.port} {key[0]} {key[1]}\n"

    def log(self):
        return self.log_path.read_text(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def ssh_wrapper(directory, known_hosts):
    """A directory whose "ssh" records its arguments (one a line) and runs
    the real ssh with a client configuration that names known_hosts."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "ssh_config").write_text(f"UserKnownHostsFile {known_hosts}\n"
                                          "GlobalKnownHostsFile /dev/null\n"
                                          "IdentitiesOnly yes\n")
    wrapper = directory / "ssh"
    wrapper.write_text(f"""#!/bin/sh
printf '%s\\n' "$@" > {directory / 'argv'}
exec {SSH} -F {directory / 'ssh_config'} "$@"
""")
    wrapper.chmod(0o755)
    return directory


@pytest.fixture
def sshd(tmp_path):
    started = []

    def start(auth):
        started.append(SshServer(tmp_path / f"sshd{len(started) + 1}", auth))
        return started[-1]

    yield start
    for server in started:
        server.stop()


def start_linked_daemon(tmp_path, server, known_hosts, password=PASSWORD, key_file=None):
    wrapper = ssh_wrapper(tmp_path / "bin", known_hosts)
    config, listener = write_daemon_config(tmp_path / "daemon", "ssh:127.0.0.1", "root", password,
                                           key_file=key_file, timeout=30, operators=IDLE_POOLS)
    config.write_text(config.read_text().replace(
        "</address>", f"</address><port>{server.port}</port>", 1))
    env = {k: v for k, v in os.environ.items() if k not in ("SSH_AUTH_SOCK", "SSH_ASKPASS")}
    env["PATH"] = f"{wrapper}:{env.get('PATH', '/usr/bin:/bin')}"
    return DaemonProcess(config, listener, env=env), wrapper


def echo_through(daemon, msg_id):
    with daemon.webclient(30.0) as client:
        client.send(client_packet(msg_id, f"<note>{msg_id}</note>"))
        answer, _ = receive_answer(client, msg_id, 30.0)
    return answer


def wait_logged(daemon, text, timeout=30.0):
    """Waits until the daemon has recorded text (ssh's error stream reaches
    the record on its own, maybe after the request was answered)."""
    deadline = time.monotonic() + timeout
    while text not in daemon.log():
        assert time.monotonic() < deadline, daemon.log()
        time.sleep(0.05)


def command_lines(pid):
    """The command lines of pid and of every process below it."""
    lines = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode()
        except OSError:
            continue
        lines.append((int(entry.name), int(stat.rsplit(")", 1)[1].split()[1]), cmdline))
    below, found = {pid}, True
    while found:
        found = False
        for child, parent, _ in lines:
            if parent in below and child not in below:
                below.add(child)
                found = True
    return [cmdline for child, _, cmdline in lines if child in below]


@pytest.mark.parametrize("auth", ["publickey", "password"])
def test_log_in_to_a_real_sshd_on_its_port(tmp_path, sshd, auth):
    """Key log-in (sshd takes no password) and password log-in (sshd takes
    no key; the password reaches ssh only through the askpass helper) both
    bring the stand-in agent up as the session's command: a request is
    answered through it. ssh ran with strict host-key checking and the
    configured port; the password is on no command line and in no record."""
    server = sshd(auth)
    known_hosts = tmp_path / "known_hosts"
    known_hosts.write_text(server.known_hosts_line())
    key = server.workdir / "user" if auth == "publickey" else None
    daemon, wrapper = start_linked_daemon(tmp_path, server, known_hosts, key_file=key)
    try:
        answer = echo_through(daemon, f"{auth}-1")
        assert error_of(answer) is None, f"{answer}\n{daemon.log()}\n{server.log()}"
        assert answer.root.findtext(f"{DATA}/note") == f"{auth}-1", answer
        accepted = "Accepted publickey for root" if auth == "publickey" else \
            "Accepted password for root"
        assert accepted in server.log(), server.log()
        assert server.control.links(), "the agent runs as the session's command"

        argv = (wrapper / "argv").read_text().splitlines()
        assert argv[argv.index("-p") + 1] == str(server.port), argv
        assert "StrictHostKeyChecking=yes" in argv, argv
        assert argv[-2:] == ["--", "127.0.0.1"], argv
        if key is not None:
            assert argv[argv.index("-i") + 1] == str(key), argv
        for cmdline in command_lines(daemon.proc.pid) + argv:
            assert PASSWORD not in cmdline, cmdline
        assert PASSWORD not in daemon.log()
    finally:
        daemon.stop()


@pytest.mark.parametrize("known", ["none", "another key"])
def test_an_unknown_host_key_is_refused_without_asking(tmp_path, sshd, known):
    """The server's host key is not in known_hosts (or another key is).
    ssh refuses it with its own words in the daemon's record, the
    requester gets the link-down error, no session starts, and the
    password, which reads "yes" here, never answers a host-key question."""
    server = sshd("password")
    known_hosts = tmp_path / "known_hosts"
    if known == "none":
        known_hosts.write_text("")
    else:
        other = tmp_path / "other"
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(other)],
                       check=True)
        key = Path(str(other) + ".pub").read_text().split()
        known_hosts.write_text(f"[127.0.0.1]:{server.port} {key[0]} {key[1]}\n")
    daemon, _ = start_linked_daemon(tmp_path, server, known_hosts, password="yes")
    try:
        answer = echo_through(daemon, "hostkey-1")
        assert error_of(answer) == BROKEN, answer
        wait_logged(daemon, "Host key verification failed.")
        assert "Accepted" not in server.log(), server.log()
        assert not Path(server.control.control_path).exists(), "no session ran the agent"
        assert known_hosts.read_text().count("\n") == (0 if known == "none" else 1), \
            "ssh stored no key"
    finally:
        daemon.stop()
