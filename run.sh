#!/usr/bin/env bash
# The main job: installs what is missing, builds (optimised, no sanitizers) and
# prints the example flows with cvflow. Pass another flows file to print that one.
set -euo pipefail
cd "$(dirname "$0")"

bash tools/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target cvflow
exec ./build/tools/cvflow/cvflow "${@:-examples/flows.xml}"
