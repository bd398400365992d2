#!/bin/sh
# Instructions per report, counted by callgrind: repeatable to a fraction of a percent where
# CPU time swings by 20-40 % with the machine's load. One event loop, the mock on its plain
# listener, as in run.sh. Run from the repository root:
#   bench/relay/instructions.sh [BINARY] [PATH]     # REPORTS=2000 by default
# BINARY defaults to the release build, PATH to the limit=3 country report. A warm-up of 300
# reports fills the pools and the loop's buffers; counting then starts, REPORTS reports
# are sent (wrk over CONNECTIONS connections, 1 by default: one report at a time, so that the
# count does not depend on how reports overlap; until the mock has seen them) and the counters dumped.
# Prints the instructions per report (the service's threads, the kernel not counted) and, with
# TOP=N, the N functions of the most instructions (inclusive and their own) per report.
set -eu
. bench/relay/ports.sh  # for ready; its own ports are set below
build=${BUILD:-build/release}
binary=${1:-$build/conservation}
path=${2:-/conservation/v1/country/NO&limit=3}
reports=${REPORTS:-2000}
top=${TOP:-0}
port=${PORT:-8090}
mock_port=${MOCK_PORT:-18090}
dir=$(mktemp -d)
pids=""
trap 'for pid in $pids; do kill "$pid" 2>/dev/null || true; done; [ -n "${KEEP:-}" ] || rm -rf "$dir"' EXIT INT TERM

"$build/tests/support/mock_upstream" --http-port "$mock_port" --no-tls >/dev/null &
pids="$pids $!"
env PORT="$port" CONSERVATION_EVENT_LOOPS=1 \
  CONSERVATION_GBIF_URL="http://127.0.0.1:$mock_port/" \
  CONSERVATION_RESTCOUNTRIES_URL="http://127.0.0.1:$mock_port/" \
  valgrind -q --tool=callgrind --instr-atstart=no --callgrind-out-file="$dir/out.%p" \
  "$binary" >/dev/null 2>"$dir/stderr" &
service=$!
pids="$pids $service"
ready "$port" "$path" 300  # callgrind starts slowly
requests() { curl -s "http://127.0.0.1:$mock_port/_mock/stats" | sed 's/.*"requests":\([0-9]*\).*/\1/'; }
# The upstream requests a report makes: two for every report of these paths.
load() {
  first=$(requests)
  wrk -t1 -c"${CONNECTIONS:-1}" -d600s "http://127.0.0.1:$port$path" >/dev/null 2>&1 &
  load=$!
  while [ $(($(requests) - first)) -lt $((2 * $1)) ]; do sleep 0.05; done
  kill "$load"
  wait "$load" 2>/dev/null || true
  sleep 0.5 # the answers in flight are sent, nothing more comes
}
load 300
callgrind_control -i on "$service" >/dev/null
callgrind_control -d "$service" >/dev/null # what came before: part 1
first=$(requests)
load "$reports"
callgrind_control -i off "$service" >/dev/null
counted=$((($(requests) - first) / 2))
callgrind_control -d "$service" >/dev/null # the reports: part 2
sleep 0.5
files=$(ls "$dir"/out.*.2)
total=$(cat $files | awk '/^totals:/ {s += $2} END {printf "%.0f", s}')
echo "$binary $path: $counted reports, $((total / counted)) instructions each${KEEP:+ (counts in $dir)}"
if [ "$top" -gt 0 ]; then
  # shellcheck disable=SC2086
  callgrind_annotate --inclusive=yes $files 2>/dev/null | awk -v n="$counted" -v top="$top" '
    /^[ 0-9,]+ \(/ && shown < top {
      ir = $1; gsub(/,/, "", ir); sub(/^[ 0-9,]+ \([^)]*\) +/, ""); sub(/ \[.*$/, "")
      printf "  %9.0f  %s\n", ir / n, substr($0, 1, 140); shown++ }'
fi
