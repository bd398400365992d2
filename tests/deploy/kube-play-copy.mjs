// The copy of the rendered manifests that kube.sh plays with podman: everything as rendered but
// for what a shared machine needs. One replica (podman makes a pod per replica, and they would
// all take the same host ports), a name of its own, the image just built, and each container
// port published on a free port of 127.0.0.1 only (podman publishes every containerPort, on all
// interfaces unless hostIP says otherwise).
//
//   node kube-play-copy.mjs RENDERED.yaml NAME IMAGE HTTP_PORT METRICS_PORT > PLAYED.yaml
import { readFileSync } from "node:fs";
import { parseAllDocuments, stringify } from "yaml";

const [file, name, image, httpPort, metricsPort] = process.argv.slice(2);
const hostPorts = { http: Number(httpPort), metrics: Number(metricsPort) };
const objects = parseAllDocuments(readFileSync(file, "utf8"))
  .map((d) => d.toJS())
  .filter(Boolean);
const deployments = objects.filter((o) => o.kind === "Deployment");
if (deployments.length !== 1) throw new Error(`want one Deployment, found ${deployments.length}`);
const deployment = deployments[0];
deployment.metadata.name = name;
deployment.spec.replicas = 1;
for (const container of deployment.spec.template.spec.containers) {
  container.image = image;
  for (const port of container.ports ?? []) {
    if (!(port.name in hostPorts)) throw new Error(`no host port for the container port ${port.name}`);
    port.hostIP = "127.0.0.1";
    port.hostPort = hostPorts[port.name];
  }
}
process.stdout.write(objects.map((o) => stringify(o)).join("---\n"));
