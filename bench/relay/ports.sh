# Sourced by run.sh and profile.sh: the relay's ports, each moved by PORT_OFFSET (default 0),
# so that two sets of benchmarks on one machine do not meet, and moved_conf, which writes a copy
# of one of the nginx configurations with those ports (and its own pid file) to a file.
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
