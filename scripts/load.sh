#!/usr/bin/env bash
# Builds the demo service and drives each load scenario against it with wrk
# on loopback, bounded in time. Prints requests/s and latency per scenario.
#
#   scripts/load.sh [--duration 10s] [--threads 4] [--connections 64]
#                   [--scenarios check,user,login,mixed] [--binary PATH]
#                   [--server-cpus LIST --client-cpus LIST]
#
# By default, on four or more CPUs, wrk gets one CPU per thread (at most half
# of them) and the server the rest. --server-cpus and --client-cpus (taskset lists) set the
# split instead; the service runs one I/O thread per server CPU. The 2-core
# set-up, where the service's own cost shows:
#   scripts/load.sh --server-cpus 0-1 --client-cpus 2-13 --threads 8 --connections 128
set -euo pipefail
cd "$(dirname "$0")/.."

duration=10s threads=4 connections=64 scenarios=check,user,login,mixed binary=""
server_cpus="" client_cpus=""
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) duration=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --scenarios) scenarios=$2; shift 2 ;;
    --binary) binary=$2; shift 2 ;;
    --server-cpus) server_cpus=$2; shift 2 ;;
    --client-cpus) client_cpus=$2; shift 2 ;;
    -h|--help) awk 'NR > 1 { if (!/^#/) exit; print }' "scripts/${0##*/}"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

if [ -z "$binary" ]; then
  bash scripts/bootstrap.sh
  cmake -S . -B build/service -DCMAKE_BUILD_TYPE=Release -DVELTRA_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build build/service -j"${JOBS:-$(nproc)}" --target web-simple >/dev/null
  binary=build/service/examples/web/web-simple/web-simple
fi

if ss -ltn 'sport = :8080' | grep -q LISTEN; then
  echo "port 8080 is already in use" >&2
  exit 1
fi

if { [ -n "$server_cpus" ] && [ -z "$client_cpus" ]; } || { [ -z "$server_cpus" ] && [ -n "$client_cpus" ]; }; then
  echo "--server-cpus and --client-cpus go together" >&2
  exit 2
fi

# Server and load generator on disjoint cores when there are enough of them.
cpus=$(nproc)
server_pin=() client_pin=()
if [ -n "$server_cpus" ]; then
  server_pin=(taskset -c "$server_cpus")
  client_pin=(taskset -c "$client_cpus")
  echo "server CPUs $server_cpus, wrk CPUs $client_cpus"
elif [ "$cpus" -ge 4 ]; then
  client_cores=$(( threads < cpus / 2 ? threads : cpus / 2 ))
  server_pin=(taskset -c "0-$((cpus - client_cores - 1))")
  client_pin=(taskset -c "$((cpus - client_cores))-$((cpus - 1))")
  echo "server CPUs 0-$((cpus - client_cores - 1)), wrk CPUs $((cpus - client_cores))-$((cpus - 1))"
fi

"${server_pin[@]}" "$binary" >/dev/null 2>/tmp/veltra-load-server.log &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  curl -s -o /dev/null http://127.0.0.1:8080/check && break
  sleep 0.1
done

token=$(curl -s -X POST http://127.0.0.1:8080/login -d "user_id=load-seed" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
[ -n "$token" ] || { echo "login failed" >&2; exit 1; }

IFS=, read -ra list <<<"$scenarios"
for s in "${list[@]}"; do
  echo "== $s"
  TOKEN=$token ID_PREFIX="$s-$$-" timeout 60 "${client_pin[@]}" \
    wrk -t"$threads" -c"$connections" -d"$duration" --latency -s "bench/wrk/$s.lua" http://127.0.0.1:8080 |
    grep -E 'Requests/sec|Latency|50%|99%|Socket errors|Non-2xx'
done
