#!/bin/sh
# The peak resident memory (VmHWM) of the service serving one species report whose two lookups
# get answers that never end, one framing mode after another: an endless chunk extension, a
# chunk-size line of endless zeros, endless trailer fields, an endless header block, endless
# one-byte chunks, endless empty gzip members. Each binary is started afresh for each mode,
# with the default body bound and again with CONSERVATION_UPSTREAM_BODY_LIMIT=1024.
# bench_hostile_upstream sends at most ENDLESS_BYTES (256 MiB) per answer, then closes.
# Run from the repository root after building the release preset:
#   bench/reports/framing_memory.sh [OTHER_BINARY...]
# The service on cores 0-1, the upstream on 4; ports 18582 (service) and 18583 (upstream).
set -eu
build=${BUILD:-build/release}
port=18582
upstream_port=18583
modes=${MODES:-chunk-extension chunk-zeros trailer header tiny-chunks gzip-members}
out=$(mktemp)

cleanup() {
  for p in ${service:-} ${upstream:-}; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -f "$out"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

taskset -c 4 "$build/bench/reports/bench_hostile_upstream" --port "$upstream_port" \
  --endless-bytes "${ENDLESS_BYTES:-268435456}" >"$out" &
upstream=$!
until grep -q port= "$out"; do sleep 0.05; done

kib() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$service/status"; }

for limit in "" 1024; do
  echo "body bound: ${limit:-default (16 MiB)}"
  for binary in "$@" "$build/conservation"; do
    for mode in $modes; do
      env PORT=$port CONSERVATION_GBIF_URL="http://127.0.0.1:$upstream_port/" \
        CONSERVATION_RESTCOUNTRIES_URL="http://127.0.0.1:$upstream_port/" \
        ${limit:+CONSERVATION_UPSTREAM_BODY_LIMIT=$limit} taskset -c 0-1 "$binary" >/dev/null &
      service=$!
      until curl -s -o /dev/null "http://127.0.0.1:$port/ready"; do sleep 0.05; done
      rest=$(kib VmHWM)
      started=$(date +%s.%N)
      curl -s -m 300 -o /dev/null "http://127.0.0.1:$port/conservation/v1/species/endless-$mode" ||
        echo "  (no answer within 300 s)"
      took=$(echo "$(date +%s.%N) $started" | awk '{printf "%.2f", $1 - $2}')
      printf '  %-40s %-16s peak %7d KiB (%5.1f MiB; %d KiB at rest), answered in %s s\n' \
        "$binary" "$mode" "$(kib VmHWM)" "$(kib VmHWM | awk '{print $1 / 1024}')" "$rest" "$took"
      kill "$service"
      wait "$service" 2>/dev/null || true
      service=""
    done
  done
done
