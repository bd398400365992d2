#!/bin/bash
# The container image of deploy/image/build.sh: its configuration and contents (no shell, the
# CA store usable as bundle and as hashed directory, the user), then a container of it on a
# read-only root answering a greeting on a mapped loopback port and counting it on its published
# metrics port, dating its standard-error line in the zone TZ names, stopping on SIGTERM as PID 1
# without podman's SIGKILL, and running one event loop per CPU of its quota under --cpus.
# shellcheck source=tests/deploy/lib.sh
source "$(dirname "$0")/lib.sh"
need podman buildah curl openssl node tar
need_binary

name=conservation-check-$$
build_image
podman_run_flags
# Read-only, and without the tmpfs podman would otherwise mount on /tmp, /var/tmp and /run.
run_flags+=(--read-only --read-only-tmpfs=false)

config=$(podman image inspect --format '{{.Config.User}} {{json .Config.Entrypoint}} {{json .Config.Cmd}} {{json .Config.ExposedPorts}}' "$image")
[ "$config" = '10001:10001 ["/usr/local/bin/conservation"] null {"8080/tcp":{}}' ] ||
  fail "image configuration: $config"
size=$(podman image inspect --format '{{.Size}}' "$image")
say "image $image: $((size / 1000)) kB"

# The file system as the container sees it.
mkdir "$scratch/root"
container=$(podman create "$image")
podman export "$container" | tar -x -C "$scratch/root" || fail "podman export"
podman rm "$container" >/dev/null
root=$scratch/root
# Regular executables: the service, and the loader and libraries it links (ldd prints them).
executables=$(cd "$root" && find . -type f -perm -u+x ! -name '*.so*' | sort)
[ "$executables" = "./usr/local/bin/conservation" ] || fail "executables besides the service: $executables"
for absent in bin/sh usr/bin/sh bin/busybox usr/bin/env; do
  [ ! -e "$root/$absent" ] && [ ! -L "$root/$absent" ] || fail "the image has /$absent"
done
cmp -s "$BINARY" "$root/usr/local/bin/conservation" || fail "/usr/local/bin/conservation is not $BINARY"
grep -qx 'conservation:x:10001:10001:conservation:/nonexistent:/sbin/nologin' "$root/etc/passwd" || fail "no user 10001 in /etc/passwd"
grep -qx 'conservation:x:10001:' "$root/etc/group" || fail "no group 10001 in /etc/group"
grep -qx 'hosts: files dns' "$root/etc/nsswitch.conf" || fail "/etc/nsswitch.conf has no hosts line"
# Every certificate of the bundle is one file of the hashed directory, and both verify a root.
certs=$root/etc/ssl/certs
in_bundle=$(grep -c 'BEGIN CERTIFICATE' "$certs/ca-certificates.crt")
files=$(find "$certs" -name '*.pem' | wc -l)
links=$(find "$certs" -name '*.[0-9]' -type l | wc -l)
[ "$in_bundle" -gt 50 ] && [ "$in_bundle" -eq "$files" ] && [ "$links" -eq "$files" ] ||
  fail "CA store: $in_bundle in the bundle, $files files, $links hash links"
some_root=$(find "$certs" -name '*.pem' | sort | head -n 1)
openssl verify -no-CApath -no-CAstore -CAfile "$certs/ca-certificates.crt" "$some_root" >/dev/null ||
  fail "the bundle does not verify $(basename "$some_root")"
openssl verify -no-CAfile -no-CAstore -CApath "$certs" "$some_root" >/dev/null ||
  fail "the hashed directory does not verify $(basename "$some_root")"
[ "$(readlink "$root/usr/lib/ssl/cert.pem")" = /etc/ssl/certs/ca-certificates.crt ] || fail "no /usr/lib/ssl/cert.pem"
[ -f "$root/usr/share/zoneinfo/Pacific/Kiritimati" ] || fail "no time-zone data"
say "contents: executable, libraries, CA store ($in_bundle roots), zones, user 10001"

# The container, on a free loopback port of the host.
# The metrics listener takes every interface inside, as docs/operations.md runs it.
port=$(free_port)
metrics_port=$(free_port)
podman run -d --name "$name" "${run_flags[@]}" -p "127.0.0.1:$port:8080" \
  -e CONSERVATION_METRICS_ADDR=:9464 -p "127.0.0.1:$metrics_port:9464" "$image" >/dev/null ||
  fail "podman run"
