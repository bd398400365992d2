#!/bin/sh
# This build of the service against another build of it (the landed one, say): the greeting's
# throughput, both servers on cores 0-1 with two loops each and wrk on cores 2-5 alternated
# between them RUNS times (default 5), then the resident memory per idle keep-alive
# connection (10,000 of them), each build measured afresh RUNS times in turn.
#   bench/http/against.sh OTHER_BINARY [RUNS]       # DURATION as for run.sh
set -eu
build=${BUILD:-build/release}
other=${1:?usage: bench/http/against.sh OTHER_BINARY [RUNS]}
runs=${2:-5}
ulimit -n 65536 2>/dev/null || true

. bench/http/alternate.sh

PORT=8084 taskset -c 0,1 "$build/conservation" >/dev/null 2>&1 &
started
PORT=8085 taskset -c 0,1 "$other" >/dev/null 2>&1 &
started
sleep 1
echo "greeting requests/s (wrk -t4 -c100 -d${DURATION:-10}s), this build vs the other:"
alternate "$runs" this 8084 other 8085

# idle NAME BINARY: one fresh server, 10,000 idle connections, its bytes per connection.
idle() {
  PORT=8086 taskset -c 0,1 "$2" >/dev/null 2>&1 &
  pid=$!
  sleep 1
  bytes=$("$build/bench/http/bench_idle_connections" "$pid" 8086 10000 |
    awk '/per idle connection/ {print $4}')
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "  $1 $bytes"
}
echo "resident bytes per idle keep-alive connection (10,000), this build vs the other:"
i=0
while [ "$i" -lt "$runs" ]; do
  idle this "$build/conservation"
  idle other "$other"
  i=$((i + 1))
done
