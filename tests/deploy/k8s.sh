#!/bin/bash
# deploy/k8s: the kustomization lists every manifest, kustomize renders it, and each rendered
# object passes the Kubernetes schemas (kubernetes-models validation) and the typed interfaces
# (tsc --noEmit); the objects fit together (check-k8s-wiring.mjs). A copy with an unknown field
# and a wrong type shows that each of the two checks fails when it should.
# shellcheck source=tests/deploy/lib.sh
source "$(dirname "$0")/lib.sh"
need kubectl node npm
k8s=$repo/deploy/k8s

# kubectl's built-in kustomize; Debian has neither kustomize nor kubectl, this machine's image
# brings kubectl.
say "kustomize $(kubectl version --client 2>/dev/null | sed -n 's/^Kustomize Version: //p')"

# The pinned checkers (package-lock.json).
(cd "$deploy_tests" && npm ci --no-audit --no-fund --loglevel=error >/dev/null) || fail "npm ci in tests/deploy"

# Every manifest file is listed in resources: and every listed file exists.
listed=$(cd "$deploy_tests" && node -e '
  const { parse } = require("yaml");
  const k = parse(require("fs").readFileSync(process.argv[1], "utf8"));
  console.log((k.resources ?? []).slice().sort().join("\n"));' "$k8s/kustomization.yaml")
present=$(cd "$k8s" && ls -1 ./*.yaml | sed 's|^\./||' | grep -v '^kustomization\.yaml$' | sort)
[ "$listed" = "$present" ] || fail "kustomization.yaml lists [$(echo "$listed" | tr "\n" " ")], deploy/k8s has [$(echo "$present" | tr "\n" " ")]"

kubectl kustomize "$k8s" > "$scratch/rendered.yaml" || fail "kustomize could not render deploy/k8s"
mkdir "$scratch/good"
node "$deploy_tests/check-manifests.mjs" "$scratch/rendered.yaml" "$scratch/good" > "$scratch/good.out" ||
  { cat "$scratch/good.out"; fail "deploy/k8s does not pass the Kubernetes schemas"; }
sed "s/^/$check: /" "$scratch/good.out"
node "$deploy_tests/check-k8s-wiring.mjs" "$scratch/rendered.yaml" > "$scratch/wiring.out" ||
  { cat "$scratch/wiring.out"; fail "the objects of deploy/k8s do not fit together"; }
sed "s/^/$check: /" "$scratch/wiring.out"

# The broken copy: replicas as a string (a wrong type), a misspelt pod field (unknown), and a
# grace period shorter than the shutdown it must cover (valid, but wrong for this service).
cp -r "$k8s" "$scratch/broken"
sed -i -e 's/^  replicas: 3$/  replicas: "3"/' \
  -e 's/^      enableServiceLinks: false$/      enableServiceLinks: false\n      terminationGracePeriod: 40/' \
  -e 's/^      terminationGracePeriodSeconds: 40$/      terminationGracePeriodSeconds: 25/' \
  "$scratch/broken/deployment.yaml"
grep -q 'replicas: "3"' "$scratch/broken/deployment.yaml" && grep -q 'terminationGracePeriod: 40' "$scratch/broken/deployment.yaml" &&
  grep -q 'terminationGracePeriodSeconds: 25' "$scratch/broken/deployment.yaml" ||
  fail "could not break the copy of deployment.yaml (did its layout change?)"
kubectl kustomize "$scratch/broken" > "$scratch/broken.yaml" || fail "kustomize could not render the broken copy"
mkdir "$scratch/bad"
if node "$deploy_tests/check-manifests.mjs" "$scratch/broken.yaml" "$scratch/bad" > "$scratch/bad.out"; then
  cat "$scratch/bad.out"
  fail "the broken copy passed"
fi
grep -q '^schema: FAIL apps/v1 Deployment conservation: /spec/replicas must be integer' "$scratch/bad.out" ||
  { cat "$scratch/bad.out"; fail "the schema check missed replicas: \"3\""; }
grep -q "^types: FAIL .*error TS2322: Type 'string' is not assignable to type 'number'" "$scratch/bad.out" ||
  { cat "$scratch/bad.out"; fail "the type check missed replicas: \"3\""; }
grep -q "^types: FAIL .*error TS2353: .*'\"terminationGracePeriod\"' does not exist in type 'IPodSpec'" "$scratch/bad.out" ||
  { cat "$scratch/bad.out"; fail "the type check missed the unknown field terminationGracePeriod"; }
# The reason for the second check: the schemas let unknown fields through.
if grep -q '^schema: FAIL.*terminationGracePeriod' "$scratch/bad.out"; then
  say "note: the schema check now reports unknown fields too"
fi
if node "$deploy_tests/check-k8s-wiring.mjs" "$scratch/broken.yaml" > "$scratch/bad-wiring.out"; then
  fail "the wiring check passed the broken copy"
fi
grep -q '^wiring: FAIL terminationGracePeriodSeconds (25) exceeds preStop (10) + grace (20)' "$scratch/bad-wiring.out" ||
  { cat "$scratch/bad-wiring.out"; fail "the wiring check missed the short grace period"; }
say "broken copy: the schema, type and wiring checks each fail as they should"
say "ok"
