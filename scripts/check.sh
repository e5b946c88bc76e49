#!/usr/bin/env bash
# Checks what a tool can of CONTRIBUTING.md's rules:
#   - every tracked .h/.cc file is formatted as .clang-format says;
#   - file names: snake_case, tests *_test.cc, benchmarks *_benchmark.cc,
#     fuzz targets *_fuzz.cc;
#   - the naming rule (.clang-tidy: readability-identifier-naming), by
#     clang-tidy 16 over every tracked source (scripts/tidy_db.sh: those of a
#     clang build's compile_commands.json and the package consumers).
# Exits non-zero on the first kind of failure found, listing every offender.
#
#   scripts/check.sh [--build DIR] [--jobs J] [--no-tidy] [FILE...]
#
#   FILE...      check these files instead of the tracked ones (a source
#                the build does not compile is read with plain flags)
#   --build DIR  the clang configuration whose compile_commands.json is
#                read (default build/check, configured here with benchmarks
#                and fuzz targets; nothing needs to be built)
#   --jobs J     clang-tidy processes at once (default: the CPUs)
#   --no-tidy    formatting and file names only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

build=build/check
jobs=$(nproc)
tidy=1
given=()
while (( $# > 0 )); do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --no-tidy) tidy=0; shift ;;
    -h|--help) awk 'NR > 1 { if (!/^#/) exit; print }' "$root/scripts/${0##*/}"; exit 0 ;;
    -*) echo "check.sh: unknown option $1" >&2; exit 2 ;;
    *) given+=("$(realpath -s "$1")"); shift ;;
  esac
done
cd "$root"

if (( ${#given[@]} > 0 )); then
  sources=("${given[@]}")
else
  mapfile -t sources < <(git ls-files '*.h' '*.cc')
fi
status=0

echo "check.sh: formatting of ${#sources[@]} files"
if ! clang-format --style=file:.clang-format --dry-run -Werror "${sources[@]}"; then
  echo "check.sh: badly formatted (fix with: clang-format -i FILE)" >&2
  status=1
fi

echo "check.sh: file names"
for f in "${sources[@]}"; do
  base=${f##*/}
  if [[ ! $base =~ ^[a-z0-9_]+\.(h|cc)$ ]]; then
    echo "$f: not a snake_case file name" >&2; status=1
  fi
  if [[ $f == bench/* && $f == *.cc && $base != *_benchmark.cc ]] &&
    grep -qE '^(BENCHMARK|BENCHMARK_F|BENCHMARK_DEFINE_F)\(' "$f"; then
    echo "$f: a benchmark is named *_benchmark.cc" >&2; status=1
  fi
  if [[ $f == fuzz/* && $f == *.cc && $base != *_fuzz.cc ]]; then
    echo "$f: a fuzz target is named *_fuzz.cc" >&2; status=1
  fi
  # Shared test support (a package's testing/ folder) may define suites.
  if [[ $f == *.cc && $base != *_test.cc && $f != */testing/* ]] &&
    grep -qE '^(TEST|TEST_F|TEST_P)\(' "$f"; then
    echo "$f: a test is named *_test.cc" >&2; status=1
  fi
done
(( status == 0 )) || exit "$status"

(( tidy )) || exit 0
# Every compiled source; headers are checked through the sources that
# include them (.clang-tidy's HeaderFilterRegex).
units=()
outside=()
if (( ${#given[@]} == 0 )); then
  mapfile -t units < <(bash scripts/tidy_db.sh "$build")
  (( ${#units[@]} > 0 )) || { echo "${0##*/}: no sources (configuring $build failed?)" >&2; exit 1; }
else
  # Given files: those of the build with its flags, the rest with plain ones.
  known=()
  if printf '%s\n' "${given[@]}" | grep -q "^$root/"; then
    mapfile -t known < <(bash scripts/tidy_db.sh "$build")
  fi
  for f in "${given[@]}"; do
    [[ $f == *.cc ]] || continue
    rel=${f#"$root"/}
    if printf '%s\n' "${known[@]}" | grep -qxF -- "$rel"; then units+=("$rel"); else outside+=("$f"); fi
  done
fi
echo "check.sh: naming rule over $(( ${#units[@]} + ${#outside[@]} )) sources (clang-tidy-16, $jobs at once)"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if (( ${#units[@]} > 0 )); then
  printf '%s\n' "${units[@]}" | xargs -P "$jobs" -n 4 clang-tidy-16 -p "$build/tidy" --quiet \
    >"$log" 2>&1 || status=1
fi
for f in "${outside[@]}"; do
  clang-tidy-16 --config-file=.clang-tidy --quiet "$f" -- -std=c++2b -U__cpp_concepts \
    -D__cpp_concepts=202002L -I"$build/include" >>"$log" 2>&1 || status=1
done
if (( status != 0 )); then
  grep -E '(warning|error): ' "$log" | sed "s|$PWD/||; s|$build/include/veltra/||" | sort -u >&2
  echo "check.sh: names out of rule (apply the fixes with scripts/rename.sh)" >&2
fi
exit "$status"
