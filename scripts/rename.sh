#!/usr/bin/env bash
# Brings every name in line with CONTRIBUTING.md's naming rule, in place:
#   1. benchmark sources named *_bench.cc become *_benchmark.cc (git mv, and
#      the CMakeLists.txt beside them follow);
#   2. clang-tidy 16 (readability-identifier-naming, .clang-tidy) runs over
#      every compiled source with -export-fixes, and clang-apply-replacements
#      applies the fixes once each (a header is reached from many sources);
#   3. clang-format formats what changed.
# Then build, run the tests, and check: scripts/check.sh.
#
#   scripts/rename.sh [--build DIR] [--jobs J]
#
#   --build DIR  the clang configuration to read (default build/rename,
#                configured here with benchmarks and fuzz targets)
#   --jobs J     clang-tidy processes at once (default: the CPUs)
#
# Meant for a clean work tree, so that `git diff` shows exactly the rename.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/rename
jobs=$(nproc)
while (( $# > 0 )); do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    -h|--help) awk 'NR > 1 { if (!/^#/) exit; print }' "scripts/${0##*/}"; exit 0 ;;
    *) echo "rename.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

# 1. File names.
for f in $(git ls-files 'bench/*_bench.cc'); do
  dir=${f%/*}
  old=${f##*/}
  new=${old%_bench.cc}_benchmark.cc
  git mv "$f" "$dir/$new"
  sed -i "s/\b${old//./\\.}\b/$new/g" "$dir/CMakeLists.txt"
  echo "rename.sh: $f -> $dir/$new"
done

# 2. Identifiers.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
  -DVELTRA_BUILD_BENCHMARKS=ON -DVELTRA_BUILD_FUZZERS=ON >/dev/null
fixes=$(mktemp -d)
trap 'rm -rf "$fixes"' EXIT
mapfile -t units < <(git ls-files '*.cc' |
  while read -r f; do grep -q "\"file\": \"$PWD/$f\"" "$build/compile_commands.json" && echo "$f"; done)
echo "rename.sh: clang-tidy over ${#units[@]} sources"
printf '%s\n' "${units[@]}" | awk -v d="$fixes" '{ print d "/" NR ".yaml\t" $0 }' |
  xargs -P "$jobs" -L 1 sh -c 'clang-tidy-16 -p "$0" --quiet --warnings-as-errors=-* \
    -extra-arg=-D__cpp_concepts=202002L -extra-arg=-Wno-macro-redefined \
    -export-fixes="$1" "$2" >/dev/null 2>&1 || true' "$build"
clang-apply-replacements-16 --remove-change-desc-files "$fixes"

# 3. Formatting of what changed.
mapfile -t changed < <(git diff --name-only -- '*.h' '*.cc')
(( ${#changed[@]} == 0 )) || clang-format -i "${changed[@]}"
echo "rename.sh: $(git diff --shortstat)"
