# Sourced by run.sh, profile.sh and instructions.sh: the relay's ports, each moved by PORT_OFFSET
# (default 0), so that two sets of benchmarks on one machine do not meet; moved_conf, which
# writes a copy of one of the nginx configurations with those ports (and its own pid file) to a
# file; start_terminator and ready.
offset=${PORT_OFFSET:-0}
service_port=$((8080 + offset))
nginx_port=$((8081 + offset))
other_port=$((8082 + offset))
mock_port=$((18080 + offset))
tls_port=$((18443 + offset))
# moved_conf CONF OUT [MOCK_HOST]
moved_conf() {
  sed -e "s/\b8081\b/$nginx_port/g" -e "s/\b18080\b/$mock_port/g" \
    -e "s/\b18442\b/$((18442 + offset))/g" -e "s/\b18443\b/$tls_port/g" \
    -e "s/\b18444\b/$((18444 + offset))/g" -e "s#\.pid;#-$offset.pid;#" \
    -e "s/127\.0\.0\.1:$mock_port/${3:-127.0.0.1}:$mock_port/" "$1" >"$2"
}
# start_terminator CONF_COPY: the TLS terminator (terminator.conf, copied to CONF_COPY) on
# TERMINATOR_CPUS in front of the mock, with the test certificate (made once, in $certs);
# its pid joins $pids, and $upstream is its https address.
start_terminator() {
  certs=/tmp/conservation-relay-certs
  # The test certificate, for localhost and 127.0.0.1, where both nginx configurations look.
  [ -f "$certs/ca.pem" ] || sh tests/support/make_test_certs.sh "$certs"
  moved_conf bench/relay/terminator.conf "$1"
  taskset -c "$terminator_cpus" nginx -c "$1" &
  pids="$pids $!"
  upstream=https://127.0.0.1:$tls_port/
}
# ready PORT PATH [TRIES]: waits until PORT answers PATH with 200, TRIES times 0.1 s (100).
ready() {
  i=0
  until [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1$2")" = 200 ]; do
    i=$((i + 1))
    [ "$i" -lt "${3:-100}" ] || { echo "$(basename "$0"): nothing answers on port $1" >&2; exit 1; }
    sleep 0.1
  done
}
