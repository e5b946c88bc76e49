#!/usr/bin/env bash
# Builds the fuzz configuration (clang 16, libFuzzer, ASan+UBSan) and runs
# fuzz targets for a bounded time each, several at once.
#
#   scripts/fuzz.sh [--seconds N] [--jobs J] [--build DIR] [TARGET...]
#
#   --seconds N  run time of each target (default 60)
#   --jobs J     targets run at once (default: half the CPUs, at most 6)
#   --build DIR  build directory (default build/fuzz)
#   TARGET       names such as json_writer or query (default: every target)
#
# Each target starts from its committed seeds fuzz/corpus/<target>/ (only
# read) and from what earlier runs found in fuzz/corpus-work/<target>/
# (ignored by git), where new inputs are kept. Crashing inputs are saved as
# fuzz/corpus-work/artifacts/<target>/crash-* (leak-*, timeout-*, oom-*);
# the log of each run is fuzz/corpus-work/logs/<target>.log. Exits non-zero
# when any target found a failure. A failing input worth keeping goes into
# the seeds as fuzz/corpus/<target>/regress-<what>.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
parallel=$(( $(nproc) / 2 ))
(( parallel > 6 )) && parallel=6
(( parallel < 1 )) && parallel=1
build=build/fuzz
targets=()
while (( $# > 0 )); do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --jobs) parallel=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    -h|--help) awk 'NR > 1 { if (!/^#/) exit; print }' "scripts/${0##*/}"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if (( ${#targets[@]} == 0 )); then
  for f in fuzz/*_fuzz.cc; do
    t=$(basename "$f" _fuzz.cc)
    targets+=("$t")
  done
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
  -DVELTRA_BUILD_FUZZERS=ON -DVELTRA_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target fuzzers

work=fuzz/corpus-work
mkdir -p "$work/logs"

# The libFuzzer flags a target's CTest run uses beyond the defaults.
extra_args() {
  case "$1" in
    http_protocol) echo "-max_len=8192" ;;
  esac
}

run_one() {
  local t=$1
  mkdir -p "$work/$t" "$work/artifacts/$t"
  # shellcheck disable=SC2046
  timeout --kill-after=30 $(( seconds + 120 )) \
    "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/$t/" $(extra_args "$t") \
    "$work/$t" "fuzz/corpus/$t" >"$work/logs/$t.log" 2>&1
}

echo "fuzz.sh: ${#targets[@]} targets, ${seconds}s each, $parallel at a time"
pids=()
names=()
failed=0
for t in "${targets[@]}"; do
  if [[ ! -x "$build/fuzz/${t}_fuzz" ]]; then
    echo "fuzz.sh: no target $t" >&2
    exit 2
  fi
  while (( $(jobs -rp | wc -l) >= parallel )); do wait -n || true; done
  run_one "$t" &
  pids+=($!)
  names+=("$t")
done
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    failed=1
    echo "fuzz.sh: ${names[$i]} FAILED (see $work/logs/${names[$i]}.log)" >&2
  fi
done

printf '%-16s %14s %10s %10s %s\n' target executions exec/s corpus failures
for t in "${targets[@]}"; do
  log="$work/logs/$t.log"
  execs=$(awk '/^stat::number_of_executed_units:/ {print $2}' "$log" | tail -1)
  rate=$(awk '/^stat::average_exec_per_sec:/ {print $2}' "$log" | tail -1)
  corpus=$(find "$work/$t" -type f | wc -l)
  crashes=$(find "$work/artifacts/$t" -type f | wc -l)
  printf '%-16s %14s %10s %10s %s\n' "$t" "${execs:-?}" "${rate:-?}" "$corpus" "$crashes"
  if ! grep -q '^Done [0-9]* runs' "$log"; then
    failed=1
    echo "    $t did not finish its run: see $log"
  fi
  if (( crashes > 0 )); then
    failed=1
    find "$work/artifacts/$t" -type f | sed 's/^/    /'
  fi
done
exit "$failed"
