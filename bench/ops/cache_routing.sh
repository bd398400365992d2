#!/bin/bash
# Upstream requests with the cache on behind a load balancer: two instances (as in run.sh) with
# CONSERVATION_CACHE_TTL_SECONDS=600 behind nginx, once with nginx's default round robin and once
# with `hash $request_uri consistent`, each time fresh instances and 20,000 reports of
# bench_lookups_load's Zipf mix at 200 connections. Prints the upstream requests the mock
# counted, against the distinct reports asked (each report asks two addresses).
#
#   flock /work/bench.lock bench/ops/cache_routing.sh     RUNS=3
#
# Fixed ports 18280-18284, cores 0-5: instance A on 0-1, B on 2-3, nginx and the mock on 4, the
# load on 5.
set -eu
build=${BUILD:-build/release}
runs=${RUNS:-3}
front=18280
declare -A port=([A]=18281 [B]=18282) cores=([A]=0-1 [B]=2-3) pid=()
mock_http=18283
mock_https=18284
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

bench/reports/zipf_fixtures.sh "$work/fixtures"
taskset -c 4 "$build/tests/support/mock_upstream" --http-port "$mock_http" \
  --https-port "$mock_https" --cert-dir "$certs" --fixtures-dir "$work/fixtures" \
  --delay-ms 50 >/dev/null &
mock=$!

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
    out=$(taskset -c 5 "$build/bench/reports/bench_lookups_load" "$front" 20000 200 zipf 200 2000 "$run")
    distinct=$(echo "$out" | sed -n 's/.*distinct \([0-9]*\).*/\1/p')
    echo "run $run $balance: upstream requests $(($(upstream_requests) - before - 1)) for $distinct distinct reports ($((2 * distinct)) addresses); $(echo "$out" | grep answered)"
    kill "$nginx" "${pid[A]}" "${pid[B]}"
    wait "$nginx" "${pid[A]}" "${pid[B]}" 2>/dev/null || true
    nginx=""
    pid=()
  done
done
