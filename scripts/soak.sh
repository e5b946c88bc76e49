#!/usr/bin/env bash
# Soak: N minutes of mixed load (logins, checks, user reads, logouts,
# kick-outs; bench/wrk/soak.lua) against the demo service on loopback,
# sampling the service's resident memory and open descriptors every 10 s
# into a CSV, then a summary. Afterwards the in-process soak
# (tests/hardening/soak_main.cc) runs the same mix against a Manager with a
# 2-second Timeout, to show the store shrinking back as tokens expire: the
# demo itself has a fixed Timeout of 7200 s and takes no settings.
#
#   scripts/soak.sh [--minutes N] [--threads T] [--connections C] [--ids N]
#                   [--inprocess-seconds S] [--build DIR]
#
#   --minutes N            HTTP soak length (default 10)
#   --threads/--connections  wrk threads and connections (default 4 and 32)
#   --ids N                login ids drawn from a pool of N (default 10000)
#   --inprocess-seconds S  in-process soak length, 0 to skip (default 60)
#   --build DIR            build directory (default build/service)
#
# Results: bench/results/soak-<time>.csv (seconds,rss_kb,fds,threads) and
# bench/results/soak-inprocess-<time>.csv.
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=10 threads=4 connections=32 ids=10000 inprocess=60 build=build/service
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --ids) ids=$2; shift 2 ;;
    --inprocess-seconds) inprocess=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    -h|--help) awk 'NR > 1 { if (!/^#/) exit; print }' "scripts/${0##*/}"; exit 0 ;;
    *) echo "soak.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

bash scripts/bootstrap.sh >/dev/null
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELTRA_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target web-simple hardening_soak >/dev/null
binary=$build/examples/web/web-simple/web-simple

if ss -ltn 'sport = :8080' | grep -q LISTEN; then
  echo "soak.sh: port 8080 is already in use" >&2
  exit 1
fi

mkdir -p bench/results
stamp=$(date +%Y%m%d-%H%M%S)
csv=bench/results/soak-$stamp.csv
seconds=$(( minutes * 60 ))

# The service cannot outlive the soak by more than a few minutes.
timeout $(( seconds + 300 )) "$binary" >/dev/null 2>"bench/results/soak-$stamp.stderr" &
server=$!
sampler=""
cleanup() {
  [ -n "$sampler" ] && kill "$sampler" 2>/dev/null || true
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 1 100); do
  curl -s -o /dev/null http://127.0.0.1:8080/check && break
  sleep 0.1
done
# The pid of the service itself (timeout runs it as its child).
pid=$(pgrep -P "$server" -x web-simple || echo "$server")

sample() {  # seconds since start -> one CSV line
  local rss fds thr
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo "")
  thr=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo "")
  fds=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  echo "$1,$rss,$fds,$thr"
}

echo "seconds,rss_kb,fds,threads" >"$csv"
sample 0 >>"$csv"
start=$(date +%s)
(
  while sleep 10; do
    sample $(( $(date +%s) - start )) >>"$csv"
  done
) &
sampler=$!

token=$(curl -s -X POST http://127.0.0.1:8080/login -d "user_id=soak-seed" |
  sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
[ -n "$token" ] || { echo "soak.sh: the seed login failed" >&2; exit 1; }

echo "soak.sh: ${minutes} min of mixed load, $threads threads, $connections connections," \
  "$ids login ids; samples every 10 s in $csv"
wrk_out=$(TOKEN=$token ID_POOL=$ids ID_PREFIX="soak-" timeout $(( seconds + 60 )) \
  wrk -t"$threads" -c"$connections" -d"${seconds}s" -s bench/wrk/soak.lua \
  http://127.0.0.1:8080)
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
sampler=""
sample $(( $(date +%s) - start )) >>"$csv"
alive=yes
kill -0 "$pid" 2>/dev/null || alive=no

echo "$wrk_out" | grep -E 'Requests/sec|Latency|Socket errors|Non-2xx' || true
line=$(echo "$wrk_out" | grep '^soak:' || true)
echo "$line"
logins=$(echo "$line" | sed -n 's/.* logins=\([0-9]*\).*/\1/p')
awk -F, -v logins="${logins:-0}" -v alive="$alive" '
  NR == 2 { rss0 = $2; fd0 = $3 }
  NR > 1 {
    if ($2 > rssmax) rssmax = $2
    if ($3 > fdmax) fdmax = $3
    rss = $2; fd = $3; thr = $4; n++
  }
  END {
    printf "service: samples=%d rss_kb start=%d end=%d max=%d  fds start=%d end=%d max=%d  threads=%d  still running=%s\n",
      n, rss0, rss, rssmax, fd0, fd, fdmax, thr, alive
    if (logins > 0) printf "service: %.0f bytes of resident memory per login (%d logins)\n",
      (rss - rss0) * 1024 / logins, logins
  }' "$csv"
[ "$alive" = yes ] || { echo "soak.sh: the service died" >&2; exit 1; }

if [ "$inprocess" -gt 0 ]; then
  icsv=bench/results/soak-inprocess-$stamp.csv
  echo "soak.sh: in-process soak, ${inprocess}s, Timeout 2 s; per second in $icsv"
  status=0
  timeout $(( inprocess + 60 )) "$build/tests/hardening/hardening_soak" --seconds "$inprocess" \
    --timeout 2 --threads "$threads" --ids 1000 >"$icsv" || status=$?
  grep '^summary:' "$icsv" || true
  sed -i '/^summary:/d' "$icsv"
  awk -F, 'NR > 1 { if ($2 > peak) peak = $2; last = $2; rss = $3 }
    END { printf "in-process: peak held entries %d, last sample %d, rss_kb %d\n", peak, last, rss }' "$icsv"
  exit "$status"
fi
