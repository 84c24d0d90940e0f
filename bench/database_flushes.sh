#!/usr/bin/env bash
# Flushes (fsync + fdatasync) per log entry and per job id: strace counts them for
# COUNT operations and for none, on fresh folders, and prints the difference per operation.
# usage: bench/database_flushes.sh build/bench/database_flushes [COUNT]
set -euo pipefail
program=$1
count=${2:-1000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

flushes() { # what count
    strace -f -c -e trace=fsync,fdatasync -o "$work/trace" "$program" "$1" "$2" "$work/$1-$2" >/dev/null
    awk '$NF == "fsync" || $NF == "fdatasync" { sum += $4 } END { print sum + 0 }' "$work/trace"
}

for what in log-full log-off ids; do
    base=$(flushes "$what" 0)
    with=$(flushes "$what" "$count")
    awk -v w="$what" -v n="$count" -v a="$base" -v b="$with" \
        'BEGIN { printf "%-9s %6d flushes for %d, %d for none: %.3f each\n", w, b, n, a, (b - a) / n }'
done
