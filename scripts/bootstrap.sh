#!/usr/bin/env bash
# Installs every Debian package this project needs to build, test and benchmark.
# Idempotent: packages already present are left as they are.
set -euo pipefail

PACKAGES=(
  build-essential cmake g++ pkg-config git
  dpkg-dev file                 # cpack -G DEB and dpkg-deb, for the package tests
  libboost1.81-dev
  nlohmann-json3-dev
  libssl-dev openssl
  libhiredis-dev redis-server
  libabsl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang clang-format
  clang-16 libclang-rt-16-dev   # libFuzzer; clang 14 cannot compile libstdc++ 12's std::expected
  clang-tidy-16 clang-tools-16  # scripts/check.sh, scripts/rename.sh (clang-apply-replacements)
  python3-yaml                  # scripts/rename.sh
  wrk curl
  libcli11-dev                  # web-redis: flags, environment and config file
)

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
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
