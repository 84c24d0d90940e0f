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
exec ctest -j2 --output-on-failure --timeout 300
