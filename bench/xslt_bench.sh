#!/usr/bin/env bash
# Times the XSLT Transform flow element's transform as whole processes: N runs of
# xslt_once (XsltTransform::transformFile: safe parse, security checks, hidden name, fsync,
# rename) against N runs of `xsltproc -o OUT STYLESHEET INPUT`, with the CSV stylesheet of
# the tests, on a real ticket and on a generated ticket of about 5 MB. Prints the mean
# wall-clock time of each and their ratio. Build in Release first:
#   cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON
#   cmake --build build-rel --target xslt_once
# Usage: bench/xslt_bench.sh [XSLT_ONCE] [N]      (default N: 20)
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
once=$(realpath "${1:-$here/build/bench/xslt_once}")
runs="${2:-20}"
stylesheet="$here/tests/data/xslt_jdf_nodes_csv.xsl"
ticket="$here/../shared/corpus/jdf/MISPrepress-ICS-PlateMaking.jdf"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

command -v xsltproc > /dev/null || { echo "xsltproc is missing" >&2; exit 1; }
[ -f "$ticket" ] || { echo "corpus ticket $ticket is missing" >&2; exit 1; }

# 20000 process nodes of about 260 bytes each.
awk 'BEGIN {
    print "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    print "<JDF xmlns=\"http://www.CIP4.org/JDFSchema_1_1\" ID=\"root\" Type=\"Product\" Status=\"Ready\" Version=\"1.2\">"
    for (i = 0; i < 20000; i++)
        printf "  <JDF ID=\"N%d\" JobPartID=\"P%d\" Type=\"Combined\" Types=\"Imposition RIPing PreviewGeneration ImageSetting\" Status=\"Waiting\"><NodeInfo JobPriority=\"%d\"/><Comment>Part %d of the generated ticket</Comment></JDF>\n", i, i, i % 100, i
    print "</JDF>"
}' > "$work/large.jdf"

# mean_ms <command...>: the mean of $runs runs, in milliseconds (with one fraction digit).
mean_ms() {
    local i start end total=0
    for ((i = 0; i < runs; i++)); do
        start=$(date +%s%N)
        "$@" > /dev/null
        end=$(date +%s%N)
        total=$((total + end - start))
    done
    awk -v t="$total" -v n="$runs" 'BEGIN { printf "%.1f", t / n / 1e6 }'
}

echo "xslt_once: $once"
printf '%-34s %12s %12s %8s\n' "input (mean of $runs runs)" "xslt_once ms" "xsltproc ms" "ratio"
for input in "$ticket" "$work/large.jdf"; do
    # Both must give the same bytes, or the timing compares different work.
    "$once" "$stylesheet" "$input" "$work/ours.csv"
    xsltproc -o "$work/theirs.csv" "$stylesheet" "$input"
    cmp -s "$work/ours.csv" "$work/theirs.csv" || { echo "results differ for $input" >&2; exit 1; }
    ours=$(mean_ms "$once" "$stylesheet" "$input" "$work/ours.csv")
    theirs=$(mean_ms xsltproc -o "$work/theirs.csv" "$stylesheet" "$input")
    printf '%-34s %12s %12s %8s\n' "$(basename "$input") ($(stat -c %s "$input") B)" "$ours" "$theirs" \
        "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')"
done
