#!/bin/sh
# Greetings' latency on other connections while one connection pipelines SCRAPES requests for
# the metrics page in one write, with IDLE client connections open (with GREETINGS=1, SCRAPES
# greetings on a client connection instead). The service runs on cores 0-1 (two loops) with its
# metrics on 127.0.0.1:9470, the client on cores 2-5. With OTHER naming another build's
# directory, the two builds take turns, RUNS times each.
#   bench/http/scrape_stall.sh                      # IDLE=3000 SCRAPES=1000 RUNS=1
#   OTHER=/tmp/landed/build/release RUNS=3 bench/http/scrape_stall.sh
#   GREETINGS=1 SCRAPES=100000 bench/http/scrape_stall.sh
set -eu
build=${BUILD:-build/release}
tool=$build/bench/http/bench_scrape_stall
idle=${IDLE:-3000}
scrapes=${SCRAPES:-1000}
runs=${RUNS:-1}
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# measure NAME BUILD_DIR
measure() {
  PORT=8090 CONSERVATION_METRICS_ADDR=127.0.0.1:9470 taskset -c 0,1 "$2/conservation" \
    >/dev/null 2>&1 &
  pid=$!
  sleep 1
  echo "$1 ($2):"
  metrics=9470
  [ -n "${GREETINGS:-}" ] && metrics=0
  taskset -c 2-5 "$tool" 8090 "$metrics" "$idle" "$scrapes"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

i=0
while [ "$i" -lt "$runs" ]; do
  [ -n "${OTHER:-}" ] && measure other "$OTHER"
  measure this "$build"
  i=$((i + 1))
done
