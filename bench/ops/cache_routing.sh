#!/bin/bash
# The cache behind a load balancer, and while an upstream is down or slow, with
# bench_lookups_load's Zipf mix (200 countries, 2,000 species) against the mock answering after
# 50 ms.
#
#   flock /work/bench.lock bench/ops/cache_routing.sh [routing|stale|refresh]     RUNS=3
#
# SERVICE names another build's executable for the stale and refresh runs (main's, say), and
# STALE and AHEAD the settings they run with ("0 300" and "0 10").
#
# routing (the default): upstream requests with the cache on behind a load balancer: two
#   instances (as in run.sh) with CONSERVATION_CACHE_TTL_SECONDS=600 behind nginx, once with
#   nginx's default round robin and once with `hash $request_uri consistent`, each time fresh
#   instances and 20,000 reports at 200 connections. Prints the upstream requests the mock
#   counted, against the distinct reports asked (each report asks two addresses).
# stale: one instance, TTL 10 s (TTL=...), 500 reports/s over 50 connections for 90 s; the mock is stopped
#   from 30 s to 60 s (STOP=kill: connections refused; STOP=pause: SIGSTOP, the requests hang
#   until CONSERVATION_UPSTREAM_TIMEOUT_SECONDS=2). Once with stale-if-error off, once at 300 s:
#   the share of reports answered filled, in all and by 10 s.
# refresh: one instance, TTL 30 s, 2,000 reports/s over 50 connections for 180 s, once with
#   refresh ahead off and once at 10 s: the latency of the reports asked before, from 60 s on,
#   and the upstream requests.
#
# Fixed ports 18280-18285, cores 0-5: instance A on 0-1, B on 2-3, nginx and the mock on 4, the
# load on 5.
set -eu
mode=${1:-routing}
case $mode in routing | stale | refresh) ;; *) echo "usage: $0 [routing|stale|refresh]" >&2; exit 2 ;; esac
build=${BUILD:-build/release}
runs=${RUNS:-3}
front=18280
declare -A port=([A]=18281 [B]=18282) cores=([A]=0-1 [B]=2-3) pid=()
mock_http=18283
mock_https=18284
metrics=18285
load=$build/bench/reports/bench_lookups_load
service=${SERVICE:-$build/conservation}  # the stale and refresh runs' instance
certs=$build/tests/support/certs
ulimit -n 65536 2>/dev/null || true
[ -f "$certs/ca.pem" ] || sh tests/support/make_test_certs.sh "$certs"
work=$(mktemp -d "${TMPDIR:-/tmp}/conservation-routing.XXXXXX")

