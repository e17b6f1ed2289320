// deploy/kubernetes.yaml against what a cluster acts on, offline (podman
// plays the pods but ignores probes and Services):
// - each object against Kubernetes' API schema (kubernetes-models), and no
//   field the schema does not know: a cluster's strict validation refuses
//   one, and a lenient one drops it, a misspelt probe with it;
// - the relations between the objects: the Deployment's selector picks its
//   own pods, the Service's picks them too, and every port a cluster
//   reaches the server on (each probe's, the Service's targetPort) is the
//   one the server listens on, which is also the Service's own.
// The checks are then shown to refuse copies of the manifest broken on
// purpose, one fault each.
// Usage: NODE_PATH=MODULES node kubernetes_manifest_test.js MANIFEST PORT
"use strict";
const fs = require("fs");

let YAML;
try {
  YAML = require("yaml");
  require("kubernetes-models/package.json");
} catch {
  console.error("kubernetes_manifest_test: Kubernetes' API schema and the YAML " +
    "reader are not installed where NODE_PATH says " +
    `(${process.env.NODE_PATH}): run scripts/install_build_tools.sh manifest`);
  process.exit(1);
}

const [manifest, portText] = process.argv.slice(2);
const PORT = Number(portText);
if (!manifest || !Number.isInteger(PORT) || PORT <= 0) {
  console.error("usage: kubernetes_manifest_test.js MANIFEST PORT");
  process.exit(2);
}

function objectsOf(text) {
  const documents = YAML.parseAllDocuments(text);
  const errors = documents.flatMap((d) => d.errors.map((e) => e.message));
  if (errors.length > 0) {
    throw new Error(`not YAML: ${errors.join("; ")}`);
  }
  return documents.map((d) => d.toJS()).filter((o) => o !== null);
}

// The model of the object's kind, which validates against its schema.
function modelOf(object) {
  try {
    const module = require(`kubernetes-models/${object.apiVersion}/${object.kind}`);
    return module[object.kind];
  } catch {
    return undefined;
  }
}

// The schema's validator reads every field the schema has, wherever the
// object holds one: a field it never read is one the API does not know.
function unknownFields(model, object) {
  const read = new Set();
  const traced = (value, path) =>
    value === null || typeof value !== "object"
      ? value
      : new Proxy(value, {
          get(target, key, receiver) {
            const field = Reflect.get(target, key, receiver);
            if (typeof key !== "string" || !Object.hasOwn(target, key)) {
              return field;
            }
            read.add(`${path}/${key}`);
            return traced(field, `${path}/${key}`);
          },
        });
  model.prototype.validate.call(traced(object, ""));
  const unread = [];
  const walk = (value, path) => {
    if (value === null || typeof value !== "object") {
      return;
    }
    for (const key of Object.keys(value)) {
      const field = `${path}/${key}`;
      if (read.has(field)) {
        walk(value[key], field);
      } else {
        unread.push(field);
      }
    }
  };
  walk(object, "");
  return unread;
}

// A LabelSelector (matchLabels and matchExpressions) against labels.
function selects(selector, labels) {
  if (!selector) {
    return false;
  }
  const has = (key) => Object.hasOwn(labels, key);
  const plain = Object.entries(selector.matchLabels || {}).every(
    ([key, value]) => labels[key] === value);
  const expressions = (selector.matchExpressions || []).every((e) => {
    switch (e.operator) {
      case "In": return has(e.key) && e.values.includes(labels[e.key]);
      case "NotIn": return !has(e.key) || !e.values.includes(labels[e.key]);
      case "Exists": return has(e.key);
      case "DoesNotExist": return !has(e.key);
      default: return false;
    }
  });
  return plain && expressions;
}

// A port as a probe or a targetPort names it: a number, or the name of one
// of the container's ports.
function portNumber(port, containers) {
  if (typeof port === "number") {
    return port;
  }
  const named = containers.flatMap((c) => c.ports || [])
    .find((p) => p.name === port);
  return named ? named.containerPort : undefined;
}

const PROBES = ["startupProbe", "readinessProbe", "livenessProbe"];

