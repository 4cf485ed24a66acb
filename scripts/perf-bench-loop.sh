#!/bin/bash
# Samples one benchmark's measured loop alone and prints its top frames, self and inclusive.
#   scripts/perf-bench-loop.sh OUT_PREFIX FILTER [more zantle_bench arguments]
# The benchmarks that hold a LoopProfile (bench/loop_profile.hpp) switch the recording on and off
# around their loop through the fifo, so node start-up, floors and tear-down stay out of the
# samples; for the others set WHOLE=1 (the whole run is sampled; without it nothing would be).
# Release builds keep no frame pointers, hence DWARF unwinding.
# Writes OUT_PREFIX.data, .self, .incl (functions with their callees) and .dso.
# BENCH (default build/release/bench/zantle_bench) and FREQ (2999) may be set; run it under the
# taskset of your cores.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 OUT_PREFIX FILTER [zantle_bench arguments]" >&2
  exit 2
fi
out=$1
filter=$2
shift 2
bench=${BENCH:-build/release/bench/zantle_bench}
ctl=$(mktemp -u "${TMPDIR:-/tmp}/perf-bench-loop.XXXXXX")
mkfifo "$ctl"
trap 'rm -f "$ctl"' EXIT
control=(-D -1 --control="fifo:$ctl")
[ "${WHOLE:-0}" = 1 ] && control=()
ZANTLE_PERF_CONTROL=$ctl perf record "${control[@]}" -F "${FREQ:-2999}" --call-graph dwarf,16384 \
  -o "$out.data" -- "$bench" "--benchmark_filter=$filter" "$@"
# --no-inline: resolving inlined frames runs addr2line for every sample and takes many minutes.
report() {
  perf report -i "$out.data" --no-inline --stdio -g none "$@" 2>/dev/null | grep -v '^#' | grep -v '^$' |
    sed 's/  */ /g' | cut -c1-200 || true
}
report --no-children --sort symbol --percent-limit 0.7 | head -40 >"$out.self"
report --children --sort symbol --percent-limit 1 | head -80 >"$out.incl"
report --no-children --sort dso | head -12 >"$out.dso"
echo "== self"; head -20 "$out.self"
echo "== inclusive"; head -40 "$out.incl"
