#!/bin/sh
# Alternates bench/reports/run.sh between this tree and another built tree (each runs its own
# copy of the script, so an older tree measures itself as it did), RUNS times, and prints the
# CPU per report of each run and the medians. Both trees must have their release build.
#   bench/reports/interleave.sh OTHER_TREE [RUNS]     # DURATION as for run.sh (default 8 here)
set -eu
other=${1:?usage: bench/reports/interleave.sh OTHER_TREE [RUNS]}
runs=${2:-5}
here=$PWD
out=$(mktemp)
trap 'rm -f "$out"' EXIT INT TERM
i=0
while [ "$i" -lt "$runs" ]; do
  for tree in "$other" "$here"; do
    (cd "$tree" && DURATION=${DURATION:-8} bench/reports/run.sh 2>/dev/null) |
      awk -v tree="$tree" '/us CPU per report/ {print tree, $1, $(NF - 4)}' >>"$out"
  done
  i=$((i + 1))
done
# tree report value... -> one line per tree and report, with the median.
sort -k1,1 -k2,2 -s "$out" | awk '
  function flush() {
    if (n == 0) return
    line = ""
    for (j = 1; j <= n; j++) line = line sprintf(" %.1f", v[j])
    for (a = 1; a <= n; a++) for (b = a + 1; b <= n; b++) if (v[b] < v[a]) { t = v[a]; v[a] = v[b]; v[b] = t }
    m = (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    printf "%-40s %-45s median %.1f us:%s\n", tree, report, m, line
    n = 0
  }
  { if ($1 != tree || $2 != report) { flush(); tree = $1; report = $2 } v[++n] = $3 }
  END { flush() }'
