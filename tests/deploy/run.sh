#!/bin/bash
# Runs every check of the service's deployment pieces and fails if any fails:
#   rules       deploy/prometheus: promtool check rules, promtool test rules
#   systemd     deploy/systemd: systemd-analyze verify and security
#   k8s         deploy/k8s: kustomize, Kubernetes schemas, typed interfaces, wiring
#   kube        deploy/k8s played with podman kube play: answers, stops with a partial request
#   image       deploy/image: the image's contents, a read-only container, SIGTERM as PID 1
#   prometheus  a real Prometheus scraping the service's metrics listener
#
#   tests/deploy/run.sh [CHECK...]       BINARY=path/to/conservation (default build/release/)
# Needs what scripts/install-deps --deploy installs (make test-deploy runs both). Each check is
# bounded in time; a missing tool fails its check.
set -u
here=$(cd "$(dirname "$0")" && pwd)
checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=(rules systemd k8s kube image prometheus)

passed=0
failed=()
for check in "${checks[@]}"; do
  [ -f "$here/$check.sh" ] || { echo "run.sh: no check $check" >&2; exit 2; }
  echo "=== $check"
  start=$SECONDS
  if timeout --kill-after=10 300 bash "$here/$check.sh"; then
    passed=$((passed + 1))
    echo "=== $check passed ($((SECONDS - start)) s)"
  else
    failed+=("$check")
    echo "=== $check FAILED ($((SECONDS - start)) s)"
  fi
done
[ ${#failed[@]} -eq 0 ] || echo "failed: ${failed[*]}"
echo "deploy: $passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
