#!/usr/bin/env bash
# Builds the demo service and drives each load scenario against it with wrk
# on loopback, bounded in time. Prints requests/s and latency per scenario.
#
#   scripts/load.sh [--duration 10s] [--threads 4] [--connections 64]
#                   [--scenarios check,user,login,mixed] [--binary PATH]
#                   [--server-cpus LIST --client-cpus LIST]
#                   [--redis single,cluster [--redis-cpus LIST] [--replica-wait MS]
#                    [--failover]]
#
# By default, on four or more CPUs, wrk gets one CPU per thread (at most half
# of them) and the server the rest. --server-cpus and --client-cpus (taskset lists) set the
# split instead; the service runs one I/O thread per server CPU. The 2-core
# set-up, where the service's own cost shows:
#   scripts/load.sh --server-cpus 0-1 --client-cpus 2-13 --threads 8 --connections 128
#
# --redis runs web-redis instead of web-simple, once per set-up named:
# "single" is one redis-server with one replica, "cluster" a Redis Cluster
# of 3 masters with 1 replica each (so both pay for replication); the
# script starts them on free loopback ports in a temporary directory and
# always stops them and removes it. Each redis-server gets a CPU of its own
# from --redis-cpus (the masters the first three, the replicas the next
# three: single uses the first and the fourth; default 0-5), and the
# service and wrk go on --server-cpus and --client-cpus (default: the next
# six CPUs, and the rest). Beside each scenario's throughput it prints the
# CPU each request cost web-redis and the masters (summed), in µs, from the
# processes' CPU time over the run, and the commands each request cost the
# masters (INFO commandstats, by command), the commands the masters read at
# once (INFO stats: commands per read from the clients' sockets) and the
# store's round trips per request (web-redis's GET /metrics). web-redis
# listens on a free port. --replica-wait is handed to web-redis in cluster
# mode (--redis-replica-wait: 0 turns the WAIT 1 of logouts off). The
# logout scenario (bench/wrk/logout.lua) alternates logins and logouts; the
# check scenario reads 256 tokens in turn. --failover adds, on the cluster,
# an 8 s run of the check scenario during which a master is killed after
# 2 s: it prints the errors of that run, how long /healthz took to answer
# 200 again, and the errors of a run right after. Where Redis is the wall:
#   scripts/load.sh --redis single,cluster --scenarios check,login,logout
set -euo pipefail
cd "$(dirname "$0")/.."

duration=10s threads=4 connections=64 scenarios=check,user,login,mixed binary=""
server_cpus="" client_cpus="" redis_modes="" redis_cpus=0-5 replica_wait="" failover=""
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) duration=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --scenarios) scenarios=$2; shift 2 ;;
    --binary) binary=$2; shift 2 ;;
    --server-cpus) server_cpus=$2; shift 2 ;;
    --client-cpus) client_cpus=$2; shift 2 ;;
    --redis) redis_modes=$2; shift 2 ;;
    --redis-cpus) redis_cpus=$2; shift 2 ;;
    --replica-wait) replica_wait=$2; shift 2 ;;
    --failover) failover=1; shift ;;
    -h|--help) awk 'NR > 1 { if (!/^#/) exit; print }' "scripts/${0##*/}"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

target=web-simple
[ -n "$redis_modes" ] && target=web-redis
if [ -z "$binary" ]; then
  bash scripts/bootstrap.sh
  cmake -S . -B build/service -DCMAKE_BUILD_TYPE=Release -DVELTRA_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build build/service -j"${JOBS:-$(nproc)}" --target "$target" >/dev/null
  binary=build/service/examples/web/$target/$target
fi

if [ -z "$redis_modes" ] && ss -ltn 'sport = :8080' | grep -q LISTEN; then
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
if [ -z "$server_cpus" ] && [ -n "$redis_modes" ]; then
  [ "$cpus" -ge 14 ] || { echo "--redis needs --server-cpus and --client-cpus on $cpus CPUs" >&2; exit 2; }
  server_cpus=6-11 client_cpus=12-$((cpus - 1))
fi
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

