#!/bin/sh
# The soak: the release build under mixed load for SECONDS (default 600) with CONNECTIONS
# (default 256), the mock on its own cores. Prints a line of figures every twentieth of the run.
#   bench/soak/run.sh [SECONDS] [CONNECTIONS]
set -eu
build=${BUILD:-build/release}
certs=$build/tests/support/certs
[ -f "$certs/ca.pem" ] || sh tests/support/make_test_certs.sh "$certs"
exec "$build/bench/soak/bench_soak" "$build/conservation" "$build/tests/support/mock_upstream" \
  "$certs" "${1:-600}" "${2:-256}"
