#!/bin/sh
# Greeting throughput of the service against nginx, and resident memory per idle connection.
# Run from the repository root after `make build` (or PRESET=release cmake --build ...):
#   scripts/install-deps --bench && bench/http/run.sh
# The servers share cores 0-1 and run two worker threads each; wrk runs on cores 2-5.
set -eu
build=${BUILD:-build/release}
duration=${DURATION:-10}
runs=${RUNS:-3}
ulimit -n 65536 2>/dev/null || true

cleanup() {
  [ -n "${service:-}" ] && kill "$service" 2>/dev/null || true
  [ -n "${nginx:-}" ] && kill "$nginx" 2>/dev/null || true
}
trap cleanup EXIT INT TERM

load() {
  taskset -c 2-5 wrk -t4 -c100 -d"${duration}s" "http://127.0.0.1:$1/" | awk '/Requests\/sec/ {print $2}'
}

PORT=8080 taskset -c 0,1 "$build/conservation" >/dev/null 2>&1 &
service=$!
taskset -c 0,1 nginx -c "$PWD/bench/http/nginx.conf" &
nginx=$!
sleep 1

echo "greeting requests/s (wrk -t4 -c100 -d${duration}s), service vs nginx:"
i=0
while [ $i -lt "$runs" ]; do
  s=$(load 8080)
  n=$(load 8081)
  echo "  service $s  nginx $n  ratio $(echo "$s $n" | awk '{printf "%.2f", $1 / $2}')"
  i=$((i + 1))
done

echo "idle keep-alive connections:"
"$build/bench/http/bench_idle_connections" "$service" 8080 10000 | sed 's/^/  /'