at_exit "podman rm -f -t 0 $name >/dev/null 2>&1"
[ "$(podman port "$name" 8080/tcp)" = "127.0.0.1:$port" ] || fail "port 8080 is not mapped to 127.0.0.1:$port"
path=/check-$$-$RANDOM
greeting() { [ "$(curl -sS -m 2 "http://127.0.0.1:$port$path")" = "Hello, \"$path\"" ]; }
wait_for 20 greeting || { podman logs "$name" 2>&1 | tail -n 5; fail "no greeting for $path on 127.0.0.1:$port"; }
[ "$(podman top "$name" huser user | tail -n 1 | awk '{ print $2 }')" = conservation ] ||
  fail "the service does not run as conservation (10001): $(podman top "$name" user)"
say "greeting from the container on 127.0.0.1:$port, as user conservation, root read-only"
counted=$(curl -sS -m 2 "http://127.0.0.1:$metrics_port/metrics" |
  awk '/^conservation_http_requests_total\{/ && /route="greeting"/ && /status="200"/ { n += $NF } END { print n + 0 }')
[ "${counted:-0}" -ge 1 ] || fail "the metrics on 127.0.0.1:$metrics_port count no greeting ('$counted')"
say "metrics through the published port: $counted greeting(s) counted"

# A second container in the first one's network namespace cannot bind 8080: its fatal line is
# dated in the zone of TZ, from the image's zone data (without it, glibc falls back to UTC).
zone=Pacific/Kiritimati
fatal=$(podman run --rm "${run_flags[@]}" --network "container:$name" -e TZ=$zone "$image" 2>&1) && status=0 || status=$?
[ "$status" -eq 1 ] || fail "a second service on the same port exited $status: $fatal"
case "$fatal" in *"listen tcp :8080: bind: Address already in use"*) ;; *) fail "fatal line: $fatal" ;; esac
stamp=$(echo "$fatal" | grep -o '^[0-9]\{4\}/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]' | head -n 1)
[ -n "$stamp" ] || fail "no date on the fatal line: $fatal"
# Both wall-clock readings are read as UTC, only to subtract them.
now_in_zone=$(TZ=$zone date '+%Y-%m-%d %H:%M:%S')
skew=$(( $(date -u -d "$(echo "$stamp" | tr / -)" +%s) - $(date -u -d "$now_in_zone" +%s) ))
[ "${skew#-}" -le 60 ] || fail "the fatal line says $stamp, $zone says $now_in_zone"
say "fatal line dated in $zone: $stamp"

# SIGTERM to PID 1: a process there gets no default action for it, so only the service's own
# handling ends it. podman stop waits up to -t seconds before it sends SIGKILL.
start=$(date +%s%N)
podman stop -t 10 "$name" >/dev/null 2>&1 || fail "podman stop"
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
code=$(podman inspect --format '{{.State.ExitCode}}' "$name")
if [ "$elapsed_ms" -gt 2000 ]; then
  fail "podman stop took ${elapsed_ms} ms (exit status $code): the service did not end on SIGTERM as PID 1, so podman killed it after 10 s"
fi
[ "$code" -eq 0 ] || fail "after SIGTERM the service exited $code, not 0"
say "podman stop: ${elapsed_ms} ms, exit status 0"

# Event loops under a CPU quota: one per CPU that --cpus allows, rounded up, whatever the host
# has. The threads besides the loops (signals, the log writers) are the same in every run, so a
# run with one loop set by hand counts them.
at_exit "podman rm -f -t 0 $name-loops >/dev/null 2>&1"
threads_with() {  # podman run options...; sets threads
  local port pid
  port=$(free_port)
  podman run -d --name "$name-loops" "${run_flags[@]}" -p "127.0.0.1:$port:8080" "$@" "$image" >/dev/null ||
    fail "podman run $*"
  # Answered only once every loop has started.
  wait_for 20 curl -sf -m 2 "http://127.0.0.1:$port/loops" || fail "no greeting from the container run with $*"
  pid=$(podman inspect --format '{{.State.Pid}}' "$name-loops")
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status")
  podman rm -f -t 0 "$name-loops" >/dev/null
}
threads_with -e CONSERVATION_EVENT_LOOPS=1
others=$((threads - 1))
cpus=$(nproc)
for quota in 2 0.5; do
  want=$(awk -v q="$quota" -v n="$cpus" 'BEGIN { w = int(q) + (q > int(q)); print (w < n ? w : n) }')
  threads_with --cpus "$quota"
  [ $((threads - others)) -eq "$want" ] ||
    fail "under --cpus $quota on $cpus CPUs the service runs $((threads - others)) event loops, not $want"
  say "--cpus $quota on $cpus CPUs: $want event loop(s)"
done
say "ok"
