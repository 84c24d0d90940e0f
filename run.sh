#!/usr/bin/env bash
# The main job: installs what is missing, builds (optimised, no sanitizers) and runs the
# server host mirelo on the demonstration (examples/demo-flows.xml, sample files made on
# the spot, in build/demo). With a flows file, runs mirelo on that file instead, with the
# settings of ~/.config/mirelo.ini (or the defaults), until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")"

bash tools/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target cvflow mirelo cvpreflight cvxmp PDFInspektor
if [ $# -gt 0 ]; then
    exec ./build/tools/mirelo/mirelo "$@"
fi
exec bash tools/mirelo-demo.sh "$PWD/build/tools/mirelo/mirelo" "$PWD/build/demo"
