#!/bin/bash
# deploy/k8s rehearsed offline with podman kube play: the rendered manifests, played as a copy
# with one replica, its ports on free loopback ports only, and the mock upstream as a second
# container of the pod (kube-play-copy.mjs). The pod answers, its liveness probe asks the
# service's port, nothing is published beyond 127.0.0.1, and stopping the service while a report
# waits on a delayed upstream answer lets that report be answered whole (with Connection: close)
# and the service exit 0; then podman kube down removes everything.
#
# kube play has no options for the runtime or the limits: a containers.conf of the check's own
# gives the same runc and ulimits as podman run gets here (see image.sh).
# shellcheck source=tests/deploy/lib.sh
source "$(dirname "$0")/lib.sh"
need podman buildah kubectl node npm curl
need_binary
# The mock upstream of the same build.
MOCK_UPSTREAM=${MOCK_UPSTREAM:-$(dirname "$BINARY")/tests/support/mock_upstream}
[ -x "$MOCK_UPSTREAM" ] || fail "no mock upstream at $MOCK_UPSTREAM (make build, or set MOCK_UPSTREAM)"

(cd "$deploy_tests" && npm ci --no-audit --no-fund --loglevel=error >/dev/null) || fail "npm ci in tests/deploy"
build_image
# The mock's image is built as the service's is, with the fixtures it answers from added.
upstream_image=localhost/conservation-mock-upstream:check-$check-$$
at_exit "podman rmi -f $upstream_image >/dev/null 2>&1"
BINARY=$MOCK_UPSTREAM NAME=mock_upstream IMAGE=$upstream_image "$repo/deploy/image/build.sh" >/dev/null ||
  fail "deploy/image/build.sh for the mock upstream"
layer=$(buildah from "$upstream_image")
buildah copy --quiet "$layer" "$repo/tests/support/fixtures" /fixtures >/dev/null &&
  buildah commit --quiet --rm "$layer" "$upstream_image" >/dev/null ||
  { buildah rm "$layer" >/dev/null 2>&1; fail "could not add the fixtures to $upstream_image"; }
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
  "$upstream_image" > "$scratch/played.yaml" || fail "could not make the played copy"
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
# The port is the one the manifest gives the container's http port, inside the pod's own network.
http_port=$(cd "$deploy_tests" && node --input-type=module -e '
  import { readFileSync } from "node:fs";
  import { parseAllDocuments } from "yaml";
  const deployment = parseAllDocuments(readFileSync(process.argv[1], "utf8"))
    .map((d) => d.toJS()).find((o) => o?.kind === "Deployment");
  const port = deployment.spec.template.spec.containers[0].ports.find((p) => p.name === "http");
  console.log(port.containerPort);' "$scratch/rendered.yaml") || fail "no http port in the manifest"
probe=$(podman inspect --format '{{json .Config.Healthcheck.Test}}' "$container")
case "$probe" in *"\"http://localhost:$http_port/healthz\""*) ;; *) fail "the liveness probe became $probe" ;; esac
published=$(podman port "$container")
others=$(echo "$published" | grep -v ' -> 127\.0\.0\.1:' || true)
[ -z "$others" ] && [ "$(echo "$published" | wc -l)" -eq 2 ] || fail "published ports: $published"
say "liveness probe on $http_port; ports published on 127.0.0.1 only: $(echo "$published" | tr '\n' ' ')"

# The service reaches the mock upstream over the pod's loopback.
upstream_up() {
  curl -sS -m 5 "http://127.0.0.1:$port/conservation/v1/diag/" | grep -q '"Gbif":200,"Restcountries":200'
}
wait_for 20 upstream_up || { podman logs "$pod-upstream" 2>&1 | tail -n 5; fail "the service does not reach the mock upstream"; }
say "the service reaches the mock upstream in its pod"

# A request in progress: a species report whose two lookups the mock answers 1.5 s late each.
report=/conservation/v1/species/fault-delay-1500
curl -sS -m 20 -D "$scratch/report.head" -o "$scratch/report.body" "http://127.0.0.1:$port$report" \
  2> "$scratch/report.err" &
reporting=$!
at_exit "kill $reporting 2>/dev/null"
in_progress() {
  curl -sS -m 2 "http://127.0.0.1:$metrics_port/metrics" | grep -qx 'conservation_http_requests_in_progress 1'
}
wait_for 10 in_progress || fail "the report is not in progress"
# The service's container first: podman 4.3 stops a pod's infra container alongside the others,
# and with it goes the pod's network, resetting every connection still open (kube down too).
start=$(date +%s%N)
podman stop -t 10 "$container" > "$scratch/stop.out" 2>&1 &
stopping=$!
# The stop has begun once new connections are refused.
refused() { ! curl -s -m 1 -o /dev/null "http://127.0.0.1:$port/refused"; }
wait_for 10 refused || fail "the service still accepts after podman stop"
wait "$reporting" || fail "the report in progress was not answered whole: $(cat "$scratch/report.err")"
wait "$stopping" || { cat "$scratch/stop.out"; fail "podman stop"; }
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
# The report had most of its 3 s to go when the stop began, and the stop waited for it.
[ "$elapsed_ms" -ge 1000 ] || fail "the stop took ${elapsed_ms} ms: the report was not in progress"
head=$(tr -d '\r' < "$scratch/report.head")
case "$head" in
  "HTTP/1.1 200 OK"*"Connection: close"*) ;;
  *) fail "the report in progress got: $head" ;;
esac
grep -q '"canonicalName":"Passer domesticus"' "$scratch/report.body" ||
  fail "the report in progress got the body: $(head -c 300 "$scratch/report.body")"
code=$(podman inspect --format '{{.State.ExitCode}}' "$container")
[ "$code" -eq 0 ] || fail "after podman stop the service exited $code, not 0 (${elapsed_ms} ms)"
say "podman stop with a report in progress: answered whole with Connection: close, exit status 0, ${elapsed_ms} ms"

podman kube down "$scratch/played.yaml" > "$scratch/down.out" 2>&1 || { cat "$scratch/down.out"; fail "podman kube down"; }
left=$(podman ps -a --filter "pod=$pod" --format '{{.Names}}'; podman pod ls --filter "name=^$pod\$" --format '{{.Name}}')
[ -z "$left" ] || fail "left after podman kube down: $left"
say "podman kube down removed the pod and its containers"
say "ok"
