#!/usr/bin/env bash
# Whether listing a full account slows other users down: web-redis on one
# redis-server (loopback), one account filled to the token bound, and a
# probe timing other users' logouts (a login, then its logout, on one kept
# connection) first alone, then while wrk loops GET /api/tokens for that
# account. Prints the probe's logout latency (p50/p99/max) both ways and
# wrk's listing rate and latency. Bounded in time; always stops what it
# started.
#
#   bench/accounts/listing_load.sh [--binary PATH] [--duration 20s]
#       [--connections 96] [--threads 2] [--pairs 2000] [--tokens 1000]
#       [--server-cpus 11-13] [--redis-cpus 14] [--wrk-cpus 11-14]
#       [--probe-cpus 14] [--perf FILE] [-- EXTRA WEB-REDIS FLAGS]
#
# The binary defaults to build/release/examples/web/web-redis/web-redis
# (built beforehand). --perf records a profile of web-redis (perf record -g)
# into FILE while the probe runs under load. The CPUs default to the benchmark set of a shared
# machine; run it under the machine's benchmark lock, for example:
#   flock /work/bench.lock bench/accounts/listing_load.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

binary=build/release/examples/web/web-redis/web-redis
duration=20s connections=96 threads=2 pairs=2000 tokens=1000
server_cpus=11-13 redis_cpus=14 wrk_cpus=11-14 probe_cpus=14
extra=() perf_out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --binary) binary=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --pairs) pairs=$2; shift 2 ;;
    --tokens) tokens=$2; shift 2 ;;
    --server-cpus) server_cpus=$2; shift 2 ;;
    --redis-cpus) redis_cpus=$2; shift 2 ;;
    --wrk-cpus) wrk_cpus=$2; shift 2 ;;
    --probe-cpus) probe_cpus=$2; shift 2 ;;
    --perf) perf_out=$2; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    -h|--help) awk 'NR > 1 { if (!/^#/) exit; print }' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
[ -x "$binary" ] || { echo "no web-redis at $binary (build it first)" >&2; exit 2; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 2; }
command -v redis-server >/dev/null || { echo "redis-server is not installed" >&2; exit 2; }

tmp=$(mktemp -d) redis_pid="" server_pid="" wrk_pid=""
cleanup() {
  for p in $wrk_pid $server_pid $redis_pid; do kill "$p" 2>/dev/null || true; done
  for p in $wrk_pid $server_pid $redis_pid; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

redis_port=$(free_port)
taskset -c "$redis_cpus" redis-server --port "$redis_port" --bind 127.0.0.1 --dir "$tmp" \
  --save "" --appendonly no --logfile "$tmp/redis.log" &
redis_pid=$!
for _ in $(seq 1 100); do
  [ "$(redis-cli -p "$redis_port" ping 2>/dev/null)" = PONG ] && break
  sleep 0.05
done
[ "$(redis-cli -p "$redis_port" ping 2>/dev/null)" = PONG ] || { echo "redis did not start" >&2; exit 1; }

port=$(free_port)
taskset -c "$server_cpus" "$binary" --port "$port" --redis "127.0.0.1:$redis_port" \
  "${extra[@]}" >/dev/null 2>"$tmp/server.log" &
server_pid=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/check" && break
  sleep 0.1
done
curl -s -o /dev/null "http://127.0.0.1:$port/check" ||
  { echo "web-redis did not start" >&2; cat "$tmp/server.log" >&2; exit 1; }

# The client side: fills the account, and the probe. Python's own cost per
# request is the same in both runs, so the two compare.
cat >"$tmp/client.py" <<'PY'
import http.client, sys, time, json

def connect(port):
    return http.client.HTTPConnection("127.0.0.1", port, timeout=30)

def call(c, method, path, body=None, headers=None):
    h = dict(headers or {})
    if body is not None:
        h["Content-Type"] = "application/x-www-form-urlencoded"
    c.request(method, path, body=body, headers=h)
    r = c.getresponse()
    return r.status, r.read()

def login(c, user):
    status, body = call(c, "POST", "/login", "user_id=" + user)
    if status != 200:
        sys.exit("login of %s answered %d: %r" % (user, status, body[:200]))
    return json.loads(body)["token"]

def fill(port, user, n):
    c = connect(port)
    token = None
    for _ in range(n):
        token = login(c, user)
    status, body = call(c, "GET", "/api/tokens", headers={"token": token})
    listed = body.count(b'"token":"')
    if status != 200 or listed != n:
        sys.exit("the account lists %d tokens (status %d), not %d" % (listed, status, n))
    print(token)

def probe(port, label, pairs):
    c = connect(port)
    times = []
    for i in range(pairs):
        token = login(c, "probe-%s-%d" % (label, i))
        start = time.perf_counter()
        status, body = call(c, "POST", "/logout", headers={"token": token})
        times.append(time.perf_counter() - start)
        if status != 200:
            sys.exit("logout answered %d: %r" % (status, body[:200]))
    times.sort()
    at = lambda q: times[min(len(times) - 1, int(q * len(times)))] * 1000
    print("logouts %-12s p50 %.2f ms  p99 %.2f ms  max %.2f ms  (%d pairs)"
          % (label, at(0.50), at(0.99), times[-1] * 1000, pairs))

if sys.argv[1] == "fill":
    fill(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
else:
    probe(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
PY

token=$(taskset -c "$probe_cpus" python3 "$tmp/client.py" fill "$port" heavy "$tokens")
printf 'wrk.method = "GET"\nwrk.headers["token"] = "%s"\n' "$token" >"$tmp/tokens.lua"

echo "=== web-redis $(basename "$binary"): server CPUs $server_cpus, redis $redis_cpus," \
  "wrk $wrk_cpus, probe $probe_cpus; account at $tokens tokens"
taskset -c "$probe_cpus" python3 "$tmp/client.py" probe "$port" idle "$pairs"

# CPU time (clock ticks, all threads) of a process.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

taskset -c "$wrk_cpus" wrk -t"$threads" -c"$connections" -d"$duration" --latency \
  -s "$tmp/tokens.lua" "http://127.0.0.1:$port/api/tokens" >"$tmp/wrk.out" 2>&1 &
wrk_pid=$!
sleep 2  # the listings reach their steady rate
t0=$(date +%s.%N) s0=$(ticks "$server_pid") r0=$(ticks "$redis_pid")
perf_pid=""
if [ -n "$perf_out" ]; then
  perf record -q -F 999 -g -p "$server_pid" -o "$perf_out" >/dev/null 2>&1 &
  perf_pid=$!
fi
taskset -c "$probe_cpus" python3 "$tmp/client.py" probe "$port" under-load "$pairs"
if [ -n "$perf_pid" ]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi
t1=$(date +%s.%N) s1=$(ticks "$server_pid") r1=$(ticks "$redis_pid")
awk -v t="$(echo "$t1 - $t0" | bc)" -v s=$((s1 - s0)) -v r=$((r1 - r0)) -v hz="$(getconf CLK_TCK)" \
  'BEGIN { printf "CPU while probed under load: web-redis %.0f%%, redis-server %.0f%%\n", 100 * s / hz / t, 100 * r / hz / t }'
if ! kill -0 "$wrk_pid" 2>/dev/null; then
  echo "note: the listing load ended before the probe did (raise --duration)" >&2
fi
wait "$wrk_pid" || true
wrk_pid=""
echo "listings (GET /api/tokens, $connections connections):"
grep -E 'Requests/sec|Latency  |50%|99%|Non-2xx|Socket errors' "$tmp/wrk.out" | sed 's/^/  /'
