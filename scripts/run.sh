#!/usr/bin/env bash
# Sets up the machine, builds the demo service and runs it on port 8080.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
cmake -S . -B build/service -DCMAKE_BUILD_TYPE=Release -DVELTRA_BUILD_BENCHMARKS=OFF
cmake --build build/service -j"${JOBS:-$(nproc)}" --target web-simple
exec build/service/examples/web/web-simple/web-simple