# Everything started below is stopped on the way out, however it ends.
server="" redis_pids=() masters=0 master_ports=() tmp="" store_flags=()
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  for p in "${redis_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${redis_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "$tmp" ]; then rm -rf "$tmp"; fi
  server="" redis_pids=() masters=0 master_ports=() tmp=""
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A loopback port free for a server and, 10000 above it, its cluster bus.
free_port() {
  python3 - <<'PY'
import socket
while True:
    a = socket.socket(); a.bind(("127.0.0.1", 0)); p = a.getsockname()[1]
    b = socket.socket()
    try:
        if p + 10000 <= 65535:
            b.bind(("127.0.0.1", p + 10000)); print(p); break
    except OSError:
        pass
    finally:
        a.close(); b.close()
PY
}

# The n-th CPU (from 0) of a taskset list such as "0-5" or "0,2,4".
nth_cpu() {
  local list=() part parts
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then list+=($(seq "${part%-*}" "${part#*-}")); else list+=("$part"); fi
  done
  [ "$2" -lt "${#list[@]}" ] || { echo "--redis-cpus $1 has fewer than $(($2 + 1)) CPUs" >&2; exit 2; }
  echo "${list[$2]}"
}

# Starts a redis-server on `port` pinned to `cpu`, with the extra arguments.
start_redis() {
  local port=$1 cpu=$2; shift 2
  mkdir -p "$tmp/$port"
  taskset -c "$cpu" redis-server --port "$port" --bind 127.0.0.1 --dir "$tmp/$port" --save "" \
    --appendonly no --logfile "$tmp/$port/log" "$@" &
  redis_pids+=($!)
  for _ in $(seq 1 100); do
    [ "$(redis-cli -p "$port" ping 2>/dev/null)" = PONG ] && return 0
    sleep 0.05
  done
  echo "redis-server on $port did not start" >&2
  exit 1
}

