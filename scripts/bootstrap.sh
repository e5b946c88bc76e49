#!/usr/bin/env bash
# Installs the Debian packages this project needs.
#   scripts/bootstrap.sh        everything: build, run, test and benchmark (scripts/test.sh)
#   scripts/bootstrap.sh --run  only what building and running the demo services needs (scripts/run.sh)
# Idempotent: packages already present are left as they are. No service a package brings (nginx,
# redis-server, prometheus, ...) is started by the install: the tests and the demo start their own.
set -euo pipefail

# Building the library and the demo services (web-simple, web-redis), and trying them.
RUN_PACKAGES=(
  build-essential cmake g++ pkg-config
  libboost1.81-dev
  nlohmann-json3-dev
  libssl-dev
  libhiredis-dev redis-server   # web-redis and the Redis store
  libjemalloc-dev               # web-redis's allocator
  libcli11-dev                  # web-redis's flags, environment and config file
  libabsl-dev
  curl
)

# Testing, checking, fuzzing and benchmarking, on top of the run set. Add a package as one line of
# its own, with what needs it.
TEST_PACKAGES=(
  git openssl
  dpkg-dev file                 # cpack -G DEB and dpkg-deb, for the package tests
  libgtest-dev libgmock-dev libbenchmark-dev
  clang clang-format
  clang-16 libclang-rt-16-dev   # libFuzzer; clang 14 cannot compile libstdc++ 12's std::expected
  clang-tidy-16 clang-tools-16  # scripts/check.sh, scripts/rename.sh (clang-apply-replacements)
  python3-yaml                  # scripts/rename.sh
  wrk                           # scripts/load.sh
  libcpp-httplib-dev            # examples/adapters/httplib
  nginx-light                   # the forward-authentication test puts a real nginx in front
  prometheus                    # promtool check metrics, for /metrics
  systemd                       # systemd-analyze verify, for the unit file
)

case "${1:-}" in
  --run) PACKAGES=("${RUN_PACKAGES[@]}") ;;
  "") PACKAGES=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *) echo "usage: $0 [--run]" >&2; exit 2 ;;
esac

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "bootstrap: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "bootstrap: installing ${missing[*]}"
# Refresh the package lists when they are missing or older than a day.
lists=/var/lib/apt/lists
if [ -z "$(find "$lists" -maxdepth 1 -name '*_Packages*' -mmin -1440 2>/dev/null | head -n1)" ]; then
  $SUDO apt-get update
fi

# Keep the packages' services from starting (nginx on port 80, redis-server on 6379, prometheus on
# 9090): invoke-rc.d and deb-systemd-invoke ask /usr/sbin/policy-rc.d, and 101 means "do not".
# A policy already there (a container's) is left alone; ours is removed afterwards.
policy=/usr/sbin/policy-rc.d
own_policy=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# scripts/bootstrap.sh: no service starts while it installs.\nexit 101\n' |
    $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  own_policy=1
fi
remove_policy() { if [ -n "$own_policy" ]; then $SUDO rm -f "$policy"; fi; }
trap remove_policy EXIT

DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"

# Should a policy already there have let nginx start anyway, stop the one this install started.
if [[ " ${missing[*]} " == *" nginx-light "* ]] && [ -s /run/nginx.pid ]; then
  pid=$(cat /run/nginx.pid)
  if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = nginx ]; then
    echo "bootstrap: stopping the nginx the package started (pid $pid)"
    $SUDO kill "$pid"
  fi
fi
