// Checks what the schemas cannot: that the rendered objects of deploy/k8s fit together and fit
// the service. Selectors that match the pods, ports that exist, a grace period longer than the
// shutdown it must cover, the security settings the image relies on.
//
//   node check-k8s-wiring.mjs RENDERED.yaml
//
// Prints each problem; exits 1 if there is one.
import { readFileSync } from "node:fs";
import { parseAllDocuments } from "yaml";

const objects = parseAllDocuments(readFileSync(process.argv[2], "utf8"))
  .map((d) => d.toJS())
  .filter(Boolean);
const problems = [];
const expect = (condition, message) => {
  if (!condition) problems.push(message);
};
const one = (apiVersion, kind) => {
  const found = objects.filter((o) => o.apiVersion === apiVersion && o.kind === kind);
  expect(found.length === 1, `want exactly one ${apiVersion} ${kind}, found ${found.length}`);
  return found[0];
};
const matches = (selector, labels) =>
  selector !== undefined &&
  Object.keys(selector).length > 0 &&
  Object.entries(selector).every(([key, value]) => labels?.[key] === value);

const deployment = one("apps/v1", "Deployment");
const service = one("v1", "Service");
const hpa = one("autoscaling/v2", "HorizontalPodAutoscaler");
const pdb = one("policy/v1", "PodDisruptionBudget");
if (!deployment || !service || !hpa || !pdb) {
  for (const problem of problems) console.log(problem);
  process.exit(1);
}

const pod = deployment.spec.template;
const podLabels = pod.metadata?.labels;
const containers = pod.spec.containers ?? [];
expect(containers.length === 1, "the pod has one container, the service");
const container = containers[0] ?? {};
const env = Object.fromEntries((container.env ?? []).map((e) => [e.name, e.value]));
const ports = Object.fromEntries((container.ports ?? []).map((p) => [p.name, p.containerPort]));

expect(deployment.spec.replicas === 3, "3 replicas");
expect(matches(deployment.spec.selector?.matchLabels, podLabels), "the Deployment's selector matches its pods");
expect(matches(service.spec.selector, podLabels), "the Service's selector matches the pods");
expect(matches(pdb.spec.selector?.matchLabels, podLabels), "the PodDisruptionBudget's selector matches the pods");

// Ports: the service listens on PORT, the metrics on the port of CONSERVATION_METRICS_ADDR.
expect(env.PORT === String(ports.http), `PORT (${env.PORT}) is the container port "http" (${ports.http})`);
const metricsPort = /^(?:\[[^\]]*\]|[^:]*):(\d+)$/.exec(env.CONSERVATION_METRICS_ADDR ?? "")?.[1];
expect(metricsPort === "9464", `CONSERVATION_METRICS_ADDR listens on 9464 (${env.CONSERVATION_METRICS_ADDR})`);
expect(/^:\d+$/.test(env.CONSERVATION_METRICS_ADDR ?? ""), "the metrics listener takes every interface, or the pod IP cannot be scraped");
expect(String(ports.metrics) === metricsPort, `the container port "metrics" (${ports.metrics}) is the metrics listener's`);
const annotations = pod.metadata?.annotations ?? {};
expect(annotations["prometheus.io/scrape"] === "true", "prometheus.io/scrape is \"true\"");
expect(annotations["prometheus.io/port"] === metricsPort, "prometheus.io/port names the metrics port");
expect(annotations["prometheus.io/path"] === "/metrics", "prometheus.io/path is /metrics");
for (const port of service.spec.ports ?? []) {
  const target = port.targetPort;
  const known = typeof target === "string" ? target in ports : Object.values(ports).includes(target);
  expect(known, `the Service port ${port.name} targets a container port (${target})`);
}

// Probes: a greeting path on the service's port (every path that is not a report answers 200).
for (const name of ["readinessProbe", "livenessProbe"]) {
  const probe = container[name]?.httpGet;
  expect(probe !== undefined, `${name} is an httpGet`);
  if (!probe) continue;
  expect(probe.port === "http" || probe.port === ports.http, `${name} asks the service's port`);
  expect(!String(probe.path).startsWith("/conservation/"), `${name} asks a greeting path, not a report that waits on upstream`);
}

// Shutdown: the pod must outlive the preStop pause plus the service's own grace.
const preStop = container.lifecycle?.preStop?.sleep?.seconds;
const grace = Number(env.CONSERVATION_SHUTDOWN_GRACE_SECONDS ?? 20);
expect(Number.isInteger(preStop) && preStop > 0, "preStop sleeps (no shell in the image for exec sleep)");
expect(
  pod.spec.terminationGracePeriodSeconds > (preStop ?? 0) + grace,
  `terminationGracePeriodSeconds (${pod.spec.terminationGracePeriodSeconds}) exceeds preStop (${preStop}) + grace (${grace})`,
);

// Resources: both requests and limits for both CPU and memory.
for (const kind of ["requests", "limits"]) {
  for (const resource of ["cpu", "memory"]) {
    expect(container.resources?.[kind]?.[resource] !== undefined, `resources.${kind}.${resource} is set`);
  }
}

// Security: the image's user, a read-only root, nothing to escalate to.
const podSecurity = pod.spec.securityContext ?? {};
const security = { ...podSecurity, ...(container.securityContext ?? {}) };
expect(security.runAsNonRoot === true, "runAsNonRoot");
expect(security.runAsUser === 10001, "runAsUser 10001, the image's user");
expect(security.readOnlyRootFilesystem === true, "readOnlyRootFilesystem");
expect(security.allowPrivilegeEscalation === false, "allowPrivilegeEscalation false");
expect(JSON.stringify(security.capabilities?.drop) === '["ALL"]', "capabilities drop ALL");
expect(!security.capabilities?.add?.length, "no capability added");
expect(security.seccompProfile?.type === "RuntimeDefault", "seccompProfile RuntimeDefault");

// Autoscaling: this Deployment, on CPU, never below the replicas the PodDisruptionBudget expects.
const target = hpa.spec.scaleTargetRef;
expect(target.kind === "Deployment" && target.name === deployment.metadata.name && target.apiVersion === "apps/v1",
  "the HorizontalPodAutoscaler scales the Deployment");
expect(
  hpa.spec.metrics?.some((m) => m.type === "Resource" && m.resource?.name === "cpu" && m.resource?.target?.type === "Utilization"),
  "the HorizontalPodAutoscaler scales on CPU utilisation",
);
expect(hpa.spec.minReplicas >= deployment.spec.replicas, "minReplicas is at least the Deployment's replicas");
expect(hpa.spec.maxReplicas > hpa.spec.minReplicas, "maxReplicas above minReplicas");
expect(pdb.spec.maxUnavailable !== undefined || pdb.spec.minAvailable !== undefined, "the PodDisruptionBudget bounds disruption");

for (const problem of problems) console.log(`wiring: FAIL ${problem}`);
if (problems.length === 0) console.log("wiring: ok");
process.exit(problems.length === 0 ? 0 : 1);
