#!/usr/bin/env bash
# Installs the Debian packages a command needs. Idempotent and quiet: apt-get update runs only when
# something is missing.
#   scripts/install-deps.sh [build|test|bench|e2e|fuzz|run]...   (no argument: build and test)
# build: compile the libraries; test: `make test` (the sanitizer build with its tests, benchmarks
# and fuzz-corpus replays); bench: `make bench` and the release folder it shares with
# `make e2e-bench`; e2e: what `make e2e-bench` adds; fuzz: `make fuzz` (clang); run: the program.
set -euo pipefail

BUILD=(
  build-essential cmake ninja-build ccache mold pkg-config git
  libboost1.81-dev libsodium-dev libssl-dev libargon2-dev liblz4-dev
  libsqlite3-dev nlohmann-json3-dev libfmt-dev capnproto libcapnp-dev libpugixml-dev
  # bootstrap TXT lookups
  libc-ares-dev
  # camera QR scanning (QR reader, JPEG frames) and the TPM stand-in's optional TSS provider
  libzxing-dev libjpeg62-turbo-dev libtss2-dev swtpm
  # attachment previews: PNG (JPEG through libjpeg above)
  libpng-dev
  # pairing QR codes drawn in the pairing dialog
  libqrencode-dev
  # Unicode lower case for ordering contact names
  libicu-dev
  # the window's code is generated from its table
  python3
  # the window: Qt 6 Quick with the QML modules it imports, SVG, the offscreen and X platforms
  qt6-base-dev qt6-declarative-dev qt6-svg-dev qt6-qpa-plugins libqt6svg6
  qml6-module-qtqml qml6-module-qtquick qml6-module-qtquick-window qml6-module-qtquick-layouts
  qml6-module-qtquick-controls qml6-module-qtquick-templates qml6-module-qtqml-workerscript
  qml6-module-qtquick-dialogs qml6-module-qt-labs-folderlistmodel fonts-dejavu-core
)
TEST=(
  "${BUILD[@]}"
  libgtest-dev libgmock-dev libbenchmark-dev
  # independent peers the tests check against
  b3sum sqlite3 libgcrypt20-dev miniupnpd miniupnpc iproute2 nftables
  # the DNS server the bootstrap tests publish their TXT records with
  dnsmasq-base
  # delayed links between test hosts (the hub and the delaying wire of each)
  vde-switch vde-wirefilter
  python3 python3-argon2 python3-pycryptodome python3-nacl unicode-data
  # a second, independent WebSocket peer (client and server) for the network tests
  python3-websockets
  # the window's tests: Qt Quick Test, qmllint, a real X server for the real window
  qml6-module-qttest libqt6quicktest6 qt6-declarative-dev-tools xvfb xauth libgl1-mesa-dri
  # QR images for the camera tests and an independent reader of them
  qrencode zbar-tools libjpeg-turbo-progs
  # an independent RSA-OAEP wrapper for the TPM key tests (they run swtpm, from the build group)
  openssl
)
BENCH=(
  "${BUILD[@]}" libbenchmark-dev
  # the release folder configures the tests' targets as well (`make e2e-bench` builds in it too)
  libgtest-dev libgmock-dev qml6-module-qttest libqt6quicktest6
  # the namespace benchmarks: their hosts and the DNS server their bootstrap is named by
  iproute2 dnsmasq-base
)
# `make e2e-bench E2E_DELAY_MS=N`: the hub and the delaying wire of each test host's link
E2E=("${BUILD[@]}" vde-switch vde-wirefilter)
FUZZ=("${BUILD[@]}" clang-16 libclang-rt-16-dev)
RUN=("${BUILD[@]}")

groups=("$@")
if ((${#groups[@]} == 0)); then groups=(build test); fi

PACKAGES=()
for g in "${groups[@]}"; do
  case "$g" in
    build) PACKAGES+=("${BUILD[@]}") ;;
    test) PACKAGES+=("${TEST[@]}") ;;
    bench) PACKAGES+=("${BENCH[@]}") ;;
    e2e) PACKAGES+=("${E2E[@]}") ;;
    fuzz) PACKAGES+=("${FUZZ[@]}") ;;
    run) PACKAGES+=("${RUN[@]}") ;;
    *) echo "install-deps: unknown group '$g' (build, test, bench, e2e, fuzz, run)" >&2; exit 2 ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${PACKAGES[@]}" | sort -u); do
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
