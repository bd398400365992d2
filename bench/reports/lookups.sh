#!/bin/bash
# The figures of the two lookups at once, the cache and one request for many, against the mock
# upstream answering every request after DELAY ms (50). Run from the repository root after
# building the release preset, under the bench lock:
#   flock /work/bench.lock bench/reports/lookups.sh [OTHER_BINARY]
# With OTHER_BINARY (a build of the service from another tree), the latency runs alternate
# between it and this tree's build, RUNS (5) times each.
#
#   latency: 2,000 country (NO&limit=3) and then species (5231190) reports over 50 connections,
#            cache off: p50 and p99.
#   zipf:    20,000 reports at 200 connections over 200 countries and 2,000 species (Zipf's
#            law), cache on (TTL 600 s): upstream requests, distinct reports, hit latency, CPU.
#   same:    1,000 identical country reports sent at once, cache on: upstream requests.
#   overfill: the zipf mix again with a cache bound of 1 MiB: evictions, bytes held and RSS,
#            against the same run with the cache off.
#   stalled: 2,000 species reports held by an upstream that never answers (fault-hang): the
#            resident memory per report in flight, for each binary.
#
# Fixed ports 18390-18392, cores 0-5: the service on 0-1, the mock on 4, the load on 2-3 and 5.
set -eu
build=${BUILD:-build/release}
other=${1:-}
runs=${RUNS:-5}
delay=${DELAY:-50}
port=18390
mock_http=18391
mock_https=18392
certs=$build/tests/support/certs
load=$build/bench/reports/bench_lookups_load
ulimit -n 65536 2>/dev/null || true
[ -f "$certs/ca.pem" ] || sh tests/support/make_test_certs.sh "$certs"
work=$(mktemp -d "${TMPDIR:-/tmp}/conservation-lookups.XXXXXX")

cleanup() {
  for p in ${service:-} ${mock:-}; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bench/reports/zipf_fixtures.sh "$work/fixtures"

taskset -c 4 "$build/tests/support/mock_upstream" --http-port "$mock_http" --https-port "$mock_https" \
  --cert-dir "$certs" --fixtures-dir "$work/fixtures" --delay-ms "$delay" >/dev/null 2>"$work/mock.err" &
mock=$!

upstream_requests() {
  curl -s "http://127.0.0.1:$mock_http/_mock/stats" | sed 's/.*"requests":\([0-9]*\).*/\1/'
}
ticks() { awk '{print $14 + $15}' "/proc/$service/stat"; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$service/status"; }

# start BINARY [NAME=value...]
start() {
  local binary=$1
  shift
  env PORT=$port CONSERVATION_GBIF_URL="http://127.0.0.1:$mock_http/" \
    CONSERVATION_RESTCOUNTRIES_URL="https://localhost:$mock_https/" \
    CONSERVATION_CA_BUNDLE="$certs/ca.pem" "$@" taskset -c 0-1 "$binary" >/dev/null &
  service=$!
  until curl -s -o /dev/null "http://127.0.0.1:$port/ready"; do sleep 0.05; done
}
stop() {
  kill "$service"
  wait "$service" 2>/dev/null || true
  service=""
}
run_load() {
  kill -0 "$mock" 2>/dev/null || { echo "lookups.sh: the mock upstream has gone" >&2; exit 1; }
  taskset -c 2-3,5 "$load" "$port" "$@"
}

echo "== latency, mock answering after $delay ms, 2,000 reports over 50 connections, cache off"
binaries="$build/conservation"
[ -n "$other" ] && binaries="$other $build/conservation"
for ((run = 1; run <= runs; run++)); do
  for binary in $binaries; do
    start "$binary"
    for path in '/conservation/v1/country/NO&limit=3' /conservation/v1/species/5231190; do
      printf '%-28s run %d %-36s ' "$(basename "$(dirname "$binary")")/$(basename "$binary")" "$run" "$path"
      run_load 2000 50 path "$path" | awk '/^latency/ {print $3, $4, $5, $6}'
    done
    stop
  done
done

echo "== zipf mix, cache on (TTL 600 s, 64 MiB), 20,000 reports at 200 connections"
for ((run = 1; run <= runs; run++)); do
  start "$build/conservation" CONSERVATION_CACHE_TTL_SECONDS=600
  before=$(upstream_requests)
  cpu=$(ticks)
  out=$(run_load 20000 200 zipf 200 2000 "$run")
  echo "$out" | sed 's/^/  /'
  echo "  upstream requests $(($(upstream_requests) - before - 1)); CPU $(awk -v t="$(($(ticks) - cpu))" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.1f", t / hz / 20000 * 1e6}') us per report"
  # The same mix's first 2,000 reports again, all kept now, over 10 connections: the hits alone.
  run_load 2000 10 zipf 200 2000 "$run" | sed -n 's/^latency ms: \(p50 [0-9.]* p99 [0-9.]*\);.*/  warm, 10 connections: \1/p'
  stop
done

echo "== 1,000 identical reports at once, cache on"
for ((run = 1; run <= runs; run++)); do
  start "$build/conservation" CONSERVATION_CACHE_TTL_SECONDS=600
  before=$(upstream_requests)
  run_load 1000 1000 path '/conservation/v1/country/SE&limit=3' | sed -n 's/^answered/  answered/p'
  echo "  upstream requests $(($(upstream_requests) - before - 1))"
  stop
done

echo "== zipf mix with the cache bound at 1 MiB (overfilled), then its figures and the RSS; the same"
echo "   run with the cache off for the RSS that is not the cache's"
start "$build/conservation" CONSERVATION_METRICS_ADDR=127.0.0.1:18393
rest=$(rss_kib)
run_load 20000 200 zipf 200 2000 7 | sed -n 's/^answered/  cache off: answered/p'
echo "  cache off: resident $rest KiB at rest, $(rss_kib) KiB after"
stop
start "$build/conservation" CONSERVATION_CACHE_TTL_SECONDS=600 CONSERVATION_CACHE_BYTES=1048576 \
  CONSERVATION_METRICS_ADDR=127.0.0.1:18393
rest=$(rss_kib)
run_load 20000 200 zipf 200 2000 7 | sed -n 's/^answered/  cache on: answered/p'
curl -s http://127.0.0.1:18393/metrics | grep '^conservation_upstream_cache' | sed 's/^/  /'
echo "  cache on: resident $rest KiB at rest, $(rss_kib) KiB after"
stop

echo "== 2,000 species reports held by an upstream that never answers: resident memory per report"
for binary in $binaries; do
  start "$binary"
  curl -s -o /dev/null "http://127.0.0.1:$port/conservation/v1/species/5231190"  # set up, warm
  rest=$(rss_kib)
  before=$(upstream_requests)
  run_load 2000 2000 path /conservation/v1/species/fault-hang >/dev/null 2>&1 &
  held=$!
  # Until the mock has held every lookup the reports send (one or two each) for a second; each
  # look at its counters is a request too.
  last=$before
  while sleep 1; now=$(upstream_requests); [ "$((now - last))" -gt 1 ] || [ "$((now - before))" -lt 2000 ]; do
    last=$now
  done
  after=$(rss_kib)
  echo "  $(basename "$(dirname "$binary")")/$(basename "$binary"): about $((now - before)) lookups held, resident $rest -> $after KiB, $(((after - rest) * 1024 / 2000)) bytes per report"
  kill "$held" 2>/dev/null || true
  wait "$held" 2>/dev/null || true
  kill -KILL "$service"  # the held reports would keep a stop waiting for its grace period
  wait "$service" 2>/dev/null || true
  service=""
done
