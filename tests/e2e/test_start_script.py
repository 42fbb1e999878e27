"""The README's start command, scripts/start, stopped the way a user stops
it: Ctrl-C (SIGINT to its process group, as the terminal sends it) or
SIGTERM to the script. The script runs without installing or building
(QORHB_NO_BUILD=1) on a copy of the bundled configuration that keeps its
socket, logs and shared store in the test's directory.

While a request is in flight (an xslt "process" that takes a few seconds)
the script is stopped: the request is answered with its output, the
daemon, its workers and the stand-ins end, the socket, the pid file and
the store's System V objects are gone, and the daemon logged "finished"."""

import base64
import itertools
import os
import re
import shutil
import signal
import subprocess
import uuid
from pathlib import Path

import pytest

from conftest import BUILD_DIR, SOURCE_DIR, client_packet, error_of
from test_daemon import alive, session_members, wait_for
from test_store import ftok, sysvipc
from webclient import WebClient

START = SOURCE_DIR / "scripts" / "start"
BUNDLED_CONF = SOURCE_DIR / "conf" / "qorhb.conf"
TIMEOUT = 20.0

# About a second or more of work for an xslt worker: 2^21 template calls.
SLOW_XSL = """<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="text"/>
<xsl:template match="/"><xsl:call-template name="t"><xsl:with-param name="n" select="21"/>
</xsl:call-template><xsl:text>done</xsl:text></xsl:template>
<xsl:template name="t"><xsl:param name="n"/><xsl:if test="$n &gt; 0">
<xsl:call-template name="t"><xsl:with-param name="n" select="$n - 1"/></xsl:call-template>
<xsl:call-template name="t"><xsl:with-param name="n" select="$n - 1"/></xsl:call-template>
</xsl:if></xsl:template>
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


def cpu_seconds(pid):
    """User and system CPU time of a process so far (0 when it is gone)."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def worker_at_work(daemon, before):
    """A worker of the daemon that has spent 50 ms of CPU since before (pid
    -> CPU seconds) was taken, or None: an idle worker spends none, so the
    slow request is at that one."""
    for pid in session_members(daemon):
        if pid != daemon and cpu_seconds(pid) - before.get(pid, 0.0) >= 0.05:
            return pid
    return None


def send_slow(client, script, msg_id):
    """Sends the slow xslt request and waits until a worker works on it."""
    before = {pid: cpu_seconds(pid) for pid in session_members(script.daemon)}
    client.send(client_packet(msg_id, f"<process><stylesheet><source>{b64(SLOW_XSL)}"
                              "</source></stylesheet></process>", target="xslt"))
    assert wait_for(lambda: worker_at_work(script.daemon, before), TIMEOUT), script.log()


class StartScript:
    """scripts/start on a copy of the bundled configuration."""

    def __init__(self, directory):
        self.dir = Path(directory)
        for sub in ("run", "log", "ipc"):
            (self.dir / sub).mkdir(parents=True, exist_ok=True)
        self.service = f"qorhbd-start-{os.getpid()}-{uuid.uuid4().hex[:6]}"
        self.listener = self.dir / "run" / "qorhb.sock"
        self.pid_file = Path("/var/run") / f"{self.service}.pid"
        text = BUNDLED_CONF.read_text()
        text = re.sub(r"<service-name>[^<]*</service-name>",
                      f"<service-name>{self.service}</service-name>", text, count=1)
        text = text.replace("<socket>/tmp/qorhb/run/qorhb.sock</socket>",
                            f"<socket>{self.listener}</socket>", 1)
        text = re.sub(r"<path>/tmp/qorhb/log</path>", f"<path>{self.dir / 'log'}</path>",
                      text, count=1)
        text = re.sub(r"<cache>\s*<level>0</level>", "<cache><level>1</level>", text, count=1)
        text = text.replace("<paths>", f"<paths>\n    <ipc>{self.dir / 'ipc'}</ipc>", 1)
        # A small xslt pool, so that the start is quick.
        text = text.replace("<operators>", "<operators><xslt><max_instances>2</max_instances>"
                            "<start_instances>1</start_instances></xslt>", 1)
        self.config = self.dir / "qorhb.conf"
        self.config.write_text(text)
        self.output = open(self.dir / "start.out", "wb")
        env = dict(os.environ, QORHB_NO_BUILD="1", QORHB_CONF=str(self.config),
                   QORHB_HTTP="127.0.0.1:0", QORHB_BUILD_DIR=str(BUILD_DIR))
        # A process group of its own, as a terminal's foreground job has.
        self.proc = subprocess.Popen(["/bin/sh", str(START)], cwd=str(SOURCE_DIR), env=env,
                                     stdin=subprocess.DEVNULL, stdout=self.output,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        assert wait_for(self.listening, TIMEOUT), self.log()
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
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        self.output.close()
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
        send_slow(client, script, "slow-1")
        workers = [pid for pid in session_members(script.daemon) if pid != script.daemon]
        assert workers, script.log()
        if how == "ctrl-c":
            os.killpg(script.proc.pid, signal.SIGINT)
        else:
            script.proc.send_signal(signal.SIGTERM)
        reply = client.recv_reply("slow-1", TIMEOUT)
    assert error_of(reply) is None, reply.to_text()
    output = reply.root.find("data/output")
    assert output is not None and base64.b64decode(output.text).decode() == "done", reply

    code = script.proc.wait(TIMEOUT)
    assert code == (130 if how == "ctrl-c" else 143), script.log()
    for pid in [script.daemon, *workers, *script.standins]:
        assert wait_for(lambda: not alive(pid), 5.0), (pid, script.log())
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
        send_slow(slow, script, "slow-2")
        script.proc.send_signal(signal.SIGTERM)
        late_ids = (f"late-{n}" for n in itertools.count(1))

        def refused():
            # Served as usual until the daemon has taken the signal.
            msg_id = next(late_ids)
            late.send(client_packet(msg_id, "<getVersion/>", target=script.service))
            error = error_of(late.recv_reply(msg_id, TIMEOUT))
            return error is not None and error[0] == 3

        assert wait_for(refused, TIMEOUT), script.log()
        assert error_of(slow.recv_reply("slow-2", TIMEOUT)) is None
    assert script.proc.wait(TIMEOUT) == 143, script.log()