cleanup() {
  for p in "${pid[@]}" ${nginx:-} ${mock:-}; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

answers() { curl -s -o /dev/null -m 1 "http://127.0.0.1:$1/ready"; }
wait_answer() { until answers "$1"; do sleep 0.02; done; }
upstream_requests() {
  curl -s "http://127.0.0.1:$mock_http/_mock/stats" | sed 's/.*"requests":\([0-9]*\).*/\1/'
}

start_mock() {
  taskset -c 4 "$build/tests/support/mock_upstream" --http-port "$mock_http" \
    --https-port "$mock_https" --cert-dir "$certs" --fixtures-dir "$work/fixtures" \
    --delay-ms 50 >/dev/null &
  mock=$!
  until curl -s -o /dev/null "http://127.0.0.1:$mock_http/"; do sleep 0.02; done
}
# One instance as A, with the cache on and these further settings.
start_one() {
  env PORT="${port[A]}" CONSERVATION_GBIF_URL="http://127.0.0.1:$mock_http/" \
    CONSERVATION_RESTCOUNTRIES_URL="https://localhost:$mock_https/" \
    CONSERVATION_CA_BUNDLE="$certs/ca.pem" CONSERVATION_METRICS_ADDR="127.0.0.1:$metrics" "$@" \
    taskset -c "${cores[A]}" "$service" >/dev/null &
  pid[A]=$!
  wait_answer "${port[A]}"
}
stop_one() {
  kill "${pid[A]}"
  wait "${pid[A]}" 2>/dev/null || true
  pid=()
}
cache_metric() {
  curl -s "http://127.0.0.1:$metrics/metrics" | grep "^conservation_upstream_cache_$1" | tr '\n' ' '
}

bench/reports/zipf_fixtures.sh "$work/fixtures"
start_mock

if [ "$mode" = stale ]; then
  stop=${STOP:-kill}
  ttl=${TTL:-10}
  for ((run = 1; run <= runs; run++)); do
    for stale in ${STALE:-0 300}; do
      start_one CONSERVATION_CACHE_TTL_SECONDS=$ttl CONSERVATION_CACHE_STALE_IF_ERROR_SECONDS=$stale \
        CONSERVATION_UPSTREAM_TIMEOUT_SECONDS=2
      out=$work/load.out
      taskset -c 5 "$load" "${port[A]}" 0 50 zipf 200 2000 "$run" --seconds 90 --rate 500 \
        --buckets 10 >"$out" || true &
      loadpid=$!
      sleep 30
      if [ "$stop" = pause ]; then kill -STOP "$mock"; else kill "$mock"; wait "$mock" 2>/dev/null || true; fi
      sleep 30
      if [ "$stop" = pause ]; then kill -CONT "$mock"; else start_mock; fi
      wait "$loadpid" || true
      echo "run $run TTL $ttl stale-if-error $stale ($stop): $(grep '^filled' "$out" | tr '\n' ';') $(cache_metric lookups_total)"
      stop_one
    done
  done
  exit 0
fi

if [ "$mode" = refresh ]; then
  for ((run = 1; run <= runs; run++)); do
    for ahead in ${AHEAD:-0 10}; do
      start_one CONSERVATION_CACHE_TTL_SECONDS=30 CONSERVATION_CACHE_REFRESH_AHEAD_SECONDS=$ahead
      before=$(upstream_requests)
      out=$(taskset -c 5 "$load" "${port[A]}" 0 50 zipf 200 2000 "$run" --seconds 180 --rate 2000 \
        --after 60 || true)
      echo "run $run refresh ahead $ahead: upstream requests $(($(upstream_requests) - before - 1)); $(echo "$out" | grep -E '^(answered|latency)' | tr '\n' ';') $(cache_metric refreshes_total)"
      stop_one
    done
  done
  exit 0
fi

for ((run = 1; run <= runs; run++)); do
  for balance in "round-robin" "hash"; do
    for name in A B; do
      env PORT="${port[$name]}" CONSERVATION_GBIF_URL="http://127.0.0.1:$mock_http/" \
        CONSERVATION_RESTCOUNTRIES_URL="https://localhost:$mock_https/" \
        CONSERVATION_CA_BUNDLE="$certs/ca.pem" CONSERVATION_CACHE_TTL_SECONDS=600 \
        taskset -c "${cores[$name]}" "$build/conservation" >/dev/null &
      pid[$name]=$!
    done
    line=""
    [ "$balance" = hash ] && line='hash $request_uri consistent;'
    sed -e "s|@DIR@|$work|g" -e "s|@PORT@|$front|" -e "s|@A@|${port[A]}|" \
      -e "s|@B@|${port[B]}|" -e "s|@RETRY@|error timeout|" \
      -e "s|upstream conservation {|upstream conservation {\n    $line|" \
      bench/ops/nginx.conf > "$work/nginx.conf"
    taskset -c 4 nginx -p "$work" -c "$work/nginx.conf" &
    nginx=$!
    for p in "${port[A]}" "${port[B]}" "$front"; do wait_answer "$p"; done
    before=$(upstream_requests)
    out=$(taskset -c 5 "$load" "$front" 20000 200 zipf 200 2000 "$run")
    distinct=$(echo "$out" | sed -n 's/.*distinct \([0-9]*\).*/\1/p')
    echo "run $run $balance: upstream requests $(($(upstream_requests) - before - 1)) for $distinct distinct reports ($((2 * distinct)) addresses); $(echo "$out" | grep answered)"
    kill "$nginx" "${pid[A]}" "${pid[B]}"
    wait "$nginx" "${pid[A]}" "${pid[B]}" 2>/dev/null || true
    nginx=""
    pid=()
  done
done
