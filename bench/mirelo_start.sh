#!/usr/bin/env bash
# Times the start of a server with many flows (build in Release first): a flows file of
# N flows, each a watched input folder moving into an output folder, from the start of
# the process until it prints "mirelo: running", with the job log saved Full and Off.
# Each flow start writes job-log entries; with Full they must not cost one flush each.
# Usage: bench/mirelo_start.sh [MIRELO] [N]     (default N: 2000; median of RUNS, default 3)
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
mirelo=$(realpath "${1:-$here/build/tools/mirelo/mirelo}")
flows=${2:-2000}
runs=${RUNS:-3}
work=$(mktemp -d)
server=
cleanup() {
    if [ -n "$server" ]; then kill "$server" 2> /dev/null || true; wait "$server" 2> /dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

now_ms() { date +%s%3N; }

{
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo '<TarselFlows>'
    for ((i = 1; i <= flows; i++)); do
        printf '<Data Id="%d"><Header><Fields><Name>Flow %d</Name><FlowFolder>F%d</FlowFolder></Fields></Header>' "$i" "$i" "$i"
        printf '<Object Id="1" Class="object"><Fields><Type>Folder</Type><Name>In</Name><Path>in/%d</Path></Fields></Object>' "$i"
        printf '<Object Id="2" Class="object"><Fields><Type>Folder</Type><Name>Out</Name><Path>out/%d</Path></Fields></Object>' "$i"
        printf '<Object Id="3" Class="connection"><Fields><Type>Move</Type><Name>All</Name><Sourceobject>1</Sourceobject><Destobject>2</Destobject></Fields></Object></Data>\n'
    done
    echo '</TarselFlows>'
} > "$work/flows.xml"

# One start until "mirelo: running", then a clean stop; prints the milliseconds.
start_once() { # logmode
    rm -rf "$work/data" "$work/in" "$work/out" "$work/out.txt"
    printf '[ApplicationData]\nApplicationDataRoot=data\n[Processing]\nSavingLogMessages=%s\n' "$1" \
        > "$work/settings.ini"
    local begin took=failed
    begin=$(now_ms)
    (cd "$work" && exec "$mirelo" --settings settings.ini flows.xml > "$work/out.txt" 2> /dev/null) &
    server=$!
    while kill -0 "$server" 2> /dev/null; do
        if grep -q '^mirelo: running' "$work/out.txt" 2> /dev/null; then
            took=$(($(now_ms) - begin))
            break
        fi
        sleep 0.01
    done
    kill -TERM "$server" 2> /dev/null || true
    wait "$server" || true
    server=
    echo "${took:-failed}"
}

median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }

echo "mirelo: $mirelo; $flows flows, median of $runs starts"
printf '%-6s %10s\n' saving start_ms
for mode in Full Off; do
    times=()
    for ((r = 0; r < runs; r++)); do times+=("$(start_once "$mode")"); done
    printf '%-6s %10s   (%s)\n' "$mode" "$(median "${times[@]}")" "${times[*]}"
done
