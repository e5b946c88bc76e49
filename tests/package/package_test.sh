#!/usr/bin/env bash
# The library as its users get it. Run by CTest (tests/package/CMakeLists.txt):
#
#   package_test.sh install  <build> <work>           cmake --install into <work>/prefix
#   package_test.sh consume  <build> <work> <mode>    the consumer, <mode>: find_package,
#                                                     subdirectory, pkg-config, components,
#                                                     module (a plug-in loaded with dlopen),
#                                                     or core-only (subdirectory without Redis
#                                                     and HTTP, Boost hidden)
#   package_test.sh partial  <build> <work>           a copy built without Redis and HTTP:
#                                                     COMPONENTS core without Abseil, and the
#                                                     missing or unknown component refused
#   package_test.sh shared   <build> <work>           BUILD_SHARED_LIBS: versioned libraries,
#                                                     found by find_package and pkg-config
#   package_test.sh pkgconfig <build> <work> <cxx>... the consumer compiled by each compiler
#                                                     with pkg-config's flags alone
#   package_test.sh example  <build> <work>           examples/library against the prefix
#   package_test.sh headers  <build> <work> <cxx>...  each installed header alone, per compiler
#   package_test.sh deb      <build> <work>           cpack -G DEB, then its contents
#
# JOBS caps build parallelism (default: all CPUs).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
what=$1 build=$2 work=$3
shift 3
jobs=${JOBS:-$(nproc)}
prefix=$work/prefix
# Where the libraries, CMake and pkg-config files go (lib/<triplet> on Debian).
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
[ -n "$libdir" ] || libdir=lib

fail() { echo "package_test: $*" >&2; exit 1; }

# configure_build <source> <dir> <cmake args>...: a fresh build.
configure_build() {
  local source=$1 dir=$2
  shift 2
  rm -rf "$dir"
  cmake -S "$source" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$dir" -j"$jobs"
}

# configure_build_run <source> <dir> <cmake args>...: a fresh build, then runs
# the program it makes ($dir/consumer or $dir/library_example).
configure_build_run() {
  local source=$1 dir=$2
  configure_build "$@"
  local program
  program=$(find "$dir" -maxdepth 1 -type f -executable \( -name consumer -o -name library_example \))
  [ -n "$program" ] || fail "no program built in $dir"
  "$program"
}

# library_copy <dir> <prefix> <cmake args>...: the library alone (no tests,
# benchmarks or examples) built from the source and installed into <prefix>.
library_copy() {
  local dir=$1 into=$2
  shift 2
  configure_build "$src" "$dir" -DVELTRA_BUILD_TESTS=OFF -DVELTRA_BUILD_BENCHMARKS=OFF \
    -DVELTRA_BUILD_EXAMPLES=OFF "$@"
  rm -rf "$into"
  cmake --install "$dir" --prefix "$into"
}

# refused <dir> <text> <cmake args>...: configuring the consumer must fail,
# saying <text>.
refused() {
  local dir=$1 text=$2
  shift 2
  rm -rf "$dir"
  local out
  if out=$(cmake -S "$src/tests/package/consumer" -B "$dir" "$@" 2>&1); then
    fail "configuring with $* succeeded"
  fi
  grep -qF "$text" <<<"$out" || { echo "$out" >&2; fail "the refusal does not say: $text"; }
  echo "refused, saying: $text"
}

