#!/usr/bin/env bash
# Installs what the demo needs (scripts/bootstrap.sh --run: no test tools), builds the demo service
# web-simple and runs it on port 8080.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh --run
cmake -S . -B build/service -DCMAKE_BUILD_TYPE=Release -DVELTRA_BUILD_TESTS=OFF \
  -DVELTRA_BUILD_BENCHMARKS=OFF -DVELTRA_BUILD_FUZZERS=OFF -DVELTRA_BUILD_EXAMPLES=ON
cmake --build build/service -j"${JOBS:-$(nproc)}" --target web-simple
cat >&2 <<'HINT'
run.sh: web-simple (in memory) starts now; stop it with Ctrl-C. For web-redis, on a Redis:
  cmake --build build/service --target web-redis
  redis-server --port 6379 --save '' --daemonize yes
  build/service/examples/web/web-redis/web-redis --port 8080 --redis 127.0.0.1:6379
HINT
exec build/service/examples/web/web-simple/web-simple
