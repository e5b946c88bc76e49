#!/usr/bin/env bash
# Sets up the machine, checks the rules (scripts/check.sh), then builds and
# runs every test: the plain build, a Release build with warnings as errors
# (compiled only), the
# AddressSanitizer+UndefinedBehaviorSanitizer build (every test), the clang
# build (compiled only, for its -Wthread-safety lock checks), the fuzz targets
# briefly, and the ThreadSanitizer build (the concurrency and end-to-end
# tests).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh

jobs=${JOBS:-$(nproc)}  # JOBS caps build and test parallelism

# What a tool can check of CONTRIBUTING.md's rules (formatting, file names,
# the naming rule): quick, so first.
bash scripts/check.sh --jobs "$jobs"
build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRA_WERROR=ON "$@"
  cmake --build "$dir" -j"$jobs"
}

# Benchmarks named explicitly, so that an older cache with them off cannot
# leave them out.
build build/release -DVELTRA_BUILD_BENCHMARKS=ON
ctest --test-dir build/release --output-on-failure -j"$jobs"

# Release (-O3) inlines more, and GCC then warns where -O2 does not: every
# target, warnings as errors, compiled only (the tests above cover the code).
cmake -S . -B build/release-werror -DCMAKE_BUILD_TYPE=Release -DVELTRA_WERROR=ON \
  -DVELTRA_BUILD_BENCHMARKS=ON
cmake --build build/release-werror -j"$jobs"

build build/asan -DVELTRA_SANITIZE=address -DVELTRA_BUILD_BENCHMARKS=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j"$jobs"

# clang 16 checks the lock annotations (-Wthread-safety, an error here); the
# tests it would run are the ones above.
build build/clang -DCMAKE_CXX_COMPILER=clang++-16 -DVELTRA_BUILD_BENCHMARKS=OFF

# The fuzz targets (clang 16 with libFuzzer, ASan and UBSan), a few seconds
# each over their committed seed corpora.
cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
  -DVELTRA_BUILD_FUZZERS=ON -DVELTRA_BUILD_BENCHMARKS=OFF
cmake --build build/fuzz -j"$jobs" --target fuzzers
ctest --test-dir build/fuzz --output-on-failure -L fuzz -j"$jobs"

build build/tsan -DVELTRA_SANITIZE=thread -DVELTRA_BUILD_BENCHMARKS=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan --output-on-failure -L 'concurrency|e2e' -j"$jobs"
