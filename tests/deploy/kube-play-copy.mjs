// The copy of the rendered manifests that kube.sh plays with podman: everything as rendered but
// for what a shared machine needs. One replica (podman makes a pod per replica, and they would
// all take the same host ports), a name of its own, the image just built, and each container
// port published on a free port of 127.0.0.1 only (podman publishes every containerPort, on all
// interfaces unless hostIP says otherwise). Beside the service runs the mock upstream, from
// UPSTREAM_IMAGE, as a second container of the pod: the service reaches it over the pod's
// loopback, so a report can wait on an answer the mock delays. It publishes nothing.
//
//   node kube-play-copy.mjs RENDERED.yaml NAME IMAGE HTTP_PORT METRICS_PORT UPSTREAM_IMAGE > PLAYED.yaml
import { readFileSync } from "node:fs";
import { parseAllDocuments, stringify } from "yaml";

const [file, name, image, httpPort, metricsPort, upstreamImage] = process.argv.slice(2);
if (!upstreamImage) throw new Error("usage: RENDERED NAME IMAGE HTTP_PORT METRICS_PORT UPSTREAM_IMAGE");
const hostPorts = { http: Number(httpPort), metrics: Number(metricsPort) };
// Inside the pod only: neither of the service's ports.
const upstreamPort = 18080;
const objects = parseAllDocuments(readFileSync(file, "utf8"))
  .map((d) => d.toJS())
  .filter(Boolean);
const deployments = objects.filter((o) => o.kind === "Deployment");
if (deployments.length !== 1) throw new Error(`want one Deployment, found ${deployments.length}`);
const deployment = deployments[0];
deployment.metadata.name = name;
deployment.spec.replicas = 1;
const pod = deployment.spec.template.spec;
if (pod.containers.length !== 1) throw new Error(`want one container, found ${pod.containers.length}`);
const service = pod.containers[0];
service.image = image;
for (const port of service.ports ?? []) {
  if (!(port.name in hostPorts)) throw new Error(`no host port for the container port ${port.name}`);
  port.hostIP = "127.0.0.1";
  port.hostPort = hostPorts[port.name];
}
const upstream = `http://127.0.0.1:${upstreamPort}/`;
service.env = [
  ...(service.env ?? []),
  { name: "CONSERVATION_GBIF_URL", value: upstream },
  { name: "CONSERVATION_RESTCOUNTRIES_URL", value: upstream },
];
pod.containers.push({
  name: "upstream",
  image: upstreamImage,
  imagePullPolicy: "IfNotPresent",
  args: ["--host", "127.0.0.1", "--http-port", String(upstreamPort), "--no-tls", "--fixtures-dir", "/fixtures"],
  securityContext: structuredClone(service.securityContext),
});
process.stdout.write(objects.map((o) => stringify(o)).join("---\n"));
