#!/bin/sh
# The relay floor: nginx making a report's two upstream requests and passing the bodies on
# (bench/relay/nginx.conf), against the service making the same two. Both talk to one mock
# upstream; the runs alternate between them. Run from the repository root:
#   scripts/install-deps --bench && make build
#   bench/relay/run.sh      # RUNS=5 DURATION=10 CONNECTIONS=100
# REPORTS="country species" by default; country300 is the limit=300 country report.
# TLS=1: both reach the mock through a TLS terminator (nginx, bench/relay/terminator.conf,
# TLS 1.2 and 1.3; they settle on 1.3), the service with its base addresses on https.
# VETH=1 (as root): the mock in a network namespace of its own, reached over a veth pair
# (10.231.0.1 and .2) rather than loopback, so that the upstream's side of each exchange does
# not run on the servers' cores; plain http only.
# OTHER=BINARY adds a third server to the rounds (another build of the service, on port 8082),
# started with the environment OTHER_ENV ("NAME=value ..."), as the service is with
# SERVICE_ENV (LD_PRELOAD=... for another allocator, say).
# Cores: SERVER_CPUS (each server, default 0,1), MOCK_CPUS (2,3), LOAD_CPUS (wrk, 4,5),
# TERMINATOR_CPUS (6,7). Ports: the service 8080, nginx 8081, another build 8082, the mock 18080,
# the terminator 18442-18444, each moved by PORT_OFFSET (bench/relay/ports.sh).
# Per run it prints answers/s and the server's CPU time (user + system, all its threads or
# processes) per answer; then the medians, and the medians of the ratios taken within each
# run: nginx's CPU per answer over each other server's.
set -eu
build=${BUILD:-build/release}
runs=${RUNS:-5}
duration=${DURATION:-10}
connections=${CONNECTIONS:-100}
server_cpus=${SERVER_CPUS:-0,1}
mock_cpus=${MOCK_CPUS:-2,3}
load_cpus=${LOAD_CPUS:-4,5}
terminator_cpus=${TERMINATOR_CPUS:-6,7}
threads=${WRK_THREADS:-2}
reports=${REPORTS:-country species}
tls=${TLS:-0}
veth=${VETH:-0}
other=${OTHER:-}
for binary in "$build/conservation" "$build/tests/support/mock_upstream" $other; do
  [ -x "$binary" ] || { echo "relay: no $binary (see the commands at the top)" >&2; exit 1; }
done
ulimit -n 65536 2>/dev/null || true
. bench/relay/ports.sh

pids=""
out=$(mktemp)
namespace=conservation-relay
relay_conf=$PWD/bench/relay/nginx.conf
trap 'for pid in $pids; do kill "$pid" 2>/dev/null || true; done; rm -f "$out" "$out".*conf
  [ "$veth" = 1 ] && ip netns del "$namespace" 2>/dev/null || true' EXIT INT TERM

mock_host=127.0.0.1
in_namespace=""
if [ "$veth" = 1 ]; then
  [ "$tls" = 1 ] && { echo "relay: VETH=1 is for plain http" >&2; exit 2; }
  ip netns add "$namespace"
  ip link add relay0 type veth peer name relay1
  ip link set relay1 netns "$namespace"
  ip addr add 10.231.0.1/24 dev relay0
  ip link set relay0 up
  ip netns exec "$namespace" ip addr add 10.231.0.2/24 dev relay1
  ip netns exec "$namespace" ip link set relay1 up
  ip netns exec "$namespace" ip link set lo up
  mock_host=10.231.0.2
  in_namespace="ip netns exec $namespace"
fi
moved_conf bench/relay/nginx.conf "$out.conf" "$mock_host"
relay_conf=$out.conf
$in_namespace taskset -c "$mock_cpus" "$build/tests/support/mock_upstream" --host "$mock_host" \
  --http-port "$mock_port" --no-tls >/dev/null &
mock=$!
pids="$pids $mock"
upstream=http://$mock_host:$mock_port/
prefix=""
if [ "$tls" = 1 ]; then
  start_terminator "$out.terminator.conf"
  prefix=/tls
fi
# service BINARY PORT "ENVIRONMENT": both upstream services on the mock (or the terminator).
service() {
  # shellcheck disable=SC2086
  env $3 PORT="$2" CONSERVATION_GBIF_URL=$upstream CONSERVATION_RESTCOUNTRIES_URL=$upstream \
    ${certs:+CONSERVATION_CA_BUNDLE=$certs/ca.pem} taskset -c "$server_cpus" "$1" >/dev/null &
  pids="$pids $!"
}
service "$build/conservation" "$service_port" "${SERVICE_ENV:-}"
beast=$!
servers="service nginx"
if [ -n "$other" ]; then
  service "$other" "$other_port" "${OTHER_ENV:-}"
  another=$!
  servers="service other nginx"
