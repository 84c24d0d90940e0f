#!/usr/bin/env bash
# Times cvpreflight on a 300-page PDF made by Ghostscript (text and an image on every
# page) with the press-ready profile and a text report, against pdffonts and
# pdfimages -list run one after the other on the same file: those two together read what
# the profile's font and image checks read. Best of 5 runs each, wall-clock time.
# Build in Release first:
#   cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel --target cvpreflight
# Usage: bench/preflight_bench.sh [CVPREFLIGHT] [PAGES]
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
cvpreflight=$(realpath "${1:-$here/build/tools/mirelo/cvpreflight}")
pages="${2:-300}"
profile="$here/examples/profiles/press-ready-pdfx.xml"
runs=5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for tool in gs pdffonts pdfimages; do
    command -v "$tool" > /dev/null || { echo "$tool is missing" >&2; exit 1; }
done

# Each page: a heading, a dozen lines of text in two fonts, and a 300 x 200 pixel
# grey image whose content changes from page to page (no two images are the same).
cat > "$work/doc.ps" <<PS
%!PS
/row 300 string def
1 1 $pages {
    /n exch def
    /Helvetica-Bold findfont 20 scalefont setfont
    72 770 moveto (Page ) show n 10 string cvs show
    /Times-Roman findfont 11 scalefont setfont
    0 1 11 { /l exch def 72 740 l 14 mul sub moveto
        (The quick brown fox jumps over the lazy dog, line ) show l 3 string cvs show } for
    gsave 72 200 translate 300 200 scale
    300 200 8 [300 0 0 -200 0 200]
    { 0 1 299 { /x exch def row x x n add 7 mul 256 mod put } for row } image
    grestore
    showpage
} for
PS
gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sOutputFile="$work/doc.pdf" "$work/doc.ps"

# best_ms <command...>: the fastest of $runs runs, in milliseconds.
best_ms() {
    local best="" i start end ms
    for ((i = 0; i < runs; i++)); do
        start=$(date +%s%N)
        "$@" > /dev/null 2>&1 || true
        end=$(date +%s%N)
        ms=$(((end - start) / 1000000))
        if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
    done
    echo "$best"
}

preflight() {
    "$cvpreflight" --noprogress --report=TXT,"$work/report.txt" "$profile" "$work/doc.pdf"
}
poppler() {
    pdffonts "$work/doc.pdf" && pdfimages -list "$work/doc.pdf"
}

preflight > /dev/null || true # warms the cache; the file has hits, so the exit code is 3
[ -s "$work/report.txt" ] || { echo "cvpreflight wrote no report" >&2; exit 1; }
ours=$(best_ms preflight)
theirs=$(best_ms poppler)

echo "cvpreflight: $cvpreflight"
echo "file: $pages pages, $(stat -c %s "$work/doc.pdf") bytes"
printf '%-40s %8s\n' "run (best of $runs)" "ms"
printf '%-40s %8d\n' "cvpreflight press-ready, TXT report" "$ours"
printf '%-40s %8d\n' "pdffonts + pdfimages -list" "$theirs"
