#!/bin/bash
# deploy/systemd/conservation.service: systemd-analyze verify says nothing about it (any output
# fails, since verify exits 0 on warnings such as an unknown key), its exposure score from
# systemd-analyze security stays at or below the threshold, and its system call filter lets the
# event loops keep to a CPU each.
#
# verify needs ExecStart's executable to exist. The unit names /usr/local/bin/conservation, where
# operations.md installs it; the check verifies a copy in which only that line points at
# $BINARY, so the rest of the unit is checked as committed.
# shellcheck source=tests/deploy/lib.sh
source "$(dirname "$0")/lib.sh"
need systemd-analyze
need_binary
unit=$repo/deploy/systemd/conservation.service
# Exposure at most 2.0 on systemd's 0-10 scale (the unit scores 1.1 with systemd 252).
THRESHOLD=${THRESHOLD:-20}

grep -qx 'ExecStart=/usr/local/bin/conservation' "$unit" || fail "ExecStart is not /usr/local/bin/conservation"
mkdir "$scratch/units"
copy=$scratch/units/conservation.service
sed "s|^ExecStart=/usr/local/bin/conservation\$|ExecStart=$BINARY|" "$unit" > "$copy"
[ "$(diff "$unit" "$copy" | grep -c '^[<>]')" -eq 2 ] || fail "the copy differs from the unit in more than ExecStart"

verify() { systemd-analyze verify --man=no "$1" 2>&1 || echo "(exit status $?)"; }
out=$(verify "$copy")
[ -z "$out" ] || fail "systemd-analyze verify: $out"
say "verify: no complaint"

# A copy with a misspelt key must draw a complaint, or the empty output above proves nothing.
sed 's/^KillSignal=/KillSingal=/' "$copy" > "$scratch/units/misspelt.service"
out=$(verify "$scratch/units/misspelt.service")
case "$out" in *KillSingal*) ;; *) fail "verify said nothing about a misspelt key: '$out'" ;; esac

systemd-analyze security --offline=yes --no-pager "$copy" > "$scratch/security.out" 2>&1 ||
  { cat "$scratch/security.out"; fail "systemd-analyze security could not assess the unit"; }
score=$(sed -n 's/.*Overall exposure level for conservation.service: \([0-9.]*\).*/\1/p' "$scratch/security.out")
[ -n "$score" ] || { cat "$scratch/security.out"; fail "no exposure level in the output"; }
say "exposure $score (threshold $(awk -v t="$THRESHOLD" 'BEGIN { printf "%.1f", t / 10 }'))"
systemd-analyze security --offline=yes --no-pager --threshold="$THRESHOLD" "$copy" >/dev/null 2>&1 ||
  { grep '✗' "$scratch/security.out"; fail "exposure $score is over the threshold"; }
# The event loops keep to a CPU each: the filter, as systemd reads it, lets sched_setaffinity
# through (the rest of @resources is denied by the unit's own lines).
grep -q 'SystemCallFilter=~@resources .*(e\.g\. sched_setaffinity is allowed)' "$scratch/security.out" ||
  { grep 'SystemCallFilter=~@resources' "$scratch/security.out"; fail "the unit does not allow sched_setaffinity"; }
say "the system call filter allows sched_setaffinity"
say "ok"
