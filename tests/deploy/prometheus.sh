#!/bin/bash
# The service's metrics as a real Prometheus sees them. The service runs on free loopback ports
# (PORT, and CONSERVATION_METRICS_ADDR for the metrics listener), with both upstream addresses on
# a loopback port where nothing listens, so every report's upstream request fails at once with
# outcome "connect". Debian's Prometheus scrapes it every second and evaluates
# deploy/prometheus/conservation.rules.yml. The check sends greetings and one species report,
# then waits (at most 60 s) until Prometheus has the target up, the greetings counted and the
# failed upstream request counted, and every rule evaluated without error. promtool check
# metrics must accept a page from /metrics, and the metrics listener answers 404 elsewhere.
# shellcheck source=tests/deploy/lib.sh
source "$(dirname "$0")/lib.sh"
need prometheus promtool curl node
need_binary

port=$(free_port)
metrics_port=$(free_port)
prometheus_port=$(free_port)
closed_port=$(free_port)
[ "$(printf '%s\n' "$port" "$metrics_port" "$prometheus_port" "$closed_port" | sort -u | wc -l)" -eq 4 ] ||
  fail "the free ports repeat: $port $metrics_port $prometheus_port $closed_port"

# No proxy between the service and its loopback upstreams.
env -u HTTP_PROXY -u http_proxy -u HTTPS_PROXY -u https_proxy -u NO_PROXY -u no_proxy \
  PORT="$port" CONSERVATION_METRICS_ADDR="127.0.0.1:$metrics_port" \
  CONSERVATION_GBIF_URL="http://127.0.0.1:$closed_port/" \
  CONSERVATION_RESTCOUNTRIES_URL="http://127.0.0.1:$closed_port/" \
  "$BINARY" > "$scratch/service.out" 2> "$scratch/service.err" &
service=$!
at_exit "stop_child $service"

alive() { kill -0 "$service" 2>/dev/null; }
service_failed() {
  echo "--- service stderr:" >&2
  tail -n 5 "$scratch/service.err" >&2
  fail "$*"
}

# The greeting names a path only this check asks for, so the answer comes from this child.
token=/prometheus-check-$$-$RANDOM
greeting() { [ "$(curl -sS -m 2 "http://127.0.0.1:$port$token")" = "Hello, \"$token\"" ]; }
wait_for 20 greeting || service_failed "no greeting on PORT=$port (alive: $(alive && echo yes || echo no))"
alive || service_failed "the service exited"

metrics_page() { curl -sS -m 2 -o "$scratch/page.txt" -w '%{http_code} %{content_type}' "http://127.0.0.1:$metrics_port/metrics"; }
wait_for 10 metrics_page ||
  service_failed "no metrics listener on CONSERVATION_METRICS_ADDR=127.0.0.1:$metrics_port"
answer=$(metrics_page)
case "$answer" in
  "200 text/plain; version=0.0.4"*) ;;
  *) fail "GET /metrics answered '$answer', want 200 text/plain; version=0.0.4" ;;
