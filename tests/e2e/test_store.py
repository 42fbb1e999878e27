"""The shared document store of a running daemon at cache level 1: its heap
is mapped at the fixed address, its files and semaphores are private to the
daemon, a second daemon on the same files is refused while the first keeps
serving, and SIGTERM leaves no segment, semaphore set or mapping behind."""
import os
import subprocess
from pathlib import Path

import pytest

from conftest import DaemonProcess, daemon_binary, write_daemon_config

HEAP_BASE = 0x80000000


def ftok(path, proj=0):
    st = os.stat(path)
    return (st.st_ino & 0xFFFF) | ((st.st_dev & 0xFF) << 16) | ((proj & 0xFF) << 24)


def sysvipc(kind):
    """Rows of /proc/sysvipc/<kind> as dictionaries by column name."""
    lines = Path(f"/proc/sysvipc/{kind}").read_text().splitlines()
    names = lines[0].split()
    return [dict(zip(names, line.split())) for line in lines[1:]]


def store_config(directory, agent_address, service=None):
    """A daemon configuration at cache level 1 whose store lies in
    directory/ipc."""
    config, listener = write_daemon_config(directory, agent_address, service=service)
    text = config.read_text()
    text = text.replace("<cache><level>0</level></cache>", "<cache><level>1</level></cache>")
    text = text.replace("<paths>", f"<paths>\n    <ipc>{Path(directory) / 'ipc'}</ipc>", 1)
    config.write_text(text)
    return config, listener


def heap_mapped(pid):
    for line in Path(f"/proc/{pid}/maps").read_text().splitlines():
        start = int(line.split("-", 1)[0], 16)
        if start == HEAP_BASE and "KXCPCON_XsltCache.shm" in line:
            return True
    return False


@pytest.fixture
def store_daemon(tmp_path, agent):
    if not daemon_binary().exists():
        pytest.skip(f"{daemon_binary()} is not built")
    config, listener = store_config(tmp_path / "first", agent.address("unix"))
    daemon = DaemonProcess(config, listener)
    yield daemon, tmp_path
    daemon.stop()


def test_store_is_private_refuses_a_second_daemon_and_leaves_nothing(store_daemon, agent):
    daemon, tmp_path = store_daemon
    ipc = tmp_path / "first" / "ipc"
    pid = daemon.proc.pid
    assert heap_mapped(pid), daemon.log()
    for name in ("KXCPCON_XsltCache.shm", "KXCPCON_XsltCache.mutex"):
        assert (ipc / name).stat().st_mode & 0o777 == 0o600
    sem_key = ftok(ipc / "KXCPCON_XsltCache.mutex")
    sems = [row for row in sysvipc("sem") if int(row["key"]) == sem_key]
    assert len(sems) == 1 and int(sems[0]["perms"], 8) & 0o777 == 0o600
    segments = [row for row in sysvipc("shm") if row["cpid"] == str(pid)]
    assert len(segments) == 1 and int(segments[0]["perms"], 8) & 0o777 == 0o600

    # A second daemon on the same store files stops before touching them.
    config2, _ = store_config(tmp_path / "second", agent.address("unix"))
    text = config2.read_text().replace(str(tmp_path / "second" / "ipc"), str(ipc))
    config2.write_text(text)
    second = subprocess.run([str(daemon_binary()), "-F", "-f", str(config2)],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=30,
                            start_new_session=True)
    assert second.returncode != 0
    log = "".join(p.read_text(errors="replace")
                  for p in (tmp_path / "second" / "log").glob("*.log"))
    assert "is in use by another process" in log
    assert heap_mapped(pid)
    assert daemon.proc.poll() is None and daemon._listening()  # the first one still serves
    assert len([row for row in sysvipc("sem") if int(row["key"]) == sem_key]) == 1

    assert daemon.stop() == 0, daemon.log()
    assert not [row for row in sysvipc("sem") if int(row["key"]) == sem_key]
    assert not [row for row in sysvipc("shm") if row["cpid"] == str(pid)]
