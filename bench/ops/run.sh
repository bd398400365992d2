#!/bin/bash
# A rolling restart under steady load: two instances of the service (pointed at the mock
# upstream) behind nginx with idle keep-alive connections to both, bench_ops_load sending
# greetings and country reports through nginx, and each instance in turn stopped with SIGTERM
# and started again. Run once with nginx's default retry (proxy_next_upstream error timeout) and
# once with it off. Prints, for each run, every stop (its time and exit status, and how soon the
# new instance answered), the requests sent, the failures by kind and how far each lies from the
# nearest SIGTERM, and what nginx logged about its upstreams.
#
#   scripts/install-deps --bench && bench/ops/run.sh
#   PAIRS=2 GAP=12 CONNECTIONS=32 RATE=100 MODES="default off"   (the defaults)
# GAP, the seconds between two restarts, must exceed nginx's fail_timeout (10 s): a stop marks its
# instance failed for that long, and a second stop meanwhile leaves nginx no instance at all.
#
# Fixed ports 18280-18284 and cores 0-5: instance A on 0-1, B on 2-3, nginx and the mock on 4,
# the load on 5. Not part of any test run.
set -eu
build=${BUILD:-build/release}
pairs=${PAIRS:-2}
gap=${GAP:-12}
connections=${CONNECTIONS:-32}
rate=${RATE:-100}
modes=${MODES:-default off}
front=18280
declare -A port=([A]=18281 [B]=18282) cores=([A]=0-1 [B]=2-3) pid=()
mock_http=18283
mock_https=18284
certs=$build/tests/support/certs
ulimit -n 65536 2>/dev/null || true
[ -f "$certs/ca.pem" ] || sh tests/support/make_test_certs.sh "$certs"
for tool in nginx curl taskset; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/install-deps --bench)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/conservation-ops.XXXXXX")

cleanup() {
  for p in "${pid[@]}" ${nginx:-} ${mock:-} ${load:-}; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now_ms() { date +%s%3N; }
answers() { curl -s -o /dev/null -m 1 "http://127.0.0.1:$1/ready"; }
wait_answer() {
  local deadline=$((SECONDS + 10))
  until answers "$1"; do
    [ "$SECONDS" -lt "$deadline" ] || { echo "run.sh: nothing answers on $1" >&2; exit 1; }
    sleep 0.005
  done
}

start_instance() {
  env PORT="${port[$1]}" CONSERVATION_GBIF_URL="http://127.0.0.1:$mock_http/" \
    CONSERVATION_RESTCOUNTRIES_URL="https://localhost:$mock_https/" \
    CONSERVATION_CA_BUNDLE="$certs/ca.pem" \
    taskset -c "${cores[$1]}" "$build/conservation" >/dev/null 2>>"$work/$1.err" &
  pid[$1]=$!
}

# SIGTERM, the time until the process has exited, then a new one and the time until it answers.
restart() {
  local name=$1 sent exited status=0
  sent=$(now_ms)
  echo "$sent" >> "$work/sigterms"
  kill -TERM "${pid[$name]}"
  wait "${pid[$name]}" || status=$?
  exited=$(now_ms)
  start_instance "$name"
  wait_answer "${port[$name]}"
  echo "  instance $name: SIGTERM, exit status $status after $((exited - sent)) ms; the new one answers $(($(now_ms) - exited)) ms later"
}

taskset -c 4 "$build/tests/support/mock_upstream" --http-port "$mock_http" \
  --https-port "$mock_https" --cert-dir "$certs" >/dev/null &
mock=$!
duration=$((3 + pairs * 2 * gap + 3))
for mode in $modes; do
  retry="error timeout"
  [ "$mode" = default ] || retry=$mode
  : > "$work/sigterms"
  : > "$work/error.log"
  for name in A B; do start_instance "$name"; done
  sed -e "s|@DIR@|$work|g" -e "s|@PORT@|$front|" -e "s|@A@|${port[A]}|" -e "s|@B@|${port[B]}|" \
    -e "s|@RETRY@|$retry|" bench/ops/nginx.conf > "$work/nginx.conf"
  taskset -c 4 nginx -p "$work" -c "$work/nginx.conf" &
  nginx=$!
  for p in "${port[A]}" "${port[B]}" "$front"; do wait_answer "$p"; done

  echo "proxy_next_upstream $retry: $connections connections at $rate requests/s each for ${duration} s, $pairs pair(s) of restarts $gap s apart"
  taskset -c 5 "$build/bench/ops/bench_ops_load" "$front" "$duration" "$connections" "$rate" \
    "$work/failures" / '/conservation/v1/country/NO&limit=3' > "$work/load.out" &
  load=$!
  sleep 3
  for ((i = 0; i < pairs; i++)); do
    for name in A B; do
      restart "$name"
      sleep "$gap"
    done
  done
  wait "$load"
  load=""
  sed 's/^/  /' "$work/load.out"
  # How far each failure was sent from the nearest SIGTERM (negative: before it).
  awk 'NR == FNR { term[n++] = $1; next }
    { best = ""; for (i = 0; i < n; i++) { d = $1 - term[i]; if (best == "" || (d < 0 ? -d : d) < (best < 0 ? -best : best)) best = d }
      if (lo == "" || best < lo) lo = best; if (hi == "" || best > hi) hi = best; count++ }
    END { if (count) printf "  the failures were sent from %d to %d ms after the nearest SIGTERM\n", lo, hi }' \
    "$work/sigterms" "$work/failures"
  sed -n 's/.*\*[0-9]* \(.*\) while \([^,]*\).*/\1 while \2/p' "$work/error.log" | sort | uniq -c |
    sed 's/^/  nginx:/'
  kill "$nginx" "${pid[A]}" "${pid[B]}"
  wait "$nginx" "${pid[A]}" "${pid[B]}" 2>/dev/null || true
  nginx=""
  pid=()
done
