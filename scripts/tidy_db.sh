#!/usr/bin/env bash
# The compilation database that scripts/check.sh and scripts/rename.sh run
# clang-tidy with, and the sources to run it over:
#
#   scripts/tidy_db.sh BUILD
#
# configures BUILD (clang 16, benchmarks and fuzz targets on), writes
# BUILD/tidy/compile_commands.json and prints every tracked .cc file it
# holds, one a line. It holds the sources of the build and, with the flags
# of a plain library source, the tracked sources the build does not compile
# (the consumers of an installed copy under tests/package and
# examples/library), so that they follow the rename too.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
  -DVELTRA_BUILD_BENCHMARKS=ON -DVELTRA_BUILD_FUZZERS=ON >/dev/null
build=$(cd "$build" && pwd)
db=$build/compile_commands.json
mkdir -p "$build/tidy"
built=()
outside=()
while read -r f; do
  if grep -q "\"file\": \"$PWD/$f\"" "$db"; then built+=("$f"); else outside+=("$f"); fi
done < <(git ls-files '*.cc')
{
  sed '$d' "$db"  # all but the closing bracket
  for f in "${outside[@]}"; do
    printf ',\n{\n  "directory": "%s",\n  "command": "clang++-16 -std=c++2b %s -I%s -I%s -c %s",\n  "file": "%s"\n}' \
      "$PWD" "-U__cpp_concepts -D__cpp_concepts=202002L" "$build/include" "$PWD/${f%/*}" \
      "$PWD/$f" "$PWD/$f"
  done
  printf '\n]\n'
} >"$build/tidy/compile_commands.json"
printf '%s\n' "${built[@]}" "${outside[@]}"
