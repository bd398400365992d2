#!/bin/bash
# deploy/prometheus: promtool accepts the alerting rules, and their unit tests
# (conservation.rules.test.yml) show each alert firing and not firing.
# shellcheck source=tests/deploy/lib.sh
source "$(dirname "$0")/lib.sh"
need promtool
rules=$repo/deploy/prometheus
promtool check rules "$rules/conservation.rules.yml" > "$scratch/check.out" 2>&1 ||
  { cat "$scratch/check.out"; fail "promtool check rules"; }
say "$(grep -o 'SUCCESS.*' "$scratch/check.out")"
for test in "$rules"/*.test.yml; do
  promtool test rules "$test" > "$scratch/test.out" 2>&1 || { cat "$scratch/test.out"; fail "promtool test rules $(basename "$test")"; }
  say "promtool test rules $(basename "$test"): SUCCESS"
done
say "ok"
