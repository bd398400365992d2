#!/bin/sh
# What one hostile upstream answer may cost: an occurrence answer of ten million empty results
# (29 KB gzip, 30 MB decoded) while greetings go on. Prints the service's peak resident memory
# (VmHWM), the report's size and the slowest of the greetings sent meanwhile, with the default
# body bound and with the bound raised to 1 GiB (the whole answer read and written).
#   bench/reports/flood.sh [ENTRIES]
set -eu
build=${BUILD:-build/release}
entries=${1:-10000000}
cleanup() {
  [ -n "${service:-}" ] && kill "$service" 2>/dev/null || true
  [ -n "${mock:-}" ] && kill "$mock" 2>/dev/null || true
}
trap cleanup EXIT INT TERM

out=$(mktemp)
"$build/tests/support/mock_upstream" --http-port 0 --no-tls >"$out" &
mock=$!
while ! grep -q http= "$out"; do sleep 0.1; done
http=$(sed -n 's/.*http=\([0-9]*\).*/\1/p' "$out")

run() {
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("",0)); print(s.getsockname()[1])')
  env PORT="$port" CONSERVATION_GBIF_URL="http://127.0.0.1:$http/" \
    CONSERVATION_RESTCOUNTRIES_URL="http://127.0.0.1:$http/" "$@" "$build/conservation" >/dev/null &
  service=$!
  sleep 0.5
  before=$(awk '/VmHWM/ {print $2}' "/proc/$service/status")
  curl -s -o /tmp/flood-report -w '%{size_download}\n' \
    "http://127.0.0.1:$port/conservation/v1/country/fault-flood-$entries&limit=3" >/tmp/flood-size &
  report=$!
  slowest=0
  while kill -0 "$report" 2>/dev/null; do
    t=$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/meanwhile")
    slowest=$(echo "$t $slowest" | awk '{print ($1 > $2) ? $1 : $2}')
    sleep 0.05
  done
  peak=$(awk '/VmHWM/ {print $2}' "/proc/$service/status")
  echo "  peak resident ${peak} KiB (at rest ${before} KiB), report $(cat /tmp/flood-size) bytes," \
    "slowest greeting meanwhile ${slowest} s"
  kill "$service"
  wait "$service" 2>/dev/null || true
  service=""
}

echo "flood of $entries empty results, default body bound (16 MiB):"
run env
echo "the same with CONSERVATION_UPSTREAM_BODY_LIMIT=1073741824:"
run env CONSERVATION_UPSTREAM_BODY_LIMIT=1073741824
rm -f "$out" /tmp/flood-report /tmp/flood-size
