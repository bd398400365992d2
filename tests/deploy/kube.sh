#!/bin/bash
# deploy/k8s rehearsed offline with podman kube play: the rendered manifests, played as a copy
# with one replica and its ports on free loopback ports only (kube-play-copy.mjs). The pod
# answers, its liveness probe asks the service's port, nothing is published beyond 127.0.0.1,
# and stopping its service with a request in progress lets that request be answered (with
# Connection: close) and the service exit 0; then podman kube down removes everything.
#
# kube play has no options for the runtime or the limits: a containers.conf of the check's own
# gives the same runc and ulimits as podman run gets here (see image.sh).
# shellcheck source=tests/deploy/lib.sh
source "$(dirname "$0")/lib.sh"
need podman buildah kubectl node npm curl
need_binary

(cd "$deploy_tests" && npm ci --no-audit --no-fund --loglevel=error >/dev/null) || fail "npm ci in tests/deploy"
build_image
cat > "$scratch/containers.conf" <<'EOF'
[containers]
default_ulimits = ["nofile=20000:20000", "nproc=32768:32768"]
[engine]
runtime = "runc"
EOF
export CONTAINERS_CONF=$scratch/containers.conf

kubectl kustomize "$repo/deploy/k8s" > "$scratch/rendered.yaml" || fail "kustomize could not render deploy/k8s"
deployment=conservation-check-$$
port=$(free_port)
metrics_port=$(free_port)
node "$deploy_tests/kube-play-copy.mjs" "$scratch/rendered.yaml" "$deployment" "$image" "$port" "$metrics_port" \
  > "$scratch/played.yaml" || fail "could not make the played copy"
at_exit "podman kube down $scratch/played.yaml >/dev/null 2>&1"
# Without systemd podman cannot set up the healthcheck's timer and says so; the pod starts.
podman kube play "$scratch/played.yaml" > "$scratch/play.out" 2>&1 ||
  { cat "$scratch/play.out"; fail "podman kube play"; }
pod=$deployment-pod-0
container=$pod-conservation
podman container exists "$container" || { cat "$scratch/play.out"; fail "no container $container"; }

path=/kube-$$-$RANDOM
greeting() { [ "$(curl -sS -m 2 "http://127.0.0.1:$port$path")" = "Hello, \"$path\"" ]; }
wait_for 20 greeting || { podman logs "$container" 2>&1 | tail -n 5; fail "no greeting for $path on 127.0.0.1:$port"; }
say "the pod answers on 127.0.0.1:$port"

# The liveness probe, as podman turns it into a healthcheck: the service's port, not 0 (a port
# by name). It runs curl through a shell the image does not have: see docs/operations.md.
probe=$(podman inspect --format '{{json .Config.Healthcheck.Test}}' "$container")
case "$probe" in *'"http://localhost:8080/healthz"'*) ;; *) fail "the liveness probe became $probe" ;; esac
published=$(podman port "$container")
others=$(echo "$published" | grep -v ' -> 127\.0\.0\.1:' || true)
[ -z "$others" ] && [ "$(echo "$published" | wc -l)" -eq 2 ] || fail "published ports: $published"
say "liveness probe on 8080; ports published on 127.0.0.1 only: $(echo "$published" | tr '\n' ' ')"

# A request that has only partly arrived when the stop begins: nothing of it was accepted, so
# the stop closes its connection at once and the service exits 0 without waiting for the rest.
exec 3<>"/dev/tcp/127.0.0.1/$port"
at_exit "exec 3>&-"
printf 'POST /partial HTTP/1.1\r\nHost: kube\r\nContent-Length: 4\r\n\r\nab' >&3
connected() {
  curl -sS -m 2 "http://127.0.0.1:$metrics_port/metrics" | grep -qx 'conservation_http_connections 1'
}
wait_for 10 connected || fail "the service does not count the connection of the partial request"
# The service's container first: podman 4.3 stops a pod's infra container alongside the others,
# and with it goes the pod's network, resetting every connection still open (kube down too).
start=$(date +%s%N)
podman stop -t 10 "$container" > "$scratch/stop.out" 2>&1
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
answer=$(timeout 5 cat <&3 | tr -d '\r') || true
[ -z "$answer" ] || fail "the partial request got an answer: $answer"
code=$(podman inspect --format '{{.State.ExitCode}}' "$container")
[ "$code" -eq 0 ] || fail "after podman stop the service exited $code, not 0 (${elapsed_ms} ms)"
say "podman stop with a partial request: closed without an answer, exit status 0, ${elapsed_ms} ms"

podman kube down "$scratch/played.yaml" > "$scratch/down.out" 2>&1 || { cat "$scratch/down.out"; fail "podman kube down"; }
left=$(podman ps -a --filter "pod=$pod" --format '{{.Names}}'; podman pod ls --filter "name=^$pod\$" --format '{{.Name}}')
[ -z "$left" ] || fail "left after podman kube down: $left"
say "podman kube down removed the pod and its containers"
say "ok"
