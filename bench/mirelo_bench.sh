#!/usr/bin/env bash
# Times the server host as whole processes (build in Release first):
#   1. jobs per second through input -> Filter (*.pdf) -> output for N small files, with
#      the shortest periods the settings allow (scan every 1 s, no stability wait), from
#      start to the end of `mirelo --once`, against a shell loop of `mv` moving the same
#      files;
#   2. the time from a file's arrival in the input to its arrival in the output, on a
#      running server (median of 9).
# Usage: bench/mirelo_bench.sh [MIRELO] [N ...]     (default N: 1000 10000)
# LOGMODE=Off|Full chooses Processing/SavingLogMessages (default Full).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
mirelo=$(realpath "${1:-$here/build/tools/mirelo/mirelo}")
shift || true
counts=("${@:-1000 10000}")
counts=(${counts[*]})
logmode=${LOGMODE:-Full}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now_ms() { date +%s%3N; }

setup() { # folder
    rm -rf "$1"
    mkdir -p "$1/in" "$1/out"
    cat > "$1/settings.ini" <<INI
[ApplicationData]
ApplicationDataRoot=data
[Processing]
ScanFolderEverySeconds=1
ProcessFileOnlyAfterSeconds=0
SavingLogMessages=$logmode
INI
    cat > "$1/flows.xml" <<XML
<TarselFlows><Data Id="1"><Header><Fields><Name>Bench</Name><FlowFolder>Bench_1</FlowFolder></Fields></Header>
<Object Id="1" Class="object"><Fields><Type>Folder</Type><Name>In</Name><Path>in</Path></Fields></Object>
<Object Id="2" Class="object"><Fields><Type>Folder</Type><Name>Out</Name><Path>out</Path></Fields></Object>
<Object Id="3" Class="connection"><Fields><Type>Filter</Type><Name>PDF</Name><Sourceobject>1</Sourceobject><Destobject>2</Destobject>
<IncludeMask><![CDATA[<ValueDescription Type="patterns"><Value>*.pdf</Value></ValueDescription>]]></IncludeMask></Fields></Object>
</Data></TarselFlows>
XML
}

make_files() { # folder count
    local i
    for ((i = 0; i < $2; i++)); do printf '%%PDF-1.4 job %d\n' "$i" > "$1/job$i.pdf"; done
}

echo "mirelo: $mirelo (SavingLogMessages=$logmode)"
printf '%8s %12s %10s %12s %10s %8s\n' files mirelo_ms jobs/s mv_loop_ms mv/s ratio
for n in "${counts[@]}"; do
    setup "$work/run"
    make_files "$work/run/in" "$n"
    start=$(now_ms)
    (cd "$work/run" && "$mirelo" --settings settings.ini --once flows.xml > /dev/null 2>&1)
    took=$(($(now_ms) - start))
    moved=$(find "$work/run/out" -type f | wc -l)
    [ "$moved" -eq "$n" ] || echo "only $moved of $n arrived" >&2

    rm -rf "$work/mv"
    mkdir -p "$work/mv/in" "$work/mv/out"
    make_files "$work/mv/in" "$n"
    start=$(now_ms)
    (cd "$work/mv/in" && for f in *; do mv "$f" ../out/; done)
    mvtook=$(($(now_ms) - start))
    [ "$mvtook" -gt 0 ] || mvtook=1
    awk -v n="$n" -v a="$took" -v b="$mvtook" 'BEGIN {
        printf "%8d %12d %10.1f %12d %10.1f %8.1f\n", n, a, n * 1000 / a, b, n * 1000 / b, a / b }'
done

# Arrival to arrival on a running server: each file is written under a hidden name and
# renamed into the input, as a copying program would finish it.
setup "$work/lat"
(cd "$work/lat" && exec "$mirelo" --settings settings.ini flows.xml > server.out 2>&1) &
server=$!
until grep -q "mirelo: running" "$work/lat/server.out" 2>/dev/null; do sleep 0.05; done
samples=()
for i in $(seq 1 9); do
    printf 'latency %d\n' "$i" > "$work/lat/in/.lat$i.pdf"
    start=$(now_ms)
    mv "$work/lat/in/.lat$i.pdf" "$work/lat/in/lat$i.pdf"
    until ls "$work/lat/out" | grep -q "_lat$i.pdf"; do sleep 0.005; done
    samples+=($(($(now_ms) - start)))
    sleep 0.$((i * 13 % 10))  # arrive at varied points of the scan period
done
kill -TERM "$server"
wait "$server" || true
printf 'arrival to output (ms), 9 files: %s; median %s\n' "${samples[*]}" \
    "$(printf '%s\n' "${samples[@]}" | sort -n | sed -n 5p)"
