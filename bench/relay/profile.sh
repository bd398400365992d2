#!/bin/sh
# Where a report's CPU goes in one build of the service: perf samples of all its threads
# while wrk keeps it busy, summed by kind. Run from the repository root:
#   bench/relay/profile.sh [BINARY] [PATH]
# BINARY defaults to the release build, PATH to the limit=3 country report; PERF_SECONDS (4) of
# samples at 999 Hz. The service and the mock talk plain http, as in run.sh; cores as there.
# TLS=1: through the TLS terminator (bench/relay/terminator.conf on TERMINATOR_CPUS, 6,7).
# Ports as run.sh's, moved by PORT_OFFSET.
# Allocations are charged to malloc and free themselves (no call graphs); CALLERS=1 adds
# call graphs and prints who calls them. SYSCALLS=1 then counts the system calls per report
# for 3 s with strace (which slows the service; the reports are counted at the mock, two
# requests each).
set -eu
build=${BUILD:-build/release}
binary=${1:-build/release/conservation}
path=${2:-/conservation/v1/country/NO&limit=3}
seconds=${PERF_SECONDS:-4}
server_cpus=${SERVER_CPUS:-0,1}
mock_cpus=${MOCK_CPUS:-2,3}
load_cpus=${LOAD_CPUS:-4,5}
terminator_cpus=${TERMINATOR_CPUS:-6,7}
data=$(mktemp)
. bench/relay/ports.sh
pids=""
trap 'for pid in $pids; do kill "$pid" 2>/dev/null || true; done; rm -f "$data" "$data.old" "$data.strace" "$data.conf"' \
  EXIT INT TERM

taskset -c "$mock_cpus" "$build/tests/support/mock_upstream" --http-port "$mock_port" --no-tls \
  >/dev/null &
pids="$pids $!"
upstream=http://127.0.0.1:$mock_port/
trusted=""
if [ "${TLS:-0}" = 1 ]; then
  start_terminator "$data.conf"
  trusted=CONSERVATION_CA_BUNDLE=$certs/ca.pem
fi
env $trusted PORT=$service_port CONSERVATION_GBIF_URL=$upstream CONSERVATION_RESTCOUNTRIES_URL=$upstream \
  taskset -c "$server_cpus" "$binary" >/dev/null &
service=$!
pids="$pids $service"
ready "$service_port" "$path"

taskset -c "$load_cpus" wrk -t2 -c100 -d"$((seconds + 7))s" "http://127.0.0.1:$service_port$path" \
  >/dev/null &
pids="$pids $!"
sleep 2 # wrk's connections are open and the loops busy
graph=""
[ "${CALLERS:-0}" = 1 ] && graph="--call-graph dwarf,16384"
# shellcheck disable=SC2086
perf record -q -F 999 $graph -p "$service" -o "$data" -- sleep "$seconds" 2>/dev/null

echo "share of the service's CPU samples, $binary, $path:"
perf report -i "$data" --no-children --sort dso,sym --stdio -q 2>/dev/null | awk '
  /%/ {
    share = $1; sub(/%/, "", share)
    dso = $2
    sym = $0; sub(/.*\] /, "", sym)
    if (dso ~ /kernel/) kind = "kernel"
    else if (sym ~ /(^|[^a-z])(malloc|free|cfree|realloc|calloc|_int_malloc|_int_free|malloc_consolidate|tcache|operator new|operator delete)/) kind = "malloc and free"
    else if (dso ~ /^libc[.-]|vdso/) kind = "libc and vDSO, the rest"
    else if (dso ~ /isal/) kind = "gzip (ISA-L)"
    else if (dso ~ /ssl|crypto/) kind = "OpenSSL"
    else if (sym ~ /boost::beast/) kind = "Beast"
    else if (sym ~ /boost::asio/) kind = "Asio"
    else if (sym ~ /json::/) kind = "JSON reader and writer"
    else if (sym ~ /upstream::/) kind = "the upstream client (upstream::)"
    else if (sym ~ /console::/) kind = "log lines (console::)"
    else if (sym ~ /http::/) kind = "the server (http::)"
    else if (dso ~ /stdc/) kind = "libstdc++, the rest"
    else kind = "the service, the rest"
    total[kind] += share
  }
  END { for (k in total) printf "  %6.1f %%  %s\n", total[k], k }' | sort -rn
if [ -n "$graph" ]; then
  # For each sample in an allocation function, the first frame above the allocator and the
  # standard library's containers: who asked.
  echo "who calls malloc and free (share of all samples):"
  perf script -i "$data" -F ip,sym,dso 2>/dev/null | awk '
    function alloc(s, d) {
      return d ~ /libc[.-]|libstdc/ && s ~ /malloc|free|realloc|calloc|memalign|tcache|operator new|operator delete/
    }
    function plumbing(s, d) { return d ~ /libc[.-]|libstdc/ || s ~ /^(std::|__gnu_cxx::|\[unknown\])/ }
    function flush() {
      if (depth > 0 && inalloc) { asked[caller == "" ? "(not found)" : caller]++; allocs++ }
      depth = 0; inalloc = 0; caller = ""
    }
    NF == 0 { flush(); next }
    {
      total += (depth == 0)
      sym = $0; sub(/^[ \t]*[0-9a-f]+ /, "", sym); dso = sym; sub(/ \([^()]*\)$/, "", sym)
      sub(/.*\(/, "", dso); sub(/\)$/, "", dso); sub(/\+0x[0-9a-f]+$/, "", sym)
      if (dso == "inlined") dso = last; else last = dso
      depth++
      if (depth == 1) { inalloc = alloc(sym, dso); next }
      if (inalloc && caller == "" && !plumbing(sym, dso)) caller = sym
    }
    END {
      flush()
      printf "  %6.1f %%  all of malloc and free\n", allocs * 100 / total
      for (c in asked) printf "  %6.1f %%  %s\n", asked[c] * 100 / total, substr(c, 1, 150)
    }' | sort -rn | head -16
fi
if [ "${SYSCALLS:-0}" = 1 ]; then
  requests() { curl -s http://127.0.0.1:$mock_port/_mock/stats | sed 's/.*"requests":\([0-9]*\).*/\1/'; }
  first=$(requests)
  timeout -s INT 3 strace -f -c -o "$data.strace" -p "$service" 2>/dev/null || true
  last=$(requests)
  echo "system calls per report (strace -c, $(((last - first) / 2)) reports):"
  awk -v reports="$(((last - first) / 2))" '
    $1 ~ /^[0-9.]+$/ && NF >= 5 { n = (NF == 6) ? $4 : $4; name = $NF; if (name != "total") printf "  %7.2f %s\n", n / reports, name }' \
    "$data.strace" | sort -rn | head -12
fi
