#!/usr/bin/env bash
# Every test: installs what is missing, builds everything with AddressSanitizer
# (leak detection on) and UndefinedBehaviorSanitizer (any finding fails), and runs
# all tests with ctest. ctest's summary is the last thing printed.
set -euo pipefail
cd "$(dirname "$0")"

bash tools/setup.sh
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE="address;undefined" >/dev/null
cmake --build build-asan -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd build-asan
# ctest lists skipped tests (those needing the shared sample corpus, when it is not
# there) after its summary; the summary line is repeated so that it stays last.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
# pipefail: the status is that of ctest.
ctest -j2 --output-on-failure --timeout 300 2>&1 | tee "$log" || status=$?
summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1 || true)
if [ -n "$summary" ] && [ "$(tail -n 1 "$log")" != "$summary" ]; then
    echo
    echo "$summary"
fi
exit "$status"
