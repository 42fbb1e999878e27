"""message_bench run as its users run it: the built binary with the
benchmark framework's own flags.

Each output format stays whole on standard output (JSON parses, CSV
parses, the console table is followed by the ratio); filters, repetitions
and aggregates-only runs exit 0; the ratio is the lazy path's time over the
full path's as the report gives them (their medians when repeated), on
standard error when standard output carries JSON or CSV, and absent when a
filter leaves a path out.

Nothing here is timed: the runs are short (--benchmark_min_time) and no
speed is asserted, only that the ratio agrees with the report it ends.
"""

import csv
import io
import json
import re
import subprocess

import pytest

from conftest import BUILD_DIR

BENCH = BUILD_DIR / "bench" / "message_bench"
LAZY = "lazy_parse_serialize"
FULL = "full_parse_serialize"
NAMES = ["small_packet_route", "small_packet_full_parse", LAZY, FULL]
SHORT = ["--benchmark_min_time=0.01"]
RATIO = re.compile(r"^ratio: (\d+\.\d{3})$", re.MULTILINE)
# Per second of each unit the framework reports in.
UNITS = {"ns": 1e9, "us": 1e6, "ms": 1e3, "s": 1.0}

# The benchmarks are built unless QORHB_BENCH=OFF, which leaves no bench folder.
pytestmark = pytest.mark.skipif(not (BUILD_DIR / "bench").is_dir(),
                                reason="the benchmarks are not built")


def run(*flags):
    assert BENCH.exists(), f"{BENCH} is not built though the benchmarks are"
    return subprocess.run([str(BENCH), *flags], capture_output=True, text=True, timeout=600)


def seconds(row):
    return float(row["real_time"]) / UNITS[row["time_unit"]]


def ratio_in(text):
    found = RATIO.findall(text)
    assert len(found) <= 1, f"more than one ratio in:\n{text}"
    return float(found[0]) if found else None


def json_rows(out):
    """The report's rows by (name, aggregate or "" for a run of its own)."""
    report = json.loads(out)
    rows = {}
    for row in report["benchmarks"]:
        key = (row["run_name"], row.get("aggregate_name", ""))
        rows.setdefault(key, []).append(row)
    return rows


def csv_rows(out):
    rows = {}
    for row in csv.DictReader(io.StringIO(out)):
        rows.setdefault((row["name"], ""), []).append(row)
    return rows


def expected_ratio(rows, statistic):
    lazy, full = rows[(LAZY, statistic)], rows[(FULL, statistic)]
    assert len(lazy) == 1 and len(full) == 1, f"not one {statistic or 'run'} each: {rows.keys()}"
    return seconds(lazy[0]) / seconds(full[0])


# flags, the parser of standard output, the rows the ratio is made of
# ("median", or "" for the one run), the benchmarks reported.
MACHINE_READABLE = [
    pytest.param(["--benchmark_format=json", "--benchmark_repetitions=2",
                  "--benchmark_report_aggregates_only=true"],
                 json_rows, "median", NAMES, id="json-aggregates-only"),
    pytest.param(["--benchmark_format=json", "--benchmark_repetitions=3"],
                 json_rows, "median", NAMES, id="json-repetitions"),
    pytest.param(["--benchmark_format=json"], json_rows, "", NAMES, id="json"),
    pytest.param(["--benchmark_format=csv"], csv_rows, "", NAMES, id="csv"),
    pytest.param(["--benchmark_format=json", f"--benchmark_filter={LAZY}"],
                 json_rows, None, [LAZY], id="json-filtered"),
    pytest.param(["--benchmark_format=csv", f"--benchmark_filter=^(small|{FULL})"],
                 csv_rows, None, ["small_packet_route", "small_packet_full_parse", FULL],
                 id="csv-filtered"),
]


@pytest.mark.parametrize("flags,parse,statistic,names", MACHINE_READABLE)
def test_machine_readable_output_stays_whole(flags, parse, statistic, names):
    done = run(*SHORT, *flags)
    assert done.returncode == 0, f"exit {done.returncode}; stderr:\n{done.stderr}"
    rows = parse(done.stdout)  # a stray line on standard output fails here
    assert sorted({name for name, _ in rows}) == sorted(names), rows.keys()
    if statistic == "median":
        for name in names:
            assert (name, "median") in rows, f"no median of {name}: {rows.keys()}"
    assert ratio_in(done.stdout) is None
    if statistic is None:
        assert ratio_in(done.stderr) is None, done.stderr
        return
    got = ratio_in(done.stderr)
    assert got is not None, f"no ratio on standard error:\n{done.stderr}"
    assert got == pytest.approx(expected_ratio(rows, statistic), abs=6e-4), done.stderr


def test_console_ends_with_the_ratio():
    done = run(*SHORT, "--benchmark_repetitions=2", "--benchmark_color=false")
    assert done.returncode == 0, f"exit {done.returncode}; stderr:\n{done.stderr}"
    for name in NAMES:
        assert f"{name}_median" in done.stdout, done.stdout
    last = done.stdout.rstrip("\n").splitlines()[-1]
    assert RATIO.match(last), f"last line: {last!r}"
    assert ratio_in(done.stderr) is None, done.stderr


def test_console_filtered_has_no_ratio():
    done = run(*SHORT, "--benchmark_filter=small_packet", "--benchmark_color=false")
    assert done.returncode == 0, f"exit {done.returncode}; stderr:\n{done.stderr}"
    assert "small_packet_route" in done.stdout and LAZY not in done.stdout, done.stdout
    assert ratio_in(done.stdout + done.stderr) is None


def test_file_report_beside_the_console(tmp_path):
    out = tmp_path / "report.json"
    done = run(*SHORT, f"--benchmark_out={out}", "--benchmark_out_format=json",
               "--benchmark_color=false")
    assert done.returncode == 0, f"exit {done.returncode}; stderr:\n{done.stderr}"
    rows = json_rows(out.read_text())
    assert sorted({name for name, _ in rows}) == sorted(NAMES)
    assert ratio_in(done.stdout) == pytest.approx(expected_ratio(rows, ""), abs=6e-4)


def test_list_tests_runs_nothing():
    done = run("--benchmark_list_tests=true")
    assert done.returncode == 0, f"exit {done.returncode}; stderr:\n{done.stderr}"
    assert done.stdout.split() == NAMES
    assert ratio_in(done.stdout + done.stderr) is None


def test_unknown_flag_is_refused():
    done = run("--no-such-flag")
    assert done.returncode == 1
    assert "--no-such-flag" in done.stdout + done.stderr
