#!/bin/sh
# Species reports over CONNECTIONS (200) keep-alive connections for DURATION (15) seconds while
# GBIF, played by bench_hostile_upstream, sends stray answers (another key's record) on its idle
# kept connections: each connection that has answered and not been asked again tries every
# STRAY_DELAY_MS (20) to twice that, with a chance of STRAY_PERCENT (10) %. bench_stray_load
# checks every report's body against what its own key asks for.
# Run from the repository root after building the release preset:
#   bench/reports/stray.sh [OTHER_BINARY...]
# Each binary (this tree's build last) runs RUNS (1) times, in turn. The service on cores 0-1,
# the upstream on 4-5, the load on 6-11; ports 18580 (service) and 18581 (upstream).
set -eu
build=${BUILD:-build/release}
runs=${RUNS:-1}
duration=${DURATION:-15}
connections=${CONNECTIONS:-200}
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
  --stray-percent "${STRAY_PERCENT:-10}" --stray-delay-ms "${STRAY_DELAY_MS:-20}" >"$out" &
upstream=$!
until grep -q port= "$out"; do sleep 0.05; done

for run in $(seq "$runs"); do
  for binary in "$@" "$build/conservation"; do
    env PORT=$port CONSERVATION_GBIF_URL="http://127.0.0.1:$upstream_port/" \
      CONSERVATION_RESTCOUNTRIES_URL="http://127.0.0.1:$upstream_port/" \
      taskset -c 0-1 "$binary" >/dev/null &
    service=$!
    until curl -s -o /dev/null "http://127.0.0.1:$port/ready"; do sleep 0.05; done
    printf '%s, run %d: ' "$binary" "$run"
    taskset -c 6-11 "$build/bench/reports/bench_stray_load" "$port" "$duration" "$connections" \
      2>/dev/null
    kill "$service"
    wait "$service" 2>/dev/null || true
    service=""
  done
done
kill "$upstream"
wait "$upstream" 2>/dev/null || true
upstream=""
sed -n 's/^answers/upstream: answers/p' "$out"
