# Sourced by the greeting benchmarks (run.sh, metrics_overhead.sh): servers started in the
# background and stopped on exit, and wrk alternated between two of them.

servers=""
trap 'for pid in $servers; do kill "$pid" 2>/dev/null || true; done' EXIT INT TERM
# Records the last background command as a server to stop.
started() {
  servers="$servers $!"
}

# Requests/s of one wrk run against 127.0.0.1:PORT (wrk on cores 2-5, DURATION seconds).
load() {
  taskset -c 2-5 wrk -t4 -c100 -d"${DURATION:-10}s" "http://127.0.0.1:$1/" |
    awk '/Requests\/sec/ {print $2}'
}

# alternate RUNS NAME_A PORT_A NAME_B PORT_B: RUNS pairs of runs, a line each with both rates
# and the ratio A / B, then the median ratio. Which of the two runs first changes from pair to
# pair: on this host the first run of a pair tends to be the faster one.
alternate() {
  ratios=""
  i=0
  while [ "$i" -lt "$1" ]; do
    if [ $((i % 2)) -eq 0 ]; then
      a=$(load "$3")
      b=$(load "$5")
    else
      b=$(load "$5")
      a=$(load "$3")
    fi
    r=$(echo "$a $b" | awk '{printf "%.3f", $1 / $2}')
    echo "  $2 $a  $4 $b  ratio $r"
    ratios="$ratios $r"
    i=$((i + 1))
  done
  echo "$ratios" | tr ' ' '\n' | grep . | sort -n |
    awk '{a[NR] = $1} END {print "  median ratio " (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2)}'
}