# Sets up `mode` and leaves web-redis's store flags in store_flags.
start_store() {
  tmp=$(mktemp -d /tmp/veltra-load.XXXXXX)
  if [ "$1" = single ]; then
    local port
    local port replica
    port=$(free_port)
    start_redis "$port" "$(nth_cpu "$redis_cpus" 0)"
    replica=$(free_port)
    start_redis "$replica" "$(nth_cpu "$redis_cpus" 3)" --replicaof 127.0.0.1 "$port"
    for _ in $(seq 1 200); do
      redis-cli -p "$replica" info replication | grep -q 'master_link_status:up' && break
      sleep 0.05
    done
    redis-cli -p "$replica" info replication | grep -q 'master_link_status:up' ||
      { echo "the replica did not catch up" >&2; exit 1; }
    masters=1
    master_ports=("$port")
    store_flags=("--redis=127.0.0.1:$port")
    return
  fi
  local ports=() p i
  for i in 0 1 2 3 4 5; do
    p=$(free_port)
    ports+=("$p")
    start_redis "$p" "$(nth_cpu "$redis_cpus" "$i")" --cluster-enabled yes \
      --cluster-config-file nodes.conf --cluster-node-timeout 1000 \
      --cluster-require-full-coverage no
  done
  redis-cli --cluster create $(printf '127.0.0.1:%s ' "${ports[@]}") --cluster-replicas 1 \
    --cluster-yes >"$tmp/create.log" 2>&1 || { cat "$tmp/create.log" >&2; exit 1; }
  # Every node agrees and every replica is in sync.
  local ok=0
  for _ in $(seq 1 200); do
    ok=1
    for p in "${ports[@]}"; do
      redis-cli -p "$p" cluster info | grep -q 'cluster_state:ok' || ok=0
      if redis-cli -p "$p" info replication | grep -q 'role:slave'; then
        redis-cli -p "$p" info replication | grep -q 'master_link_status:up' || ok=0
      fi
    done
    [ "$ok" = 1 ] && break
    sleep 0.1
  done
  [ "$ok" = 1 ] || { echo "the cluster did not come up" >&2; exit 1; }
  # Masters on the first three CPUs, replicas on the next three.
  local m=0 r=3 master_pids=() replicas=()
  for i in 0 1 2 3 4 5; do
    if redis-cli -p "${ports[$i]}" info replication | grep -q 'role:master'; then
      taskset -apc "$(nth_cpu "$redis_cpus" "$m")" "${redis_pids[$i]}" >/dev/null
      m=$((m + 1))
      master_pids+=("${redis_pids[$i]}")
      master_ports+=("${ports[$i]}")
    else
      taskset -apc "$(nth_cpu "$redis_cpus" "$r")" "${redis_pids[$i]}" >/dev/null
      r=$((r + 1))
      replicas+=("${redis_pids[$i]}")
    fi
  done
  redis_pids=("${master_pids[@]}" "${replicas[@]}")
  masters=${#master_pids[@]}
  store_flags=("--redis-cluster=127.0.0.1:${ports[0]},127.0.0.1:${ports[1]}")
  [ -n "$replica_wait" ] && store_flags+=("--redis-replica-wait=$replica_wait")
  return 0
}

# Starts the service on `port` (flags after it) and waits until it answers.
start_server() {
  local port=$1; shift
  "${server_pin[@]}" "$binary" "$@" >/dev/null 2>/tmp/veltra-load-server.log &
  server=$!
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/check" && return 0
    sleep 0.1
  done
  echo "the service did not start" >&2
  exit 1
}

# CPU time (clock ticks, all threads) of each pid given, on one line.
cpu_ticks() {
  local p
  for p in "$@"; do awk '{ printf "%d ", $14 + $15 }' "/proc/$p/stat" 2>/dev/null || printf '0 '; done
}

# The share of one CPU each process used between two cpu_ticks readings
# taken `secs` seconds apart.
cpu_use() {
  local secs=$1 hz
  hz=$(getconf CLK_TCK)
  paste -d' ' <(tr ' ' '\n' <<<"$2") <(tr ' ' '\n' <<<"$3") |
    awk -v s="$secs" -v hz="$hz" 'NF == 2 { printf "%d%% ", ($2 - $1) * 100 / (s * hz) }'
}

# "web-redis N µs, masters M µs": the CPU time between two cpu_ticks readings
# (the service first, then `nmasters` masters) over `requests` requests.
cpu_per_request() {
  local requests=$1 nmasters=$2 hz
  hz=$(getconf CLK_TCK)
  paste -d' ' <(tr ' ' '\n' <<<"$3") <(tr ' ' '\n' <<<"$4") |
    awk -v n="$requests" -v m="$nmasters" -v hz="$hz" '
      NF == 2 { d = ($2 - $1) * 1e6 / hz; if (NR == 1) svc = d; else if (NR <= 1 + m) masters += d }
      END { if (n > 0) printf "web-redis %.1f us, masters %.2f us (%d requests)\n", svc / n, masters / n, n }'
}

# "name calls" of every command the masters ran so far, summed, by name.
command_calls() {
  local p
  for p in "${master_ports[@]}"; do redis-cli -p "$p" info commandstats; done | tr -d '\r' |
    awk -F'[:=,]' '/^cmdstat_/ { c[substr($1, 9)] += $3 } END { for (k in c) print k, c[k] }' | sort
}

# The reads the masters made from their clients' sockets so far, summed.
master_reads() {
  local p
  for p in "${master_ports[@]}"; do redis-cli -p "$p" info stats; done | tr -d '\r' |
    awk -F: '$1 == "total_reads_processed" { n += $2 } END { print n + 0 }'
}

# The store's round trips so far (0 with --metrics off).
round_trips() {
  curl -s "http://127.0.0.1:$1/metrics" |
    awk '$1 == "veltra_store_round_trip_seconds_count" { n = $2 } END { print n + 0 }'
}

login() {
  curl -s -X POST "http://127.0.0.1:$1/login" -d "user_id=$2" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p'
}

run_scenarios() {
  local port=$1 token tokens="" i s list
  token=$(login "$port" load-seed)
  [ -n "$token" ] || { echo "login failed" >&2; exit 1; }
  if [ -n "$redis_modes" ]; then
    for i in $(seq 1 256); do tokens+="$(login "$port" "load-seed-$i"),"; done
  fi
  IFS=, read -ra list <<<"$scenarios"
  for s in "${list[@]}"; do
    echo "== $s"
    local before start trips=0 reads=0
    before=$(cpu_ticks "$server" "${redis_pids[@]}")
    if [ -n "$redis_modes" ]; then
      command_calls >"$tmp/calls.before"
      trips=$(round_trips "$port")
      reads=$(master_reads)
    fi
    start=$(date +%s.%N)
    local out
    out=$(TOKEN=$token TOKENS=$tokens ID_PREFIX="$s-$$-" timeout 60 "${client_pin[@]}" \
      wrk -t"$threads" -c"$connections" -d"$duration" --latency -s "bench/wrk/$s.lua" \
      "http://127.0.0.1:$port")
    grep -E 'Requests/sec|Latency|50%|99%|Socket errors|Non-2xx' <<<"$out"
    if [ -n "$redis_modes" ]; then
      local after secs requests
      after=$(cpu_ticks "$server" "${redis_pids[@]}")
      secs=$(echo "$(date +%s.%N) - $start" | bc)
      echo "  CPU (share of one core): service, then the masters, then the replicas: $(cpu_use "$secs" "$before" "$after")"
      requests=$(awk '/requests in/ { print $1; exit }' <<<"$out")
      echo "  CPU per request: $(cpu_per_request "$requests" "$masters" "$before" "$after")"
      command_calls >"$tmp/calls.after"
      join -a 2 -e 0 -o 0,1.2,2.2 "$tmp/calls.before" "$tmp/calls.after" | awk -v n="$requests" \
        -v rt="$(($(round_trips "$port") - trips))" -v reads="$(($(master_reads) - reads))" '
        { d = $3 - $2; if (d / n >= 0.005) { list = list sprintf(" %s %.2f", $1, d / n) } t += d }
        END { if (n > 0) printf "  Commands per request at the masters: %.2f (%s); store round trips per request: %.2f\n", t / n, substr(list, 2), rt / n
              if (reads > 0) printf "  Commands per read at the masters: %.1f\n", t / reads }'
    fi
  done
}

# The check scenario once while the first master is killed, then once more.
run_failover() {
  local port=$1 tokens="" i killed back
  for i in $(seq 1 256); do tokens+="$(login "$port" "failover-$i"),"; done
  echo "== failover: check for 8s, a master killed after 2s"
  (sleep 2; kill -9 "${redis_pids[0]}"; date +%s.%N >"$tmp/killed") &
  local killer=$!
  TOKENS=$tokens timeout 60 "${client_pin[@]}" wrk -t"$threads" -c"$connections" -d8s \
    -s bench/wrk/check.lua "http://127.0.0.1:$port" | grep -E 'Requests/sec|Socket errors|Non-2xx'
  wait "$killer"
  killed=$(cat "$tmp/killed")
  for _ in $(seq 1 600); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/healthz")" = 200 ] && break
    sleep 0.05
  done
  back=$(date +%s.%N)
  echo "  /healthz 200 again $(echo "$back - $killed" | bc | cut -c1-5) s after the kill"
  echo "== after the failover: check for $duration"
  TOKENS=$tokens timeout 60 "${client_pin[@]}" wrk -t"$threads" -c"$connections" -d"$duration" \
    -s bench/wrk/check.lua "http://127.0.0.1:$port" | grep -E 'Requests/sec|Socket errors|Non-2xx'
}

if [ -z "$redis_modes" ]; then
  start_server 8080
  run_scenarios 8080
  exit 0
fi

IFS=, read -ra modes <<<"$redis_modes"
for mode in "${modes[@]}"; do
  case "$mode" in single | cluster) ;; *) echo "unknown --redis set-up $mode" >&2; exit 2 ;; esac
  echo "=== web-redis on $mode (redis CPUs $redis_cpus)"
  start_store "$mode"
  port=$(free_port)
  start_server "$port" --port "$port" "${store_flags[@]}"
  run_scenarios "$port"
  [ "$mode" = cluster ] && [ -n "$failover" ] && run_failover "$port"
  cleanup
done
