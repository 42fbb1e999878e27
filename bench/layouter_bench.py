#!/usr/bin/python3
"""layouter_bench: the cost of the demonstration layouter per row of a list.

The layouter (standins/stylesheets/layouter.xsl) makes the page around a
screen's UI markup; a list screen is a table of one row per record, with a
few elements the UI filters marked "restricted" or "disabled". xsltproc
applies the layouter to such a screen of 1,000 rows (the baseline) and of
10,000 rows, the best of five runs each (as xsltproc --timing tells it),
and this prints the time per row of each. A
layouter whose cost follows the rows takes about as long per row at 10,000
as at 1,000; one that looks at every row's siblings for each row takes ten
times as long. Ends with "ratio: <time per row at 10,000 / at 1,000>"
(goal: at most 1.5).

    bench/layouter_bench.py [rows of the baseline]
"""

import re
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
LAYOUTER = SOURCE / "standins" / "stylesheets" / "layouter.xsl"
BASE_ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1000


def screen(rows):
    """A list screen as screens/index.xsl writes it, with the marks the
    layout pass leaves on a row, a toolbar button, a navigation bar and a
    paragraph."""
    body = "".join(f'<tr><td><a href="http://panel/cp/wnd,k/env?eid=e-{i}">ct{i}</a></td>'
                   f"<td>container</td><td>{i % 7}</td></tr>" for i in range(rows))
    return ('<screen title="Environments"><table class="list" id="environments">'
            f"<tr><th>Name</th><th>Type</th><th>State</th></tr>{body}"
            '<tr restricted="true"><td>x</td></tr><tr disabled="true"><td>y</td></tr></table>'
            '<toolbar id="tb"><button id="a" restricted="true">A</button>'
            '<button id="b">B</button></toolbar>'
            '<navbar id="nb" restricted="true"><item depth="1" href="x">n</item></navbar>'
            '<p disabled="true">grey</p></screen>')


def milliseconds(directory, rows, runs=5):
    """Milliseconds of the best of runs applications of the layouter to a
    screen of rows."""
    document = Path(directory) / f"screen-{rows}.xml"
    document.write_text(screen(rows))
    best = None
    for _ in range(runs):
        done = subprocess.run(["xsltproc", "--timing", "--stringparam", "baseurl",
                               "http://panel/cp/wnd,k", str(LAYOUTER), str(document)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                              check=True)
        found = re.search(r"Applying stylesheet took (\d+) ms", done.stderr)
        if not found:
            sys.exit(f"layouter_bench: no timing from xsltproc:\n{done.stderr}")
        took = max(1, int(found.group(1)))
        best = took if best is None else min(best, took)
    return best


def main():
    with tempfile.TemporaryDirectory(prefix="layouter-bench-") as directory:
        per_row = {}
        for rows in (BASE_ROWS, 10 * BASE_ROWS):
            took = milliseconds(directory, rows)
            per_row[rows] = took / rows
            print(f"{rows:>8} rows: {took:8d} ms a page, {per_row[rows] * 1000:8.2f} us a row")
    print(f"ratio: {per_row[10 * BASE_ROWS] / per_row[BASE_ROWS]:.3f}")


if __name__ == "__main__":
    main()
