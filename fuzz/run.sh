#!/bin/sh
# Builds the fuzz preset and runs every fuzz target for SECONDS (default 60) from a copy of its
# seeds, one after another; fails at the first finding.
#   fuzz/run.sh [SECONDS] [TARGET...]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=${*:-json_reader quote request upstream}

scripts/install-deps --fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
for target in $targets; do
  corpus=$work/$target
  mkdir -p "$corpus"
  cp fuzz/corpus/"$target"/* "$corpus"/
  dict=""
  [ -f fuzz/"$target".dict ] && dict="-dict=fuzz/$target.dict"
  echo "fuzz: $target for ${seconds}s"
  # Standard output is the service's log; the findings and statistics go to standard error.
  # shellcheck disable=SC2086
  build/fuzz/fuzz/fuzz_"$target" -max_total_time="$seconds" -max_len=8192 -close_fd_mask=1 \
    -artifact_prefix="$work/$target-" -print_final_stats=1 $dict "$corpus" 2>"$work/$target.log" || {
    tail -n 60 "$work/$target.log" >&2
    for found in "$work/$target"-*; do [ -e "$found" ] && cp "$found" . && echo "kept $(basename "$found")" >&2; done
    echo "fuzz: $target found a failure" >&2
    exit 1
  }
  grep -E '^#[0-9]+.*DONE|stat::number_of_executed_units|stat::average_exec_per_sec' "$work/$target.log" || true
done
