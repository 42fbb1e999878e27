"""The README's start command, scripts/start, stopped the way a user stops
it: Ctrl-C (SIGINT to its process group, as the terminal sends it) or
SIGTERM to the script. The script runs without installing or building
(QORHB_NO_BUILD=1) on a copy of the bundled configuration, with the
test's directory as its root (QORHB_ROOT: the socket, logs, the stand-in
agent's socket and the shared store lie there), its own service name and
its own front end address, so copies of the test run side by side.

While a request is in flight (an xslt "process" whose stylesheet fetches
a document, with qy:http-document, from a service of the test that
answers only when the test releases it) the script is stopped: the
request is answered with its output, the daemon, its workers and the
stand-ins end, the socket, the pid file and the store's System V objects
are gone, and the daemon logged "finished"."""

import base64
import itertools
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import uuid
from pathlib import Path

import pytest

from conftest import BUILD_DIR, SOURCE_DIR, client_packet, error_of
from test_daemon import alive, session_members, wait_for
from test_store import ftok, panel_namespace, sysvipc
from webclient import WebClient

START = SOURCE_DIR / "scripts" / "start"
BUNDLED_CONF = SOURCE_DIR / "conf" / "qorhb.conf"
# Patience of a wait on a condition (it returns as soon as it holds).
TIMEOUT = 60.0

# Its output is the text of the held service's document: "done".
HELD_XSL = """<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
  xmlns:qy="{ns}" exclude-result-prefixes="qy">
<xsl:output method="text"/>
<xsl:template match="/">
<xsl:value-of select="qy:http-document('GET', 'http://127.0.0.1:{port}/', '', '')/a"/>
</xsl:template>
</xsl:stylesheet>"""

pytestmark = pytest.mark.skipif(
    not (BUILD_DIR / "src" / "qorhbd").exists() or shutil.which("setsid") is None,
    reason="scripts/start runs the built qorhbd, with setsid")


def b64(text):
    return base64.b64encode(text.encode()).decode()


