#!/usr/bin/env bash
# The offline demo (make demo): the project's mock upstream stands in for GBIF and REST Countries
# on a loopback port, serving the data set in demo/data, and the service runs in the foreground
# against it, on PORT (default 8080). Ctrl-C stops both, and the script exits 0.
#
#   demo/run.sh [BUILD_DIR]    BUILD_DIR holds conservation and tests/support/mock_upstream
#                              (default build/release); nothing is built
#   DEMO_MOCK_PORT=N           the mock's port (default: a free one)
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$repo/build/release}
service=$build/conservation
mock=$build/tests/support/mock_upstream
data=$repo/demo/data
port=${PORT:-8080}
mock_port_wanted=${DEMO_MOCK_PORT:-0}

say() { echo "demo: $*"; }
fail() {
  echo "demo: $*" >&2
  exit 1
}

[ -x "$service" ] || fail "no service at $service (make build)"
[ -x "$mock" ] || fail "no mock upstream at $mock (it is built with the tests: CONSERVATION_TESTS=ON)"
case $port in
  '' | *[!0-9]*) fail "PORT=$port: want a decimal port" ;;
esac
case $mock_port_wanted in
  *[!0-9]*) fail "DEMO_MOCK_PORT=$mock_port_wanted: want a decimal port" ;;
esac

scratch=$(mktemp -d "${TMPDIR:-/tmp}/conservation-demo.XXXXXX")
mock_pid=
service_pid=
stopped=

# stop PID: asks the process to stop (SIGINT), and kills it if it is still there after 15 s.
stop() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -INT "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 150; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}
cleanup() {
  stop "$service_pid"
  stop "$mock_pid"
  rm -rf "$scratch"
}
trap cleanup EXIT
# Both children run in sessions of their own (setsid), so the terminal's Ctrl-C reaches only
# make and this script, and each child is told exactly once, from cleanup. A stop asked for
# (Ctrl-C, SIGTERM, SIGHUP) is how the demo is meant to end: the script then exits with status
# 0, so that make reports no error for it.
trap 'stopped=yes' INT TERM HUP

: >"$scratch/mock.out"
setsid "$mock" --host 127.0.0.1 --http-port "$mock_port_wanted" --no-tls --fixtures-dir "$data" \
  >"$scratch/mock.out" &
mock_pid=$!
mock_port=
for ((i = 0; i < 100; i++)); do
  [ -z "$stopped" ] || break
  read -r line <"$scratch/mock.out"
  case ${line:-} in
    "mock_upstream http="*)
      mock_port=${line#mock_upstream http=}
      mock_port=${mock_port%% *}
      break
      ;;
  esac
  kill -0 "$mock_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$stopped" ] && exit 0
[ -n "$mock_port" ] ||
  fail "the mock upstream did not start (see its message above; is DEMO_MOCK_PORT's port taken?)"

# Both upstream services are the mock's plain HTTP port: no certificates to make or trust.
upstream=http://127.0.0.1:$mock_port/
countries=
for file in "$data"/country_*.json; do
  file=${file##*/country_}
  countries+=" ${file%.json}"
done
say "mock upstream (GBIF and REST Countries) on $upstream, serving demo/data:$countries"
say "starting the service on port $port: CONSERVATION_GBIF_URL=$upstream" \
  "CONSERVATION_RESTCOUNTRIES_URL=$upstream"
say "try:"
echo "  curl -s 'http://localhost:$port/conservation/v1/country/NO&limit=3'"
echo "  curl -s 'http://localhost:$port/conservation/v1/species/5231190'"
echo "  curl -s 'http://localhost:$port/conservation/v1/diag/'"
say "Ctrl-C stops the service and the mock upstream."

# The upstream is on loopback: no proxy from the environment may stand in between.
unset HTTP_PROXY http_proxy HTTPS_PROXY https_proxy
PORT=$port CONSERVATION_GBIF_URL=$upstream CONSERVATION_RESTCOUNTRIES_URL=$upstream \
  setsid "$service" &
service_pid=$!

while [ -z "$stopped" ] && kill -0 "$service_pid" 2>/dev/null && kill -0 "$mock_pid" 2>/dev/null; do
  wait -n "$service_pid" "$mock_pid"
done
[ -n "$stopped" ] && exit 0

if ! kill -0 "$service_pid" 2>/dev/null; then
  wait "$service_pid"
  status=$?
  service_pid=
  fail "the service exited with status $status (see its message above; is port $port taken? set PORT)"
fi
wait "$mock_pid"
status=$?
mock_pid=
fail "the mock upstream exited with status $status; stopping the service"