// What a cluster would do wrong with these objects, one line each.
function problemsOf(objects) {
  const problems = [];
  for (const [i, object] of objects.entries()) {
    const name = `${object.kind} ${object.metadata && object.metadata.name}`;
    const model = modelOf(object);
    if (!model) {
      problems.push(`${name}: no such kind in the API: ${object.apiVersion} ${object.kind}`);
      continue;
    }
    try {
      model.prototype.validate.call(object);
    } catch (error) {
      problems.push(`${name}: ${error.message}`);
      continue;
    }
    for (const field of unknownFields(model, object)) {
      problems.push(`${name}: ${field}: a field the API does not know (object ${i + 1})`);
    }
  }
  const namespace = (o) => (o.metadata && o.metadata.namespace) || "default";
  const deployments = objects.filter((o) => o.kind === "Deployment");
  const services = objects.filter((o) => o.kind === "Service");
  if (deployments.length === 0 || services.length === 0) {
    problems.push("not a Deployment and a Service");
  }
  for (const d of deployments) {
    const pod = (d.spec && d.spec.template) || {};
    const labels = (pod.metadata && pod.metadata.labels) || {};
    if (!selects(d.spec && d.spec.selector, labels)) {
      problems.push(`Deployment ${d.metadata.name}: its selector picks none of its own pods`);
    }
    const containers = (pod.spec && pod.spec.containers) || [];
    for (const c of containers) {
      for (const kind of PROBES.filter((k) => c[k])) {
        // No shell in the image for exec, and an echo is no HTTP answer.
        const socket = c[kind].tcpSocket;
        const port = socket && portNumber(socket.port, [c]);
        if (port !== PORT) {
          problems.push(`Deployment ${d.metadata.name}, container ${c.name}: ` +
            `its ${kind} is not a TCP connection to port ${PORT} ` +
            `(${JSON.stringify(c[kind])})`);
        }
      }
    }
  }
  for (const s of services) {
    const wanted = (s.spec && s.spec.selector) || {};
    const pods = deployments.filter((d) =>
      namespace(d) === namespace(s) && Object.keys(wanted).length > 0 &&
      selects({ matchLabels: wanted },
        (d.spec.template.metadata && d.spec.template.metadata.labels) || {}));
    if (pods.length === 0) {
      problems.push(`Service ${s.metadata.name}: its selector ` +
        `${JSON.stringify(wanted)} selects no pod of the manifest`);
    }
    const containers = pods.flatMap((d) => d.spec.template.spec.containers);
    const ports = (s.spec && s.spec.ports) || [];
    if (ports.length === 0) {
      problems.push(`Service ${s.metadata.name}: no port`);
    }
    for (const p of ports) {
      const target = portNumber(p.targetPort === undefined ? p.port : p.targetPort,
        containers);
      if (target !== PORT || p.port !== PORT || (p.protocol || "TCP") !== "TCP") {
        problems.push(`Service ${s.metadata.name}: port ${JSON.stringify(p)} ` +
          `does not lead TCP port ${PORT} to the server's ${PORT}`);
      }
    }
  }
  return problems;
}

const objects = objectsOf(fs.readFileSync(manifest, "utf8"));
const failures = problemsOf(objects).map((p) => `${manifest}: ${p}`);

// Each fault the checks must see, on a copy of the manifest: [what, the
// change, a word of what the check must say].
const container = (o) => o[0].spec.template.spec.containers[0];
const service = (o) => o.find((x) => x.kind === "Service");
const FAULTS = [
  ["a readiness probe on another port",
    (o) => { container(o).readinessProbe.tcpSocket.port = PORT + 1; }, "readinessProbe"],
  ["a liveness probe on another port",
    (o) => { container(o).livenessProbe.tcpSocket.port = PORT - 1; }, "livenessProbe"],
  ["a probe by HTTP",
    (o) => { container(o).readinessProbe = { httpGet: { port: PORT } }; }, "readinessProbe"],
  ["a probe on a port name no container has",
    (o) => { container(o).livenessProbe.tcpSocket.port = "echo"; }, "livenessProbe"],
  ["a targetPort other than the server's",
    (o) => { service(o).spec.ports[0].targetPort = PORT + 1; }, "targetPort"],
  ["a targetPort by a name no container has",
    (o) => { service(o).spec.ports[0].targetPort = "echo"; }, "targetPort"],
  ["a Service without a port",
    (o) => { delete service(o).spec.ports; }, "no port"],
  ["a Service on another port",
    (o) => { service(o).spec.ports[0].port = 80; }, "\"port\":80"],
  ["a Service selector that matches no pod",
    (o) => { service(o).spec.selector["app.kubernetes.io/name"] = "echo"; }, "selects no pod"],
  ["a Service selector with a label the pods lack",
    (o) => { service(o).spec.selector.tier = "echo"; }, "selects no pod"],
  ["a Service in another namespace",
    (o) => { service(o).metadata.namespace = "other"; }, "selects no pod"],
  ["a Deployment whose selector misses its pods",
    (o) => { o[0].spec.selector.matchLabels.tier = "echo"; }, "none of its own pods"],
  ["a field of the wrong type",
    (o) => { o[0].spec.replicas = "2"; }, "must be integer"],
  ["a required field missing",
    (o) => { delete container(o).name; }, "required property name"],
  ["a misspelt probe",
    (o) => {
      container(o).readinesProbe = container(o).readinessProbe;
      delete container(o).readinessProbe;
    }, "/readinesProbe: a field the API does not know"],
  ["a misspelt field of the Service",
    (o) => { service(o).spec.selektor = service(o).spec.selector; }, "/spec/selektor"],
  ["an unknown kind", (o) => { service(o).kind = "Servise"; }, "no such kind"],
];
for (const [what, change, says] of FAULTS) {
  const broken = structuredClone(objects);
  try {
    change(broken);
  } catch (error) {
    failures.push(`${what}: cannot be made on this manifest (${error.message})`);
    continue;
  }
  const problems = problemsOf(broken);
  if (!problems.some((p) => p.includes(says))) {
    failures.push(`${what}: not seen (wanted '${says}' in: ${problems.join(" | ") || "nothing"})`);
  }
}

for (const failure of failures) {
  console.error(`kubernetes_manifest_test: ${failure}`);
}
if (failures.length > 0) {
  process.exit(1);
}
console.log(`kubernetes_manifest_test: ${objects.length} objects valid against ` +
  `the API's schema, ports and selectors consistent with port ${PORT}; ` +
  `${FAULTS.length} broken copies refused`);
