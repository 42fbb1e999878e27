#!/usr/bin/python3
"""store_edit_bench: answers of the shared store at level 1 under renames,
against level 0 (no store) under the same renames, in one run.

A daemon with 8 xslt workers serves a stylesheet importing DocBook's
html/docbook.xsl that is replaced by rename every 0.05-0.4 s (and a second
one that nobody edits), while 40 + 8 clients ask for pages; every page is
checked against xsltproc's (scripts/store-page-soak, one run per level, the
level-0 run first). Prints each level's answers, p50/p99 latency and
wrong/stale/lost counts, then "ratio: <level-1 answers / level-0 answers>"
(goal: at least 1, with nothing wrong and a p99 no worse than level 0's).

    bench/store_edit_bench.py [build directory] [renames]
"""

import importlib.machinery
import importlib.util
import os
import sys
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
os.environ.setdefault("QORHB_BUILD_DIR", sys.argv[1] if len(sys.argv) > 1 else
                      str(SOURCE / "build"))
RENAMES = sys.argv[2] if len(sys.argv) > 2 else "200"


def load_soak():
    path = SOURCE / "scripts" / "store-page-soak"
    loader = importlib.machinery.SourceFileLoader("store_page_soak", str(path))
    spec = importlib.util.spec_from_loader("store_page_soak", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def main():
    soak = load_soak()
    results = {}
    for level in (0, 1):
        result = soak.soak(soak.parse(["--level", str(level), "--renames", RENAMES]))
        print(result["line"], flush=True)
        results[level] = result
    total = {level: r["edited"]["answers"] + r["others"]["answers"] for level, r in results.items()}
    for level, r in results.items():
        faults = sum(r[part][kind] for part in ("edited", "others") for kind in ("wrong", "lost"))
        print(f"level {level}: {total[level]} answers in {r['elapsed']:.0f} s, "
              f"p50 {r['p50']:.2f} s, p99 {r['p99']:.2f} s, {faults} wrong or lost, "
              f"{r['edited']['stale']} stale")
    print(f"ratio: {total[1] / max(total[0], 1):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