fi
taskset -c "$server_cpus" nginx -c "$relay_conf" &
nginx=$!
pids="$pids $nginx"

# The service's path for each report.
path_of() {
  case $1 in
    country) echo '/conservation/v1/country/NO&limit=3' ;;
    country300) echo '/conservation/v1/country/NO&limit=300' ;;
    species) echo '/conservation/v1/species/5231190' ;;
    *) echo "relay: no report $1" >&2; exit 2 ;;
  esac
}
country=$(path_of country)
ready "$service_port" "$country"
[ -n "$other" ] && ready "$other_port" "$country"
ready "$nginx_port" "$prefix/country"

# The CPU clock ticks of the given processes and their children (nginx's workers).
ticks() {
  for pid in "$@"; do
    echo "$pid"
    pgrep -P "$pid" || true
  done | while read -r p; do awk '{print $14 + $15}' "/proc/$p/stat"; done |
    awk '{s += $1} END {print s + 0}'
}
hz=$(getconf CLK_TCK)

# measure REPORT SERVER PORT PATH PID: one wrk run; a line for the reader and one into $out
# (report, server, run, answers/s, CPU us per answer).
measure() {
  before=$(ticks "$5")
  mock_before=$(ticks "$mock")
  result=$(taskset -c "$load_cpus" wrk -t"$threads" -c"$connections" -d"${duration}s" \
    "http://127.0.0.1:$3$4")
  after=$(ticks "$5")
  mock_after=$(ticks "$mock")
  if echo "$result" | grep -q -e Non-2xx -e 'Socket errors'; then
    echo "relay: $2 gave errors on $4:" >&2
    echo "$result" >&2
    exit 1
  fi
  line=$(echo "$result" | awk -v b="$before" -v a="$after" -v mb="$mock_before" \
    -v ma="$mock_after" -v hz="$hz" '
    /requests in/ {n = $1} /Requests\/sec/ {rate = $2}
    END { printf "%.0f %.1f %.1f", rate, (a - b) / hz / n * 1e6, (ma - mb) / hz / n * 1e6 }')
  set -- "$1" "$2" $line
  printf '  %-8s %-10s %8s answers/s %7s us CPU per answer (mock %5s us)\n' "$@"
  echo "$1 $2 $i $3 $4" >>"$out"
}

echo "wrk -t$threads -c$connections -d${duration}s; servers on cores $server_cpus, mock on" \
  "$mock_cpus$([ "$veth" = 1 ] && echo " behind a veth pair"), wrk on $load_cpus$(
    [ "$tls" = 1 ] && echo ", TLS terminator on $terminator_cpus")"
i=1
while [ "$i" -le "$runs" ]; do
  echo "run $i"
  # The order turns each run, so that no server always follows the same one.
  order=$(echo "$servers" | awk -v turn="$i" '{
    for (k = 0; k < NF; k++) printf "%s ", $((k + turn) % NF + 1) }')
  for report in $reports; do
    for server in $order; do
      case $server in
        service) port=$service_port pid=$beast path=$(path_of "$report") ;;
        other) port=$other_port pid=$another path=$(path_of "$report") ;;
        nginx) port=$nginx_port pid=$nginx path=$prefix/$report ;;
      esac
      measure "$report" "$server" "$port" "$path" "$pid"
    done
  done
  i=$((i + 1))
done

# Medians of each report and server, then of the ratios within each run (the servers of one run
# share the machine's state of the moment): nginx's CPU per answer over each other server's.
echo "medians of $runs runs:"
awk -v servers="$servers" '
  function median(v, n,   a, b, t) {
    for (a = 1; a <= n; a++) for (b = a + 1; b <= n; b++) if (v[b] < v[a]) { t = v[a]; v[a] = v[b]; v[b] = t }
    return (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  function put(name, value) { count[name]++; values[name, count[name]] = value }
  function med(name,   v, j) { for (j = 1; j <= count[name]; j++) v[j] = values[name, j]; return median(v, count[name]) }
  { rate[$1, $2, $3] = $4; cpu[$1, $2, $3] = $5; runs[$3] = 1; reports[$1] = 1 }
  END {
    n = split(servers, list, " ")
    for (r in reports) for (s = 1; s <= n; s++) for (i in runs) {
      put(r " " list[s] " rate", rate[r, list[s], i]); put(r " " list[s] " cpu", cpu[r, list[s], i])
      if (list[s] != "nginx") put(r " " list[s] " relay", cpu[r, "nginx", i] / cpu[r, list[s], i])
    }
    for (r in reports) {
      for (s = 1; s <= n; s++) {
        k = r " " list[s]
        line = sprintf("  %-8s %-10s %8.0f answers/s %7.1f us CPU per answer", r, list[s], med(k " rate"), med(k " cpu"))
        if (list[s] != "nginx") line = line sprintf("   nginx/this %.2f", med(k " relay"))
        print line
      }
    }
  }' "$out" | sort -s -k1,1