esac
other=$(curl -sS -m 2 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$metrics_port/")
[ "$other" = 404 ] || fail "GET / on the metrics listener answered $other, want 404"

greetings=25
for _ in $(seq "$greetings"); do
  curl -sS -m 2 -o /dev/null "http://127.0.0.1:$port$token" || fail "a greeting failed"
done
curl -sS -m 10 -o /dev/null "http://127.0.0.1:$port/conservation/v1/species/5231190" ||
  fail "the species report failed"

metrics_page >/dev/null || fail "GET /metrics after the traffic"
promtool check metrics < "$scratch/page.txt" > "$scratch/lint.out" 2>&1 ||
  { cat "$scratch/lint.out"; fail "promtool check metrics does not accept the page"; }
for name in conservation_http_requests_total conservation_http_request_duration_seconds_bucket \
  conservation_http_requests_in_progress conservation_http_connections \
  conservation_http_connections_accepted_total conservation_upstream_requests_total \
  conservation_upstream_request_duration_seconds_bucket conservation_log_prints_waiting \
  process_start_time_seconds process_cpu_seconds_total process_resident_memory_bytes \
  process_open_fds process_max_fds; do
  grep -q "^${name}[{ ]" "$scratch/page.txt" || fail "the page has no $name (the alerting rules and docs name it)"
done
say "promtool check metrics accepts the page ($(grep -vc '^#' "$scratch/page.txt") samples)"

# Prometheus on loopback, its own storage, a one-second scrape of the service, the rules.
cat > "$scratch/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files:
  - $repo/deploy/prometheus/conservation.rules.yml
scrape_configs:
  - job_name: conservation
    static_configs:
      - targets: ["127.0.0.1:$metrics_port"]
EOF
promtool check config "$scratch/prometheus.yml" > "$scratch/config.out" 2>&1 ||
  { cat "$scratch/config.out"; fail "promtool check config"; }
prometheus --config.file="$scratch/prometheus.yml" --storage.tsdb.path="$scratch/data" \
  --web.listen-address="127.0.0.1:$prometheus_port" --log.level=warn > "$scratch/prometheus.log" 2>&1 &
prometheus_pid=$!
at_exit "stop_child $prometheus_pid"
api=http://127.0.0.1:$prometheus_port

ready() { [ "$(curl -sS -m 2 -o /dev/null -w '%{http_code}' "$api/-/ready")" = 200 ]; }
wait_for 30 ready || { tail -n 5 "$scratch/prometheus.log" >&2; fail "Prometheus not ready on 127.0.0.1:$prometheus_port"; }

# query EXPR: the value of the first sample of an instant query, or nothing.
query() {
  curl -sS -m 2 -G --data-urlencode "query=$1" "$api/api/v1/query" | node -e '
    let text = ""; process.stdin.on("data", (d) => (text += d)).on("end", () => {
      const result = JSON.parse(text).data?.result ?? [];
      if (result.length > 0) console.log(result[0].value[1]);
    });'
}
at_least() { local value; value=$(query "$1"); [ -n "$value" ] && node -e 'process.exit(+process.argv[1] >= +process.argv[2] ? 0 : 1)' "$value" "$2"; }

deadline=$((SECONDS + 60))
remaining() { echo $((deadline > SECONDS ? deadline - SECONDS : 0)); }
wait_for "$(remaining)" at_least "up{job=\"conservation\", instance=\"127.0.0.1:$metrics_port\"}" 1 ||
  fail "up of 127.0.0.1:$metrics_port is '$(query "up{job=\"conservation\"}")', want 1"
say "Prometheus scrapes 127.0.0.1:$metrics_port: up 1"
greeting_expr="sum(conservation_http_requests_total{job=\"conservation\", route=\"greeting\", method=\"GET\", status=\"200\"})"
wait_for "$(remaining)" at_least "$greeting_expr" "$greetings" ||
  fail "Prometheus counts '$(query "$greeting_expr")' greetings, want at least $greetings"
say "Prometheus counts $(query "$greeting_expr") greetings (sent $greetings and the waits')"
upstream_expr="sum(conservation_upstream_requests_total{job=\"conservation\", service=\"gbif\", outcome=\"connect\"})"
wait_for "$(remaining)" at_least "$upstream_expr" 1 ||
  fail "Prometheus counts '$(query "$upstream_expr")' GBIF requests with outcome connect, want at least 1"
say "Prometheus counts $(query "$upstream_expr") GBIF request(s) that could not connect"

# Every rule evaluated on real series, without an error (a label mismatch shows up only here).
rules_ok() {
  curl -sS -m 2 "$api/api/v1/rules" | node -e '
    let text = ""; process.stdin.on("data", (d) => (text += d)).on("end", () => {
      const rules = (JSON.parse(text).data?.groups ?? []).flatMap((g) => g.rules);
      const bad = rules.filter((r) => r.health !== "ok");
      console.log(rules.length, bad.map((r) => `${r.name}: ${r.health} ${r.lastError ?? ""}`).join("; "));
      process.exit(rules.length > 0 && bad.length === 0 ? 0 : 1);
    });'
}
wait_for "$(remaining)" rules_ok || fail "rules after evaluation: $(rules_ok)"
say "Prometheus evaluates $(rules_ok | awk '{ print $1 }') rules of conservation.rules.yml without error"
alive || service_failed "the service exited during the check"
say "ok"
