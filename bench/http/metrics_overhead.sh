#!/bin/sh
# The greeting's throughput with metrics kept against without, both on cores 0-1 with two
# loops, wrk on cores 2-5, interleaved RUNS times (default 5). Prints each pair and the median
# ratio (with / without). Run from the repository root.
set -eu
build=${BUILD:-build/release}
runs=${RUNS:-5}
. bench/http/alternate.sh
PORT=8082 taskset -c 0,1 "$build/conservation" >/dev/null 2>&1 &
started
PORT=8083 CONSERVATION_METRICS_ADDR=127.0.0.1:9464 taskset -c 0,1 "$build/conservation" >/dev/null 2>&1 &
started
sleep 1
alternate "$runs" with 8083 without 8082
curl -s http://127.0.0.1:9464/metrics | grep '^conservation_http_requests_total'
