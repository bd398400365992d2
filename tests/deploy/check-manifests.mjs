// Checks Kubernetes manifests offline against the API schemas of the pinned kubernetes-models
// package, in two ways that catch different faults:
//   schema  each object through the package's JSON-schema validation: types, required fields,
//           formats and enumerations (the Kubernetes schemas allow unknown fields, so these pass);
//   types   a generated TypeScript file assigns each object, as an object literal, to the
//           package's interface for its kind, and tsc --noEmit checks it: unknown fields (excess
//           properties) and wrong types, at any depth.
//
//   node check-manifests.mjs MANIFESTS.yaml WORKDIR
//
// MANIFESTS.yaml holds one or more YAML documents (kustomize's output). WORKDIR receives the
// generated TypeScript. Prints one line per object and check; exits 1 if any check failed.
import { readFileSync, writeFileSync, symlinkSync, existsSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { parseAllDocuments } from "yaml";

const here = dirname(fileURLToPath(import.meta.url));
const [manifestsPath, workdir] = process.argv.slice(2);
if (!manifestsPath || !workdir) {
  console.error("usage: node check-manifests.mjs MANIFESTS.yaml WORKDIR");
  process.exit(2);
}

const objects = [];
for (const document of parseAllDocuments(readFileSync(manifestsPath, "utf8"))) {
  if (document.errors.length > 0) {
    console.error(`yaml: FAIL ${document.errors.map((e) => e.message).join("; ")}`);
    process.exit(1);
  }
  const object = document.toJS();
  if (object !== null && object !== undefined) objects.push(object);
}
if (objects.length === 0) {
  console.error(`yaml: FAIL no object in ${manifestsPath}`);
  process.exit(1);
}

// "apps/v1" + "Deployment" -> kubernetes-models/apps/v1/Deployment; "v1" -> kubernetes-models/v1.
const modulePath = (object) => `kubernetes-models/${object.apiVersion}/${object.kind}`;
const label = (object) => `${object.apiVersion} ${object.kind} ${object.metadata?.name ?? "(no name)"}`;

let failed = false;

for (const object of objects) {
  if (typeof object.apiVersion !== "string" || typeof object.kind !== "string") {
    console.log(`schema: FAIL ${JSON.stringify(object).slice(0, 80)}: no apiVersion or kind`);
    failed = true;
    continue;
  }
  let model;
  try {
    model = await import(modulePath(object));
  } catch {
    console.log(`schema: FAIL ${label(object)}: kubernetes-models has no such kind`);
    failed = true;
    continue;
  }
  try {
    new model[object.kind](object).validate();
    console.log(`schema: ok   ${label(object)}`);
  } catch (error) {
    const details = (error.errors ?? []).map((e) => `${e.instancePath || "/"} ${e.message}`);
    console.log(`schema: FAIL ${label(object)}: ${details.join("; ") || error.message}`);
    failed = true;
  }
}

// One typed constant per object. JSON is valid TypeScript for these literals.
const lines = [];
objects.forEach((object, index) => {
  if (typeof object.kind !== "string" || typeof object.apiVersion !== "string") return;
  lines.push(`import type { I${object.kind} as T${index} } from "${modulePath(object)}";`);
});
objects.forEach((object, index) => {
  if (typeof object.kind !== "string" || typeof object.apiVersion !== "string") return;
  lines.push(`// ${label(object)}`);
  lines.push(`export const object${index}: T${index} = ${JSON.stringify(object, null, 2)};`);
});
writeFileSync(join(workdir, "manifests.ts"), lines.join("\n") + "\n");
writeFileSync(
  join(workdir, "tsconfig.json"),
  JSON.stringify({
    compilerOptions: {
      strict: true,
      noEmit: true,
      skipLibCheck: true,
      target: "ES2022",
      module: "ESNext",
      moduleResolution: "Bundler",
      types: [],
    },
    files: ["manifests.ts"],
  }),
);
if (!existsSync(join(workdir, "node_modules"))) symlinkSync(join(here, "node_modules"), join(workdir, "node_modules"));

const tsc = join(here, "node_modules", "typescript", "bin", "tsc");
try {
  execFileSync(process.execPath, [tsc, "-p", "tsconfig.json", "--pretty", "false"], {
    cwd: workdir,
    encoding: "utf8",
    stdio: ["ignore", "pipe", "pipe"],
  });
  console.log(`types: ok   ${objects.length} objects`);
} catch (error) {
  const output = `${error.stdout ?? ""}${error.stderr ?? ""}`.trim();
  for (const line of output.split("\n")) console.log(`types: FAIL ${line}`);
  failed = true;
}

process.exit(failed ? 1 : 0);
