#!/bin/sh
# Country and species reports under load, against the mock upstream on other cores.
# Run from the repository root after building the release preset:
#   scripts/install-deps --bench && bench/reports/run.sh
# The service (pointed at the mock through its settings) runs on cores 0-1, the mock on cores
# 4-7, wrk (100 connections) on cores 8-11. For each report it prints
# requests/s and the service's CPU time per report, then the time to only decompress and read
# the occurrence answers, measured by bench_decompress_read on one core.
set -eu
build=${BUILD:-build/release}
duration=${DURATION:-10}
certs=$build/tests/support/certs
ulimit -n 65536 2>/dev/null || true
[ -f "$certs/ca.pem" ] || sh tests/support/make_test_certs.sh "$certs"

cleanup() {
  [ -n "${service:-}" ] && kill "$service" 2>/dev/null || true
  [ -n "${mock:-}" ] && kill "$mock" 2>/dev/null || true
}
trap cleanup EXIT INT TERM

taskset -c 4-7 "$build/tests/support/mock_upstream" --http-port 18080 --https-port 18443 \
  --cert-dir "$certs" >/dev/null &
mock=$!
env ${PRELOAD:+LD_PRELOAD=$PRELOAD} PORT=8080 CONSERVATION_GBIF_URL=http://127.0.0.1:18080/ \
  CONSERVATION_RESTCOUNTRIES_URL=https://localhost:18443/ CONSERVATION_CA_BUNDLE="$certs/ca.pem" \
  taskset -c 0,1 "$build/conservation" >/dev/null &
service=$!
sleep 1

ticks() { awk '{print $14 + $15}' "/proc/$service/stat"; }
hz=$(getconf CLK_TCK)

report() {
  before=$(ticks)
  out=$(taskset -c 8-11 wrk -t4 -c100 -d"${duration}s" "http://127.0.0.1:8080$1")
  after=$(ticks)
  requests=$(echo "$out" | awk '/requests in/ {print $1}')
  rate=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  echo "$out" | grep -q "Non-2xx" && echo "  (non-2xx answers!)"
  echo "$1" "$rate" "$requests" "$before" "$after" "$hz" | awk '{
    printf "  %-45s %10.0f reports/s  %8.1f us CPU per report\n", $1, $2, ($5 - $4) / $6 / $3 * 1e6 }'
}

echo "reports (wrk -t4 -c100 -d${duration}s, service on 2 cores):"
report '/conservation/v1/country/NO&limit=3'
report '/conservation/v1/country/NO&limit=300'
report '/conservation/v1/species/5231190'

echo "decompress and read only (one core):"
taskset -c 2 "$build/bench/reports/bench_decompress_read" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true 2>/dev/null | awk '/_median/ {print "  " $0}'
