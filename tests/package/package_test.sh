#!/usr/bin/env bash
# The library as its users get it. Run by CTest (tests/package/CMakeLists.txt):
#
#   package_test.sh install  <build> <work>           cmake --install into <work>/prefix
#   package_test.sh consume  <build> <work> <mode>    the consumer, <mode>: find_package,
#                                                     subdirectory, pkg-config, or core-only
#                                                     (subdirectory without Redis and HTTP,
#                                                     Boost hidden)
#   package_test.sh example  <build> <work>           examples/library against the prefix
#   package_test.sh headers  <build> <work> <cxx>...  each installed header alone, per compiler
#   package_test.sh deb      <build> <work>           cpack -G DEB, then dpkg-deb -c
#
# JOBS caps build parallelism (default: all CPUs).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
what=$1 build=$2 work=$3
shift 3
jobs=${JOBS:-$(nproc)}
prefix=$work/prefix

fail() { echo "package_test: $*" >&2; exit 1; }

# configure_build_run <source> <dir> <cmake args>...: a fresh build, then runs
# the program it makes ($dir/consumer or $dir/library_example).
configure_build_run() {
  local source=$1 dir=$2
  shift 2
  rm -rf "$dir"
  cmake -S "$source" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$dir" -j"$jobs"
  local program
  program=$(find "$dir" -maxdepth 1 -type f -executable \( -name consumer -o -name library_example \))
  [ -n "$program" ] || fail "no program built in $dir"
  "$program"
}

case $what in
  install)
    rm -rf "$prefix"
    cmake --install "$build" --prefix "$prefix"
    [ -f "$prefix/lib/cmake/veltra/veltraConfig.cmake" ] || fail "no veltraConfig.cmake installed"
    ;;
  consume)
    mode=$1
    case $mode in
      find_package) configure_build_run "$src/tests/package/consumer" "$work/consumer-$mode" \
                      -DVELTRA_CONSUME=find_package -DCMAKE_PREFIX_PATH="$prefix" ;;
      subdirectory) configure_build_run "$src/tests/package/consumer" "$work/consumer-$mode" \
                      -DVELTRA_CONSUME=subdirectory -DVELTRA_SOURCE_DIR="$src" ;;
      core-only) configure_build_run "$src/tests/package/consumer" "$work/consumer-$mode" \
                   -DVELTRA_CONSUME=subdirectory -DVELTRA_SOURCE_DIR="$src" -DVELTRA_WITH_REDIS=OFF \
                   -DVELTRA_WITH_HTTP=OFF -DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON ;;
      pkg-config) PKG_CONFIG_PATH="$prefix/lib/pkgconfig" configure_build_run \
                    "$src/tests/package/consumer" "$work/consumer-$mode" -DVELTRA_CONSUME=pkg-config ;;
      *) fail "unknown mode $mode" ;;
    esac
    ;;
  example)
    configure_build_run "$src/examples/library" "$work/example-library" -DCMAKE_PREFIX_PATH="$prefix"
    ;;
  headers)
    headers=$(cd "$prefix/include" && find veltra -name '*.h' | sort)
    [ -n "$headers" ] || fail "no headers installed"
    # What an installed header may include: the standard library, the
    # system's headers and other installed veltra headers.
    bad=0
    own='^[<"]veltra/' system='^[<](sys/)?[a-z_0-9]+([.]h)?[>]$'
    for h in $headers; do
      while read -r inc; do
        if [[ $inc =~ $own && ! $inc =~ /internal/ && -f $prefix/include/${inc:1:-1} ]]; then
          continue
        fi
        [[ $inc =~ $system ]] && continue
        echo "$h includes $inc" >&2
        bad=1
      done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*\([<"][^>"]*[>"]\).*/\1/p' "$prefix/include/$h")
    done
    (( bad == 0 )) || fail "installed headers include what is not installed or not standard"
    # Each header in a translation unit of its own, with only -std and -I.
    for cxx in "$@"; do
      command -v "$cxx" >/dev/null || fail "no compiler $cxx"
      std=c++23  # clang 16 spells it c++2b
      "$cxx" -std=$std -fsyntax-only -x c++ /dev/null 2>/dev/null || std=c++2b
      echo "$headers" | xargs -P "$jobs" -I{} sh -c \
        'printf "#include <%s>\n" "$1" | "$2" -std=$3 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$4" -x c++ - ||
           { echo "$2: $1 does not compile alone" >&2; exit 255; }' sh {} "$cxx" "$std" "$prefix/include"
      echo "$cxx: $(echo "$headers" | wc -l) headers compile alone"
    done
    ;;
  deb)
    rm -rf "$work/deb"
    mkdir -p "$work/deb"
    (cd "$build" && cpack -G DEB -B "$work/deb")
    deb=$(find "$work/deb" -maxdepth 1 -name 'libveltra-dev_*.deb')
    [ -n "$deb" ] || fail "no libveltra-dev package"
    # Read whole before matching: grep -q stops early, and under pipefail the
    # writer's SIGPIPE would fail the step.
    info=$(dpkg-deb -I "$deb")
    grep -q '^ Package: libveltra-dev$' <<<"$info" || fail "package name"
    listing=$(dpkg-deb -c "$deb")
    for f in include/veltra/core/manager/manager.h include/veltra/storage/memory/memory.h \
             include/veltra/core/config/config.h lib/libveltra_core.a lib/libveltra_storage_memory.a \
             lib/cmake/veltra/veltraConfig.cmake lib/cmake/veltra/veltraConfigVersion.cmake \
             lib/cmake/veltra/veltraTargets.cmake lib/pkgconfig/veltra.pc; do
      grep -q " \./usr/$f$" <<<"$listing" || fail "$deb lacks /usr/$f"
    done
    if grep -q '/internal/\|_test\.\|/testing/' <<<"$listing"; then
      fail "$deb holds internal or test files"
    fi
    echo "$deb: $(grep -c '\.h$' <<<"$listing") headers, $(grep -c '\.a$' <<<"$listing") libraries"
    ;;
  *) fail "unknown step $what" ;;
esac