case $what in
  install)
    rm -rf "$prefix"
    cmake --install "$build" --prefix "$prefix"
    for f in cmake/veltra/veltraConfig.cmake cmake/veltra/veltra-core-targets.cmake \
             cmake/veltra/veltra-umbrella-targets.cmake pkgconfig/veltra.pc pkgconfig/veltra-core.pc \
             pkgconfig/veltra-memory.pc pkgconfig/veltra-tavutil.pc; do
      [ -f "$prefix/$libdir/$f" ] || fail "no $libdir/$f installed"
    done
    for c in redis web; do
      if grep -q "^VELTRA_WITH_${c^^}:BOOL=ON" "$build/CMakeCache.txt" ||
         { [ $c = web ] && grep -q '^VELTRA_WITH_HTTP:BOOL=ON' "$build/CMakeCache.txt"; }; then
        [ -f "$prefix/$libdir/pkgconfig/veltra-$c.pc" ] || fail "no veltra-$c.pc installed"
        [ -f "$prefix/$libdir/cmake/veltra/veltra-$c-targets.cmake" ] || fail "no $c targets installed"
      fi
    done
    # Static libraries position-independent: no relocation a shared object
    # cannot take (R_X86_64_32/32S absolute, TPOFF32 thread-local).
    if command -v readelf >/dev/null && [ "$(uname -m)" = x86_64 ]; then
      for a in "$prefix/$libdir"/libveltra_*.a; do
        # The debugging sections' 32-bit offsets do not count: they are not loaded.
        bad=$(readelf -rW "$a" | awk '/^Relocation section/ { code = $3 !~ /debug/ }
                                      code && / R_X86_64_(32S?|TPOFF32) / { n++ } END { print n + 0 }')
        [ "$bad" -eq 0 ] || fail "$(basename "$a") is not position-independent ($bad relocations)"
      done
    fi
    [ -f "$prefix/share/doc/libveltra-dev/copyright" ] || fail "no copyright file installed"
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
      pkg-config) PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" configure_build_run \
                    "$src/tests/package/consumer" "$work/consumer-$mode" -DVELTRA_CONSUME=pkg-config ;;
      components) configure_build_run "$src/tests/package/consumer" "$work/consumer-$mode" \
                    -DVELTRA_CONSUME=components -DCMAKE_PREFIX_PATH="$prefix" ;;
      module)
        configure_build "$src/tests/package/consumer" "$work/consumer-$mode" \
          -DVELTRA_CONSUME=module -DCMAKE_PREFIX_PATH="$prefix"
        "$work/consumer-$mode/consumer" "$work/consumer-$mode/plugin.so"
        ;;
      *) fail "unknown mode $mode" ;;
    esac
    ;;
  partial)
    # Neither Redis nor HTTP built; Abseil hidden from the consumer.
    library_copy "$work/partial-build" "$work/partial" -DVELTRA_WITH_REDIS=OFF -DVELTRA_WITH_HTTP=OFF
    configure_build_run "$src/tests/package/consumer" "$work/consumer-partial-core" \
      -DVELTRA_CONSUME=core -DCMAKE_PREFIX_PATH="$work/partial" -DCMAKE_DISABLE_FIND_PACKAGE_absl=ON
    refused "$work/consumer-partial-redis" 'veltra component "redis" is not in this copy' \
      -DVELTRA_CONSUME=components -DVELTRA_COMPONENTS="memory;redis" -DCMAKE_PREFIX_PATH="$work/partial"
    refused "$work/consumer-partial-web" 'veltra component "web" is not in this copy' \
      -DVELTRA_CONSUME=components -DVELTRA_COMPONENTS="web" -DCMAKE_PREFIX_PATH="$work/partial"
    refused "$work/consumer-partial-unknown" 'veltra has no component "storage"' \
      -DVELTRA_CONSUME=components -DVELTRA_COMPONENTS="core;storage" -DCMAKE_PREFIX_PATH="$work/partial"
    ;;
  shared)
    library_copy "$work/shared-build" "$work/shared" -DBUILD_SHARED_LIBS=ON
    lib="$work/shared/$libdir"
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
    major=${version%%.*}
    ! compgen -G "$lib/libveltra_*.a" >/dev/null || fail "static libraries in the shared build"
    count=0
    for so in "$lib"/libveltra_*.so."$version"; do
      [ -f "$so" ] || fail "no libveltra_*.so.$version installed"
      name=$(basename "$so" ".$version")
      soname=$(readelf -dW "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
      [ "$soname" = "$name.$major" ] || fail "$name: SONAME '$soname', not $name.$major"
      [ "$(readlink "$lib/$name.$major")" = "$name.$version" ] || fail "$name.$major is not a link to $name.$version"
      [ "$(readlink "$lib/$name")" = "$name.$major" ] || fail "$name is not a link to $name.$major"
      count=$((count + 1))
    done
    echo "shared: $count versioned libraries, SONAME .so.$major"
    # A prefix outside the loader's search path: the libraries find each
    # other through LD_LIBRARY_PATH, as an application's would.
    export LD_LIBRARY_PATH="$lib"
    for mode in components find_package; do
      configure_build_run "$src/tests/package/consumer" "$work/consumer-shared-$mode" \
        -DVELTRA_CONSUME=$mode -DCMAKE_PREFIX_PATH="$work/shared"
      loads=$(ldd "$work/consumer-shared-$mode/consumer")
      grep -q "libveltra_core_manager.so.$major => $lib/" <<<"$loads" ||
        fail "the $mode consumer does not load $lib/libveltra_core_manager.so.$major"
      ! grep -q 'not found' <<<"$loads" || fail "the $mode consumer misses libraries: $loads"
    done
    PKG_CONFIG_PATH="$lib/pkgconfig" configure_build_run \
      "$src/tests/package/consumer" "$work/consumer-shared-pkg-config" -DVELTRA_CONSUME=pkg-config
    ;;
  pkgconfig)
    # What a Makefile or a plain command line does: no CMake, only the flags
    # pkg-config gives, for the umbrella and for the Redis store.
    export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
    mods="veltra"
    [ -f "$PKG_CONFIG_PATH/veltra-redis.pc" ] && mods="veltra veltra-redis"
    for cxx in "$@"; do
      command -v "$cxx" >/dev/null || fail "no compiler $cxx"
      out="$work/pkgconfig-$(basename "$cxx")"
      rm -rf "$out" && mkdir -p "$out"
      # shellcheck disable=SC2046  # pkg-config's flags are words
      "$cxx" $(pkg-config --cflags $mods) -Wall -Wextra -Werror -I"$src/tests/package/consumer" \
        "$src/tests/package/consumer/main.cc" "$src/tests/package/consumer/base.cc" \
        -o "$out/consumer" $(pkg-config --libs $mods)
      "$out/consumer"
      echo "$cxx: built and ran with pkg-config --cflags --libs $mods"
    done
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
    # Libraries, CMake and pkg-config files in Debian's multiarch folder.
    multiarch=$(gcc -print-multiarch)
    [ -n "$multiarch" ] || fail "gcc -print-multiarch printed nothing"
    [ "$libdir" = "lib/$multiarch" ] || fail "the build installs into $libdir, not lib/$multiarch"
    for f in include/veltra/core/manager/manager.h include/veltra/storage/memory/memory.h \
             include/veltra/core/config/config.h lib/$multiarch/libveltra_core.a \
             lib/$multiarch/libveltra_storage_memory.a lib/$multiarch/cmake/veltra/veltraConfig.cmake \
             lib/$multiarch/cmake/veltra/veltraConfigVersion.cmake \
             lib/$multiarch/cmake/veltra/veltra-core-targets.cmake \
             lib/$multiarch/cmake/veltra/veltra-umbrella-targets.cmake lib/$multiarch/pkgconfig/veltra.pc \
             lib/$multiarch/pkgconfig/veltra-core.pc lib/$multiarch/pkgconfig/veltra-memory.pc \
             share/doc/libveltra-dev/copyright share/doc/libveltra-dev/changelog.gz; do
      grep -q " \./usr/$f$" <<<"$listing" || fail "$deb lacks /usr/$f"
    done
    if grep -q '/internal/\|_test\.\|/testing/' <<<"$listing"; then
      fail "$deb holds internal or test files"
    fi
    if grep -qE ' \./usr/lib/[^/]+\.(a|so)' <<<"$listing"; then
      fail "$deb has libraries outside /usr/lib/$multiarch"
    fi
    # The copyright file in Debian's machine-readable form, naming the
    # licence; the changelog for this version.
    rm -rf "$work/deb/root"
    dpkg-deb -x "$deb" "$work/deb/root"
    doc="$work/deb/root/usr/share/doc/libveltra-dev"
    head -n1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
      fail "copyright is not in the machine-readable format"
    grep -qx 'License: Apache-2.0' "$doc/copyright" || fail "copyright does not name the Apache License 2.0"
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
    changelog=$(gzip -dc "$doc/changelog.gz")
    [[ $changelog == "libveltra-dev ($version) "* ]] || fail "changelog.gz does not begin with version $version"
    echo "$deb: $(grep -c '\.h$' <<<"$listing") headers, $(grep -c '\.a$' <<<"$listing") libraries, in /usr/lib/$multiarch"
    ;;
  *) fail "unknown step $what" ;;
esac