def children(pid):
    """The processes whose parent is pid."""
    try:
        return [int(child) for child in
                Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except OSError:
        return []


def default_interrupt():
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class HeldService:
    """An HTTP service on 127.0.0.1 whose one document is <a>done</a>: each
    request is answered only once the test has released the service, so
    the xslt request that fetches it is at its worker until then."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.arrived = threading.Event()
        self.released = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return  # closed
            with conn:
                conn.settimeout(TIMEOUT)
                try:
                    head = b""
                    while b"\r\n\r\n" not in head:
                        chunk = conn.recv(4096)
                        if not chunk:
                            break
                        head += chunk
                    self.arrived.set()
                    self.released.wait()
                    body = b"<a>done</a>"
                    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n"
                                 b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
                except OSError:
                    pass

    def close(self):
        self.released.set()
        self.server.close()


def send_held(client, script, msg_id):
    """Sends the xslt request that fetches the held document and waits
    until its worker asks the service for it."""
    xsl = HELD_XSL.replace("{ns}", panel_namespace()).replace("{port}", str(script.held.port))
    client.send(client_packet(msg_id, f"<process><stylesheet><source>{b64(xsl)}"
                              "</source></stylesheet></process>", target="xslt"))
    assert script.held.arrived.wait(TIMEOUT), script.log()


def draining(script):
    """Whether the daemon has taken its stop signal: the first thing it does
    then is to close its listener and remove the socket file."""
    return not script.listener.exists()


class StartScript:
    """scripts/start on a copy of the bundled configuration."""

    def __init__(self, directory):
        self.dir = Path(directory)
        for sub in ("run", "log", "ipc"):
            (self.dir / sub).mkdir(parents=True, exist_ok=True)
        # A service name (so a pid file) of its own: the one the script
        # makes from the root's last component is the same in every copy.
        self.service = f"qorhbd-start-{os.getpid()}-{uuid.uuid4().hex[:6]}"
        # The script's copy of the configuration puts these under the root.
        self.listener = self.dir / "run" / "qorhb.sock"
        self.pid_file = Path("/var/run") / f"{self.service}.pid"
        self.held = HeldService()
        text = BUNDLED_CONF.read_text()
        text = re.sub(r"<service-name>[^<]*</service-name>",
                      f"<service-name>{self.service}</service-name>", text, count=1)
        text = re.sub(r"<cache>\s*<level>0</level>", "<cache><level>1</level>", text, count=1)
        # The shared store in the root too, named by its own path (which may
        # begin as the bundled root does: /tmp/qorhb-e2e-...): the script
        # moves the bundled paths, and leaves this one as it is.
        text = text.replace("<paths>", f"<paths>\n    <ipc>{self.dir / 'ipc'}</ipc>", 1)
        # One xslt worker and no webcp worker (the test uses none): a quick
        # start, and every request for xslt goes to the one worker.
        text = text.replace("<operators>", "<operators><xslt><max_instances>1</max_instances>"
                            "<start_instances>1</start_instances></xslt>", 1)
        text, webcp = re.subn(r"(<webcp>.*?)<start_instances>\d+</start_instances>",
                              r"\1<start_instances>0</start_instances>", text, count=1,
                              flags=re.S)
        assert webcp == 1, "the bundled configuration starts webcp workers"
        text = text.replace("</qorhb>", "<xslext><http-document>"
                            f"<allow>127.0.0.1:{self.held.port}</allow>"
                            f"<timeout>{int(TIMEOUT) * 2}</timeout>"
                            "</http-document></xslext>\n</qorhb>", 1)
        source = self.dir / "bundled.conf"
        source.write_text(text)
        self.config = self.dir / "qorhb.conf"  # the script writes it
        self.output = open(self.dir / "start.out", "wb")
        env = dict(os.environ, QORHB_NO_BUILD="1", QORHB_CONF=str(source),
                   QORHB_ROOT=str(self.dir), QORHB_HTTP="127.0.0.1:0",
                   QORHB_BUILD_DIR=str(BUILD_DIR))
        # A process group of its own, as a terminal's foreground job has,
        # and Ctrl-C's signal as a terminal's job has it: a test run started
        # in the background of a shell without job control inherits SIGINT
        # ignored, and a shell cannot trap a signal ignored at its start.
        self.proc = subprocess.Popen(["/bin/sh", str(START)], cwd=str(SOURCE_DIR), env=env,
                                     stdin=subprocess.DEVNULL, stdout=self.output,
                                     stderr=subprocess.STDOUT, start_new_session=True,
                                     preexec_fn=default_interrupt)
        self.daemon, self.standins = None, []
        try:
            assert wait_for(self.listening, TIMEOUT), self.log()
        except BaseException:
            self.close()
            raise
        self.daemon = int(self.pid_file.read_text())
        self.standins = [pid for pid in children(self.proc.pid) if pid != self.daemon]

    def listening(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"scripts/start ended with {self.proc.returncode}:\n"
                                 + self.log())
        if not self.listener.exists() or not self.pid_file.exists():
            return False
        try:
            with WebClient(str(self.listener), 1.0):
                return True
        except OSError:
            return False

    def log(self):
        self.output.flush()
        text = (self.dir / "start.out").read_text(errors="replace")
        for path in sorted((self.dir / "log").glob("*.log")):
            text += f"\n--- {path.name}\n" + path.read_text(errors="replace")
        return text

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        for pid in [self.daemon, *self.standins]:
            if pid is not None and alive(pid):
                os.kill(pid, signal.SIGKILL)
        self.output.close()
        self.held.close()
        try:
            self.pid_file.unlink()
        except OSError:
            pass


@pytest.fixture
def started(tmp_path):
    made = []

    def start():
        made.append(StartScript(tmp_path / f"start{len(made) + 1}"))
        return made[-1]

    yield start
    for script in made:
        script.close()


@pytest.mark.parametrize("how", ["ctrl-c", "sigterm"])
def test_stopping_the_start_command_answers_requests_and_leaves_nothing(started, how):
    script = started()
    members = session_members(script.daemon)
    assert script.daemon in members and len(script.standins) == 2, script.log()
    sem_key = ftok(script.dir / "ipc" / "KXCPCON_XsltCache.mutex")
    assert [row for row in sysvipc("sem") if int(row["key"]) == sem_key], script.log()

    with WebClient(str(script.listener), TIMEOUT) as client:
        send_held(client, script, "slow-1")
        workers = [pid for pid in session_members(script.daemon) if pid != script.daemon]
        assert workers, script.log()
        if how == "ctrl-c":
            os.killpg(script.proc.pid, signal.SIGINT)
        else:
            script.proc.send_signal(signal.SIGTERM)
        # The request is still at its worker when the daemon has taken the
        # signal; then it finishes.
        assert wait_for(lambda: draining(script), TIMEOUT), script.log()
        script.held.released.set()
        reply = client.recv_reply("slow-1", TIMEOUT)
    assert error_of(reply) is None, reply.to_text()
    output = reply.root.find("data/output")
    assert output is not None and base64.b64decode(output.text).decode() == "done", reply

    code = script.proc.wait(TIMEOUT)
    assert code == (130 if how == "ctrl-c" else 143), script.log()
    for pid in [script.daemon, *workers, *script.standins]:
        assert wait_for(lambda: not alive(pid), TIMEOUT), (pid, script.log())
    assert not script.listener.exists()
    assert not script.pid_file.exists()
    assert not [row for row in sysvipc("sem") if int(row["key"]) == sem_key]
    assert not [row for row in sysvipc("shm") if row["cpid"] == str(script.daemon)]
    log = script.log()
    assert "finished." in log, log
    assert "dropped at shut-down" not in log, log


def test_a_new_web_request_while_stopping_is_refused_as_busy(started):
    """A request that arrives while the daemon finishes the one in flight
    is refused at once with error 3 (the front end shows 503), not left
    unanswered."""
    script = started()
    with WebClient(str(script.listener), TIMEOUT) as slow, \
            WebClient(str(script.listener), TIMEOUT) as late:
        send_held(slow, script, "slow-2")
        script.proc.send_signal(signal.SIGTERM)
        late_ids = (f"late-{n}" for n in itertools.count(1))

        def refused():
            # Served as usual until the daemon has taken the signal.
            msg_id = next(late_ids)
            late.send(client_packet(msg_id, "<getVersion/>", target=script.service))
            error = error_of(late.recv_reply(msg_id, TIMEOUT))
            return error is not None and error[0] == 3

        assert wait_for(refused, TIMEOUT), script.log()
        script.held.released.set()
        assert error_of(slow.recv_reply("slow-2", TIMEOUT)) is None
    assert script.proc.wait(TIMEOUT) == 143, script.log()
