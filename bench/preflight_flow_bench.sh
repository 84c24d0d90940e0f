#!/usr/bin/env bash
# Times jobs per second through a preflight flow as whole processes (build in Release
# first): N copies of a small PDF made here by Ghostscript go input -> pdfInspektor
# (cvpreflight with examples/profiles/press-ready-pdfx.xml) -> Good / Warnings / Errors
# plus Reports, from start to the end of `mirelo --once`, with 1 and with 2 outside
# programs at once (Processing/ConcurrentExternalProcesses), side by side with running
# cvpreflight on the same files one after another in a shell loop.
# Usage: bench/preflight_flow_bench.sh [MIRELO] [N]     (default N: 100)
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
mirelo=$(realpath "${1:-$here/build/tools/mirelo/mirelo}")
count=${2:-100}
preflight="$(dirname "$mirelo")/cvpreflight"
profile="$here/examples/profiles/press-ready-pdfx.xml"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now_ms() { date +%s%3N; }

printf '%%!PS\n/Helvetica findfont 24 scalefont setfont\n72 720 moveto (preflight) show\n0 0 1 setrgbcolor 72 600 moveto 300 600 lineto stroke\nshowpage\n' > "$work/page.ps"
gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=pdfwrite -o "$work/page.pdf" "$work/page.ps"

folder() { printf '<Object Id="%s" Class="object"><Fields><Type>Folder</Type><Name>%s</Name><Path>%s</Path></Fields></Object>' "$1" "$2" "$3"; }
light() { printf '<Object Id="%s" Class="connection"><Fields><Type>TrafficLight</Type><Sourceobject>2</Sourceobject><Destobject>%s</Destobject><TrafficType>%s</TrafficType><Success>%s</Success><Warning>%s</Warning><Error>%s</Error></Fields></Object>' "$@"; }
flow="$(folder 1 In in)<Object Id=\"2\" Class=\"object\"><Fields><Type>PDFInspektor</Type><Name>pdfInspektor</Name><PreflightProfile>$profile</PreflightProfile></Fields></Object>$(folder 3 Good good)$(folder 4 Warnings warnings)$(folder 5 Errors errors)$(folder 6 Reports reports)<Object Id=\"7\" Class=\"connection\"><Fields><Type>Move</Type><Sourceobject>1</Sourceobject><Destobject>2</Destobject></Fields></Object>$(light 8 3 Data Yes No No)$(light 9 4 Data No Yes No)$(light 10 5 Data No No Yes)$(light 11 6 Log Yes Yes Yes)"

run() { # concurrency -> ms
    local dir="$work/flow$1" i start
    rm -rf "$dir"
    mkdir -p "$dir/in"
    cat > "$dir/settings.ini" <<INI
[ApplicationData]
ApplicationDataRoot=data
[Applications]
PDFInspektor=$preflight
[Processing]
ScanFolderEverySeconds=1
ProcessFileOnlyAfterSeconds=0
ConcurrentExternalProcesses=$1
SavingLogMessages=Off
INI
    printf '<TarselFlows><Data Id="1"><Header><Fields><Name>Bench</Name><FlowFolder>Bench_1</FlowFolder></Fields></Header>%s</Data></TarselFlows>\n' "$flow" > "$dir/flows.xml"
    for ((i = 0; i < count; i++)); do cp "$work/page.pdf" "$dir/in/job$i.pdf"; done
    start=$(now_ms)
    (cd "$dir" && "$mirelo" --settings settings.ini --once flows.xml > /dev/null 2>&1)
    echo $(($(now_ms) - start))
    local out
    out=$(find "$dir/good" "$dir/warnings" "$dir/errors" -type f 2>/dev/null | wc -l)
    [ "$out" -eq "$count" ] || echo "only $out of $count arrived" >&2
}

loop() {
    local i start
    mkdir -p "$work/loop"
    start=$(now_ms)
    for ((i = 0; i < count; i++)); do
        "$preflight" --noprogress --reportlang=en "--report=TXT,CRLF,$work/loop/r$i.txt" "$profile" "$work/page.pdf" > /dev/null || true
    done
    echo $(($(now_ms) - start))
}

echo "mirelo: $mirelo, $count jobs"
loop_ms=$(loop)
one_ms=$(run 1)
two_ms=$(run 2)
printf '%-34s %8s %8s\n' what ms jobs/s
printf '%-34s %8d %8.1f\n' "cvpreflight in a shell loop" "$loop_ms" "$(echo "$count*1000/$loop_ms" | bc -l)"
printf '%-34s %8d %8.1f\n' "mirelo, 1 program at once" "$one_ms" "$(echo "$count*1000/$one_ms" | bc -l)"
printf '%-34s %8d %8.1f\n' "mirelo, 2 programs at once" "$two_ms" "$(echo "$count*1000/$two_ms" | bc -l)"
