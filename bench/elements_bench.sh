#!/usr/bin/env bash
# Times jobs through processing elements as whole processes (build in Release first):
# input -> Rename (a script expression) -> File Balancer -> two output folders, for N
# small files, from start to the end of `mirelo --once`, side by side with the plain
# input -> Filter (*.pdf) -> output flow on the same files (the step every job takes
# anyway). Each job takes two more steps in the first flow (the Rename and the Balancer).
# Usage: bench/elements_bench.sh [MIRELO] [N ...]     (default N: 1000)
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
mirelo=$(realpath "${1:-$here/build/tools/mirelo/mirelo}")
shift || true
counts=("${@:-1000}")
counts=(${counts[*]})
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now_ms() { date +%s%3N; }

setup() { # folder flow-objects
    rm -rf "$1"
    mkdir -p "$1/in"
    cat > "$1/settings.ini" <<INI
[ApplicationData]
ApplicationDataRoot=data
[Processing]
ScanFolderEverySeconds=1
ProcessFileOnlyAfterSeconds=0
INI
    printf '<TarselFlows><Data Id="1"><Header><Fields><Name>Bench</Name><FlowFolder>Bench_1</FlowFolder></Fields></Header>%s</Data></TarselFlows>\n' \
        "$2" > "$1/flows.xml"
}

folder() { printf '<Object Id="%s" Class="object"><Fields><Type>Folder</Type><Name>%s</Name><Path>%s</Path></Fields></Object>' "$1" "$2" "$3"; }
move() { printf '<Object Id="%s" Class="connection"><Fields><Type>%s</Type><Sourceobject>%s</Sourceobject><Destobject>%s</Destobject>%s</Fields></Object>' "$1" "$2" "$3" "$4" "${5:-}"; }

plain="$(folder 1 In in)$(folder 2 Out out)$(move 3 Filter 1 2 '<IncludeMask><![CDATA[<ValueDescription Type="patterns"><Value>*.pdf</Value></ValueDescription>]]></IncludeMask>')"
rename='<Object Id="4" Class="object"><Fields><Type>Rename</Type><Name>Rename</Name><ReplaceBody Subtype="scriptexp"><![CDATA[<ValueDescription Type="scriptexp"><Value>job.user == "" ? "Order-" + job.body : job.body</Value></ValueDescription>]]></ReplaceBody></Fields></Object>'
balancer='<Object Id="5" Class="object"><Fields><Type>FileBalancer</Type><Name>Spread</Name></Fields></Object>'
elements="$(folder 1 In in)$(folder 2 A a)$(folder 3 B b)${rename}${balancer}$(move 6 Move 1 4)$(move 7 Move 4 5)$(move 8 Move 5 2)$(move 9 Move 5 3)"

run() { # folder count -> ms
    local i
    for ((i = 0; i < $2; i++)); do printf '%%PDF-1.4 job %d\n' "$i" > "$1/in/job$i.pdf"; done
    local start
    start=$(now_ms)
    (cd "$1" && "$mirelo" --settings settings.ini --once flows.xml > /dev/null 2>&1)
    echo $(($(now_ms) - start))
}

echo "mirelo: $mirelo"
printf '%8s %14s %10s %16s %10s\n' files filter_ms jobs/s elements_ms jobs/s
for n in "${counts[@]}"; do
    setup "$work/plain" "$plain"
    plain_ms=$(run "$work/plain" "$n")
    setup "$work/elements" "$elements"
    elements_ms=$(run "$work/elements" "$n")
    arrived=$(($(find "$work/elements/a" "$work/elements/b" -type f 2>/dev/null | wc -l)))
    [ "$arrived" -eq "$n" ] || echo "only $arrived of $n arrived" >&2
    printf '%8d %14d %10.0f %16d %10.0f\n' "$n" "$plain_ms" "$(echo "$n*1000/$plain_ms" | bc -l)" \
        "$elements_ms" "$(echo "$n*1000/$elements_ms" | bc -l)"
done
