#!/bin/sh
# Greeting throughput of the service against nginx, and resident memory per idle connection.
# Run from the repository root after `make build` (or PRESET=release cmake --build ...):
#   scripts/install-deps --bench && bench/http/run.sh
# The servers share cores 0-1 and run two worker threads each; wrk runs on cores 2-5.
set -eu
build=${BUILD:-build/release}
runs=${RUNS:-3}
ulimit -n 65536 2>/dev/null || true

. bench/http/alternate.sh

PORT=8080 taskset -c 0,1 "$build/conservation" >/dev/null 2>&1 &
service=$!
started
taskset -c 0,1 nginx -c "$PWD/bench/http/nginx.conf" &
started
sleep 1

echo "greeting requests/s (wrk -t4 -c100 -d${DURATION:-10}s), service vs nginx:"
alternate "$runs" service 8080 nginx 8081

echo "idle keep-alive connections:"
"$build/bench/http/bench_idle_connections" "$service" 8080 10000 | sed 's/^/  /'
