#!/bin/sh
# This build against another, interleaved: greeting throughput (both servers on cores 0-1, two
# loops each, wrk on cores 2-5, RUNS pairs of DURATION-second runs, which of the two goes first
# changing from pair to pair) and the resident memory per idle keep-alive connection (10,000
# connections, MEMORY_RUNS times each, taking turns).
#   OTHER=/tmp/landed/build/release bench/http/compare.sh     # RUNS=6 DURATION=10 MEMORY_RUNS=3
set -eu
build=${BUILD:-build/release}
other=${OTHER:?OTHER names the other build directory}
runs=${RUNS:-6}
memoryRuns=${MEMORY_RUNS:-3}
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

. bench/http/alternate.sh

PORT=8082 taskset -c 0,1 "$build/conservation" >/dev/null 2>&1 &
started
PORT=8083 taskset -c 0,1 "$other/conservation" >/dev/null 2>&1 &
started
sleep 1
echo "greeting requests/s (wrk -t4 -c100 -d${DURATION:-10}s), this ($build) vs other ($other):"
alternate "$runs" this 8082 other 8083
for pid in $servers; do kill "$pid"; done
wait
servers=""

echo "idle keep-alive connections, 10000 each:"
i=0
while [ "$i" -lt "$memoryRuns" ]; do
  for side in other this; do
    dir=$build
    [ "$side" = other ] && dir=$other
    PORT=8084 taskset -c 0,1 "$dir/conservation" >/dev/null 2>&1 &
    pid=$!
    sleep 1
    printf '  %-5s ' "$side"
    "$build/bench/http/bench_idle_connections" "$pid" 8084 10000 | awk '/per idle/ {print $4, "bytes each"}'
    kill "$pid"
    wait "$pid" 2>/dev/null || true
  done
  i=$((i + 1))
done
