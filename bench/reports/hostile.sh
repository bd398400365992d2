#!/bin/sh
# The service against bench_hostile_upstream, a GBIF that misbehaves on purpose. Run from the
# repository root after building the release preset, under the bench lock:
#   bench/reports/hostile.sh stray [OTHER_BINARY...]
#   bench/reports/hostile.sh framing [OTHER_BINARY...]
# Each binary given runs first, then this tree's build.
#
# stray: species reports over CONNECTIONS (200) keep-alive connections for DURATION (15)
#   seconds while the upstream sends stray answers (another key's record) on its idle kept
#   connections: each connection that has answered and not been asked again tries every
#   STRAY_DELAY_MS (10) to twice that, with a chance of STRAY_PERCENT (20) %. Each connection
#   waits up to twice PAUSE_MS (1) at random between an answer and its next request.
#   bench_stray_load checks every report's body against what its own key asks for; then the
#   service's CPU time per report. RUNS (1) rounds, the binaries in turn in each.
# framing: the peak resident memory (VmHWM) while one species report gets, for both of its
#   lookups, an answer whose framing never ends (MODES: an endless chunk extension, a chunk-size
#   line of endless zeros, endless trailer fields, an endless header block, endless one-byte
#   chunks, endless empty gzip members), each binary started afresh for each, with the default
#   body bound and again with CONSERVATION_UPSTREAM_BODY_LIMIT=1024. The upstream sends at most
#   ENDLESS_BYTES (256 MiB) per answer, then closes.
#
# The service on cores 0-1, the upstream on 4-5, the load on 6-11; ports 18580 (service) and
# 18581 (upstream).
set -eu
build=${BUILD:-build/release}
bench=${1:?stray or framing}
shift
port=18580
upstream_port=18581
ulimit -n 65536 2>/dev/null || true
out=$(mktemp)

cleanup() {
  for p in ${service:-} ${upstream:-}; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -f "$out"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

taskset -c 4-5 "$build/bench/reports/bench_hostile_upstream" --port "$upstream_port" --threads 2 \
  --stray-percent "${STRAY_PERCENT:-20}" --stray-delay-ms "${STRAY_DELAY_MS:-10}" \
  --endless-bytes "${ENDLESS_BYTES:-268435456}" >"$out" &
upstream=$!
until grep -q port= "$out"; do sleep 0.05; done

# start BINARY [NAME=value...]
start() {
  binary=$1
  shift
  env PORT=$port CONSERVATION_GBIF_URL="http://127.0.0.1:$upstream_port/" \
    CONSERVATION_RESTCOUNTRIES_URL="http://127.0.0.1:$upstream_port/" "$@" \
    taskset -c 0-1 "$binary" >/dev/null &
  service=$!
  until curl -s -o /dev/null "http://127.0.0.1:$port/ready"; do sleep 0.05; done
}
stop() {
  kill "$service"
  wait "$service" 2>/dev/null || true
  service=""
}
kib() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$service/status"; }
ticks() { awk '{print $14 + $15}' "/proc/$service/stat"; }

case $bench in
stray)
  for run in $(seq "${RUNS:-1}"); do
    for binary in "$@" "$build/conservation"; do
      start "$binary"
      cpu=$(ticks)
      result=$(taskset -c 6-11 "$build/bench/reports/bench_stray_load" "$port" "${DURATION:-15}" \
        "${CONNECTIONS:-200}" 100000 "${PAUSE_MS:-1}" 2>/dev/null)
      echo "$binary, run $run: $result" | awk -v t="$(($(ticks) - cpu))" -v hz="$(getconf CLK_TCK)" \
        '{print $0 "; " sprintf("%.1f", t / hz / $5 * 1e6) " us CPU per report"}'
      stop
    done
  done
  ;;
framing)
  for limit in "" 1024; do
    echo "body bound: ${limit:-default (16 MiB)}"
    for binary in "$@" "$build/conservation"; do
      for mode in ${MODES:-chunk-extension chunk-zeros trailer header tiny-chunks gzip-members}; do
        start "$binary" ${limit:+CONSERVATION_UPSTREAM_BODY_LIMIT=$limit}
        rest=$(kib VmHWM)
        started=$(date +%s.%N)
        curl -s -m 300 -o /dev/null "http://127.0.0.1:$port/conservation/v1/species/endless-$mode" ||
          echo "  (no answer within 300 s)"
        took=$(echo "$(date +%s.%N) $started" | awk '{printf "%.2f", $1 - $2}')
        printf '  %-40s %-16s peak %7d KiB (%5.1f MiB; %d KiB at rest), answered in %s s\n' \
          "$binary" "$mode" "$(kib VmHWM)" "$(kib VmHWM | awk '{print $1 / 1024}')" "$rest" "$took"
        stop
      done
    done
  done
  ;;
*)
  echo "hostile.sh: stray or framing" >&2
  exit 2
  ;;
esac
kill "$upstream"
wait "$upstream" 2>/dev/null || true
upstream=""
sed -n 's/^answers/upstream: answers/p' "$out"
