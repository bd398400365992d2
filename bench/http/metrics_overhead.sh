#!/bin/sh
# The greeting's throughput with metrics kept against without, both on cores 0-1 with two
# loops, wrk on cores 2-5, interleaved RUNS times (default 5). Prints each pair and the median
# ratio (with / without).
set -eu
build=${BUILD:-build/release}
duration=${DURATION:-10}
runs=${RUNS:-5}
cleanup() {
  [ -n "${off:-}" ] && kill "$off" 2>/dev/null || true
  [ -n "${on:-}" ] && kill "$on" 2>/dev/null || true
}
trap cleanup EXIT INT TERM
load() {
  taskset -c 2-5 wrk -t4 -c100 -d"${duration}s" "http://127.0.0.1:$1/" | awk '/Requests\/sec/ {print $2}'
}
PORT=8082 taskset -c 0,1 "$build/conservation" >/dev/null 2>&1 &
off=$!
PORT=8083 CONSERVATION_METRICS_ADDR=127.0.0.1:9464 taskset -c 0,1 "$build/conservation" >/dev/null 2>&1 &
on=$!
sleep 1
ratios=""
i=0
while [ $i -lt "$runs" ]; do
  a=$(load 8082)
  b=$(load 8083)
  r=$(echo "$b $a" | awk '{printf "%.3f", $1 / $2}')
  echo "  without $a  with $b  ratio $r"
  ratios="$ratios $r"
  i=$((i + 1))
done
echo "$ratios" | tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {print "  median ratio " a[int((NR+1)/2)]}'
curl -s http://127.0.0.1:9464/metrics | grep '^conservation_http_requests_total'
