#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the app need. Idempotent and quiet:
# apt-get update runs only when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache mold pkg-config git
  clang-16 libclang-rt-16-dev
  # libraries
  libboost1.81-dev libsodium-dev libssl-dev libargon2-dev liblz4-dev
  libsqlite3-dev nlohmann-json3-dev libfmt-dev capnproto libcapnp-dev libpugixml-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # independent peers used by tests
  b3sum sqlite3 libgcrypt20-dev miniupnpd miniupnpc iproute2 nftables
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq >/dev/null
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
