"""What the store's soaks (scripts/store-kill-soak, scripts/store-page-soak)
share: the daemon's log with each record once, and the layout of the
store's segment as the build under test has it.

The layout comes from the build's own qorhb-store-layout (the offsets of
the segment's header as compiled), never from constants copied here; a
soak that reads the segment also checks the segment's size against it and
refuses to run when they differ. QORHB_STORE_LAYOUT names another layout
program (a build without one, whose header is known to be the same).
"""

import os
import subprocess
from pathlib import Path

from conftest import BUILD_DIR


def daemon_log(daemon):
    """The daemon's standard error and its log files, each record once: the
    log directory holds each channel's dated file and a link to it under
    the channel's name (zaded.log), which is skipped."""
    daemon.log()  # flushes its standard error
    text = daemon.stderr_path.read_text(errors="replace")
    for path in sorted((daemon.config.parent / "log").glob("*.log")):
        if not path.is_symlink():
            text += f"\n--- {path.name}\n" + path.read_text(errors="replace")
    return text


def segment_layout():
    """{name: value} of the segment's layout as the build prints it."""
    program = os.environ.get("QORHB_STORE_LAYOUT") or BUILD_DIR / "src" / "qorhb-store-layout"
    lines = subprocess.run([str(program)], check=True, capture_output=True,
                           text=True).stdout.splitlines()
    return {name: int(value) for name, value in (line.split() for line in lines)}


def check_segment(layout, shm_row):
    """Refuses to go on (SystemExit) when the running store's segment
    (its row of /proc/sysvipc/shm) is not of the layout's size."""
    if int(shm_row["size"]) != layout["segment"]:
        raise SystemExit(f"the store's segment has {shm_row['size']} bytes, the layout of "
                         f"{BUILD_DIR} says {layout['segment']}: not reading it")
