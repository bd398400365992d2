#!/bin/sh
# The access log's cost: greetings and limit=3 country reports with the access log on (to a
# file) against off, two services side by side on cores 0-1 with two loops each, the mock on
# cores 4-5 for the reports, wrk on cores 2-3, runs interleaved RUNS times (default 5) with the
# order changing from pair to pair. Prints each pair, the median ratio (on / off), and for the
# reports the CPU per report of each service and the lines the log got in the run (one per
# report: none dropped). Run from the repository root, under the bench lock.
set -eu
build=${BUILD:-build/release}
runs=${RUNS:-5}
log=${ACCESS_LOG:-$(mktemp "${TMPDIR:-/tmp}/conservation-access.XXXXXX")}
certs=$build/tests/support/certs
ulimit -n 65536 2>/dev/null || true
[ -f "$certs/ca.pem" ] || sh tests/support/make_test_certs.sh "$certs"
. bench/http/alternate.sh
trap 'for pid in $servers; do kill "$pid" 2>/dev/null || true; done; rm -f "$log"' EXIT INT TERM

taskset -c 4,5 "$build/tests/support/mock_upstream" --http-port 18080 --https-port 18443 \
  --cert-dir "$certs" >/dev/null &
started
upstream="CONSERVATION_GBIF_URL=http://127.0.0.1:18080/
CONSERVATION_RESTCOUNTRIES_URL=https://localhost:18443/ CONSERVATION_CA_BUNDLE=$certs/ca.pem"
# shellcheck disable=SC2086
env $upstream PORT=8082 taskset -c 0,1 "$build/conservation" >/dev/null 2>&1 &
off=$!
started
# shellcheck disable=SC2086
env $upstream PORT=8083 CONSERVATION_ACCESS_LOG="$log" taskset -c 0,1 "$build/conservation" \
  >/dev/null 2>&1 &
on=$!
started
sleep 1
# Each run begins with an empty log (appended to, so emptying it under the service is safe):
# at 100,000 lines a second it would otherwise fill gigabytes.
load() {
  : >"$log"
  taskset -c 2,3 wrk -t2 -c100 -d"${DURATION:-10}s" "http://127.0.0.1:$1/" |
    awk '/Requests\/sec/ {print $2}'
}

echo "greetings/s (wrk -t2 -c100 -d${DURATION:-10}s), access log on vs off:"
alternate "$runs" on 8083 off 8082

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# The reports/s of one run against PORT and the CPU per report, in microseconds, of PID.
reports() {
  : >"$log"
  before=$(ticks "$2")
  out=$(taskset -c 2,3 wrk -t2 -c100 -d"${DURATION:-10}s" \
    "http://127.0.0.1:$1/conservation/v1/country/NO&limit=3")
  after=$(ticks "$2")
  echo "$out" "$before" "$after" "$(getconf CLK_TCK)" | awk '
    /requests in/ {n = $1} /Requests\/sec/ {r = $2}
    END {printf "%.0f %.1f %d", r, ($(NF - 1) - $(NF - 2)) / $NF / n * 1e6, n}'
  [ "$1" = 8083 ] && echo " $(wc -l <"$log")" || echo " -"
}
echo "country/NO&limit=3 reports/s and us of CPU per report, access log on vs off:"
i=0
ratios=""
while [ "$i" -lt "$runs" ]; do
  if [ $((i % 2)) -eq 0 ]; then
    a=$(reports 8083 "$on")
    b=$(reports 8082 "$off")
  else
    b=$(reports 8082 "$off")
    a=$(reports 8083 "$on")
  fi
  echo "$a $b" | awk '{printf "  on %s/s %s us (%s reports, %s lines)  off %s/s %s us  ratio %.3f\n",
    $1, $2, $3, $4, $5, $6, $1 / $5}'
  ratios="$ratios $(echo "$a $b" | awk '{printf "%.3f", $1 / $5}')"
  i=$((i + 1))
done
echo "$ratios" | tr ' ' '\n' | grep . | sort -n |
  awk '{a[NR] = $1} END {print "  median ratio " (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2)}'
