# Shared by the checks in tests/deploy; sourced, not run. Each check is a bash script that exits
# non-zero on the first fault, saying what it was.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
deploy_tests=$repo/tests/deploy
# The executable under test; make test-deploy passes the release build's.
BINARY=${BINARY:-$repo/build/release/conservation}
case "$BINARY" in /*) ;; *) BINARY=$PWD/$BINARY ;; esac
check=$(basename "$0" .sh)

say() { echo "$check: $*"; }
fail() { echo "$check: FAIL $*" >&2; exit 1; }

# A tool the check needs: missing is a failure, never a skip.
need() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (scripts/install-deps --deploy)"
  done
}

need_binary() {
  [ -x "$BINARY" ] || fail "no executable at $BINARY (make build, or set BINARY)"
}

# A TCP port on 127.0.0.1 that was free a moment ago: the kernel picks it, the probe closes it.
free_port() {
  node -e 'const s = require("net").createServer();
    s.listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });'
}

# wait_for SECONDS COMMAND...: runs COMMAND every 0.2 s until it succeeds; fails after SECONDS.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# A fresh directory removed when the check exits.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/conservation-$check.XXXXXX")
cleanups=()
on_exit() {
  local i
  for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do eval "${cleanups[i]}" || true; done
  rm -rf "$scratch"
}
trap on_exit EXIT
trap 'exit 130' INT TERM
# at_exit COMMAND: run COMMAND (one string) when the check exits, last registered first.
at_exit() { cleanups+=("$1"); }

# stop_child PID: SIGTERM, then SIGKILL after 5 s, for a process this check started.
stop_child() {
  local pid=$1 i
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# build_image: the image of $BINARY (deploy/image/build.sh) as $image, removed when the check exits.
build_image() {
  image=localhost/conservation:check-$check-$$
  at_exit "podman rmi -f $image >/dev/null 2>&1"
  BINARY=$BINARY IMAGE=$image "$repo/deploy/image/build.sh" || fail "deploy/image/build.sh"
}

# podman on this kind of machine: runc (crun fails on setrlimit), explicit limits, and the
# caller's own memory cgroup as parent (cgroup v1). Elsewhere the defaults do. Sets run_flags.
podman_run_flags() {
  run_flags=(--runtime runc --ulimit nofile=20000:20000 --ulimit nproc=32768:32768)
  local cgroup
  cgroup=$(awk -F: '$2 == "memory" { print $3 }' /proc/self/cgroup)
  [ -z "$cgroup" ] || run_flags+=(--cgroup-parent "$cgroup")
}
