#!/bin/sh
# cli_bench: `qorhbcon -n -x STYLESHEET XML` against `xsltproc --xinclude` on
# the same files, a whole process per run (start-up, configuration,
# extension registration, stylesheet compilation, transformation, output),
# measured with hyperfine: 3 warm-ups, then at least 20 runs of each.
#
# Cases: Debian's DocBook HTML stylesheets on the article of the tests, and
# the panel page of bench/data (a sorted 200-row container list).
#
#   bench/cli_bench.sh [BUILD_DIR]      (default: build)
#
# Prints each case's mean wall times and their ratio, and ends with
#   ratio: <qorhbcon / xsltproc wall time>
# over the sum of the cases' means (goal: at most 1.10).
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${1:-build}
TOOL="$ROOT/$BUILD/src/qorhbcon"
[ -x "$TOOL" ] || TOOL="$BUILD/src/qorhbcon"
RUNS=${CLI_BENCH_RUNS:-20}
DOCBOOK=/usr/share/xml/docbook/stylesheet/docbook-xsl/html/docbook.xsl
ARTICLE="$ROOT/tests/data/docbook/article.xml"

for needed in "$TOOL" /usr/bin/xsltproc /usr/bin/hyperfine "$DOCBOOK"; do
    [ -e "$needed" ] || { echo "cli_bench: missing $needed" >&2; exit 1; }
done

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT INT TERM
cat > "$WORK/qorhb.conf" <<EOF
<?xml version="1.0"?>
<qorhb>
  <director><service-name>qorhbd</service-name>
    <listener><socket>$WORK/q.sock</socket></listener></director>
  <cache><level>0</level></cache>
  <paths><xsl>$ROOT/bench/data</xsl><docbook>$(dirname "$(dirname "$DOCBOOK")")</docbook></paths>
  <xsl><login>login.xsl</login></xsl>
  <operators><webcp><request_timeout>30</request_timeout></webcp></operators>
  <logging><level>0</level><path>$WORK</path></logging>
  <connection><local><socket>$WORK/a.sock</socket></local></connection>
</qorhb>
EOF

# One case: name, working directory, stylesheet, input. Prints the means
# (seconds) as "<qorhbcon> <xsltproc>".
measure() {
    name=$1 dir=$2 xsl=$3 xml=$4
    cd "$dir"
    # both must print the same page
    "$TOOL" -f "$WORK/qorhb.conf" -n -x "$xsl" "$xml" > "$WORK/ours"
    /usr/bin/xsltproc --xinclude "$xsl" "$xml" > "$WORK/theirs"
    cmp -s "$WORK/ours" "$WORK/theirs" || echo "cli_bench: $name: outputs differ" >&2
    hyperfine -N --style none --warmup 3 --runs "$RUNS" --export-json "$WORK/$name.json" \
        -n qorhbcon "$TOOL -f $WORK/qorhb.conf -n -x $xsl $xml" \
        -n xsltproc "/usr/bin/xsltproc --xinclude $xsl $xml" > /dev/null
    /usr/bin/python3 - "$WORK/$name.json" "$name" <<'EOF'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
ours, theirs = results["qorhbcon"], results["xsltproc"]
print(f"{sys.argv[2]:8} qorhbcon {ours['mean'] * 1000:8.2f} ms (sd {ours['stddev'] * 1000:.2f})"
      f"   xsltproc {theirs['mean'] * 1000:8.2f} ms (sd {theirs['stddev'] * 1000:.2f})"
      f"   ratio {ours['mean'] / theirs['mean']:.3f}", file=sys.stderr)
print(ours["mean"], theirs["mean"])
EOF
    cd "$ROOT"
}

echo "cli_bench: whole process per run, $RUNS runs after 3 warm-ups"
set -- $(measure docbook "$ROOT/tests/data/docbook" "$DOCBOOK" "$ARTICLE") \
       $(measure panel "$ROOT/bench/data" panel.xsl panel.xml)
/usr/bin/python3 -c "import sys; o = float(sys.argv[1]) + float(sys.argv[3]); \
t = float(sys.argv[2]) + float(sys.argv[4]); \
print(f'total    qorhbcon {o * 1000:.2f} ms   xsltproc {t * 1000:.2f} ms'); \
print(f'ratio: {o / t:.3f}')" "$@"
