// Renders a kustomization folder (deploy/kubernetes) with `kubectl kustomize`,
// validates every rendered object against the Kubernetes models
// (kubernetes-models), then checks the rules our fleet jobs rely on. Usage:
//   NODE_PATH=<folder with kubernetes-models and js-yaml> node check_manifests.js <kustomization folder>
// The folder needs its meterops.env (copy meterops.env.example); KUBECTL names
// another kubectl. Prints one line per problem and exits 1 when there is any.
// Key values are never printed: not the Secret's data, not kustomize's errors.
"use strict";
const fs = require("fs");
const path = require("path");
const { execFileSync } = require("child_process");
const yaml = require("js-yaml");

const folder = process.argv[2];
const problems = [];
let cronJobs = 0;

// Keys the programs read from the Secret; meterops.env must give each one.
const secretKeys = ["SUPABASE_ANON_KEY", "FLOWS_ROLE_KEY", "PUBLIC_BACKEND_ROLE_KEY", "FLY_API_TOKEN"];
// Exit statuses by program: those that would end the same way on every retry
// (missing settings, a usage error, an unknown ESCO) fail the Job at once; the
// rest are retried. wallet_floor_job's 5 is also a lost database and 6 any failure.
const exitStatuses = {
  default: { fail: [2, 3, 4, 5, 10, 11], retry: [1] },
  wallet_floor_job: { fail: [2, 3, 4], retry: [1, 5, 6] },
};
// The user of the meterops image.
const imageUser = 65532;
const tlsSettings = ["MEDIATOR_CA_CERT", "MEDIATOR_CLIENT_CERT", "MEDIATOR_CLIENT_KEY"];

function model(apiVersion, kind) {
  const [group, version] = apiVersion.includes("/") ? apiVersion.split("/") : ["", apiVersion];
  const mod = require(`kubernetes-models/${group ? group + "/" : ""}${version}/${kind}`);
  return mod[kind] || mod.default;
}

function loadDocs(text, where) {
  try {
    return yaml.loadAll(text).filter((d) => d !== null && d !== undefined);
  } catch (e) {
    problems.push(`${where}: not YAML: ${e.message.split("\n")[0]}`);
    return [];
  }
}

// KEY=value lines of an env file, as kustomize reads them.
function envFile(file) {
  const entries = new Map();
  if (!fs.existsSync(file)) return null;
  for (const line of fs.readFileSync(file, "utf8").split("\n")) {
    const t = line.trim();
    if (!t || t.startsWith("#")) continue;
    const at = t.indexOf("=");
    entries.set(at < 0 ? t : t.slice(0, at), at < 0 ? "" : t.slice(at + 1));
  }
  return entries;
}

// ---- The source folder: what is tracked and how the Secret is made.

const kustomization = loadDocs(fs.readFileSync(path.join(folder, "kustomization.yaml"), "utf8"), "kustomization.yaml")[0] || {};
const listed = new Set(kustomization.resources || []);
for (const file of fs.readdirSync(folder).filter((f) => f.endsWith(".yaml") && f !== "kustomization.yaml").sort()) {
  if (!listed.has(file)) problems.push(`kustomization.yaml: does not list ${file}`);
  for (const doc of loadDocs(fs.readFileSync(path.join(folder, file), "utf8"), file)) {
    if (doc.kind === "Secret") {
      problems.push(`${file}: a Secret in a tracked file; keys come from meterops.env through the secretGenerator`);
    }
  }
}
const generator = (kustomization.secretGenerator || []).find((g) => g.name === "meterops-keys");
if (!generator || ![].concat(generator.env || [], generator.envs || []).includes("meterops.env")) {
  problems.push("kustomization.yaml: the Secret meterops-keys must come from meterops.env (secretGenerator)");
}
const example = envFile(path.join(folder, "meterops.env.example"));
if (!example) {
  problems.push("meterops.env.example is missing");
} else {
  for (const key of secretKeys) if (!example.has(key)) problems.push(`meterops.env.example: lacks ${key}`);
  for (const [key, value] of example) if (value !== "") problems.push(`meterops.env.example: ${key} has a value; leave it empty`);
}
// Every value of meterops.env, and every line of it that is no KEY=value, is
// hidden in what this prints (kustomize quotes a line it cannot read).
const secretValues = [];
for (const [key, value] of envFile(path.join(folder, "meterops.env")) || new Map()) {
  secretValues.push(value, /^[-._a-zA-Z][-._a-zA-Z0-9]*$/.test(key) ? "" : key);
}
secretValues.splice(0, secretValues.length, ...secretValues.filter((v) => v.length >= 3).sort((a, b) => b.length - a.length));
const masked = (text) => secretValues.reduce((t, v) => t.split(v).join("***"), text);

// ---- The rendered objects.

let rendered = [];
try {
  const text = execFileSync(process.env.KUBECTL || "kubectl", ["kustomize", folder], {
    encoding: "utf8",
    stdio: ["ignore", "pipe", "pipe"],
    maxBuffer: 64 << 20,
  });
  rendered = loadDocs(text, "rendered output");
} catch (e) {
  const why = masked(String(e.stderr || e.message)).trim().split("\n").slice(-3).join(" / ");
  problems.push(`kubectl kustomize ${path.basename(folder)} failed: ${why}`);
}

const objects = [];
for (const doc of rendered) {
  const where = `${doc.kind} ${doc.metadata && doc.metadata.name}`;
  if (!doc.apiVersion || !doc.kind) {
    problems.push("a rendered document without apiVersion and kind");
    continue;
  }
  let Model;
  try {
    Model = model(doc.apiVersion, doc.kind);
  } catch (e) {
    problems.push(`${where}: no Kubernetes model for ${doc.apiVersion} ${doc.kind}`);
    continue;
  }
  try {
    new Model(doc).validate();
  } catch (e) {
    // A Secret's message could name its data.
    problems.push(`${where}: ${doc.kind === "Secret" ? "does not validate against its model" : e.message}`);
    continue;
  }
  objects.push(doc);
}

const namespaces = new Set(objects.filter((o) => o.kind === "Namespace").map((o) => o.metadata.name));
const find = (kind, namespace, name) =>
  objects.find((o) => o.kind === kind && o.metadata.namespace === namespace && o.metadata.name === name);
for (const o of objects) {
  if (o.kind === "Namespace") continue;
  const ns = o.metadata.namespace;
  if (!ns) problems.push(`${o.kind} ${o.metadata.name}: no namespace; the kustomization must set one`);
  else if (!namespaces.has(ns)) problems.push(`${o.kind} ${o.metadata.name}: namespace ${ns} is not created here`);
}

const settingsMap = objects.find((o) => o.kind === "ConfigMap" && o.metadata.name === "meterops-settings");
const settings = (settingsMap && settingsMap.data) || {};
if (!settingsMap) problems.push("no ConfigMap meterops-settings");
for (const [key, value] of Object.entries(settings)) {
  // A *_KEY setting may name a file (MEDIATOR_CLIENT_KEY); a key itself belongs in the Secret.
  if (/KEY|TOKEN|PASSWORD/.test(key) && !String(value).startsWith("/")) {
    problems.push(`ConfigMap meterops-settings: ${key} in clear; it belongs in meterops.env`);
  }
}
const keysName = (name) => name === "meterops-keys" || /^meterops-keys-[a-z0-9]{10}$/.test(name);
const keys = objects.find((o) => o.kind === "Secret" && keysName(o.metadata.name));
if (!keys) {
  problems.push("no Secret meterops-keys rendered");
} else {
  const has = new Set(Object.keys(keys.data || {}).concat(Object.keys(keys.stringData || {})));
  for (const key of secretKeys) if (!has.has(key)) problems.push(`Secret meterops-keys lacks ${key} (see meterops.env.example)`);
}

// METRICS_PUSHGATEWAY must reach a Service rendered here (by its cluster DNS name).
if (settings.METRICS_PUSHGATEWAY) {
  const m = /^https?:\/\/([^/:]+)(?::(\d+))?/.exec(settings.METRICS_PUSHGATEWAY);
  const [name, ns] = m ? m[1].split(".") : [];
  const service = m && find("Service", ns || (settingsMap && settingsMap.metadata.namespace), name);
  const port = m && Number(m[2] || (settings.METRICS_PUSHGATEWAY.startsWith("https") ? 443 : 80));
  if (!service || !(service.spec.ports || []).some((p) => p.port === port)) {
    problems.push(`ConfigMap meterops-settings: METRICS_PUSHGATEWAY ${settings.METRICS_PUSHGATEWAY} names no Service port rendered here`);
  }
}

function imagePinned(image) {
  if (/@sha256:[0-9a-f]{64}$/.test(image)) return true;
  const tag = /:([^:/]+)$/.exec(image);
  return tag !== null && tag[1] !== "latest";
}

// The action podFailurePolicy takes when `container` ends with `status`.
function failureAction(policy, container, status) {
  for (const rule of (policy && policy.rules) || []) {
    const on = rule.onExitCodes;
    if (!on || (on.containerName && on.containerName !== container)) continue;
    const listed = (on.values || []).includes(status);
    if (on.operator === "In" ? listed : !listed) return rule.action;
  }
  return "Count";
}

function checkReference(where, ns, kind, ref) {
  if (!ref || ref.optional) return;
  if (!find(kind, ns, ref.name)) problems.push(`${where}: ${kind} ${ref.name} is not rendered here (and not optional)`);
}

// Rules for every pod: hardened, bounded, pinned.
function checkPod(where, ns, pod) {
  const sc = pod.securityContext || {};
  if (pod.automountServiceAccountToken !== false) problems.push(`${where}: automountServiceAccountToken must be false`);
  if (sc.runAsNonRoot !== true) problems.push(`${where}: securityContext.runAsNonRoot must be true`);
  if (!(sc.runAsUser > 0) || !(sc.runAsGroup > 0)) problems.push(`${where}: securityContext.runAsUser and runAsGroup must be set, not root`);
  if (!(sc.fsGroup > 0)) problems.push(`${where}: securityContext.fsGroup must be set`);
  if (!sc.seccompProfile || sc.seccompProfile.type !== "RuntimeDefault") {
    problems.push(`${where}: securityContext.seccompProfile must be RuntimeDefault`);
  }
  for (const c of (pod.initContainers || []).concat(pod.containers || [])) {
    const at = `${where}: container ${c.name}`;
    const csc = c.securityContext || {};
    if (csc.readOnlyRootFilesystem !== true) problems.push(`${at}: readOnlyRootFilesystem must be true`);
    if (csc.allowPrivilegeEscalation !== false) problems.push(`${at}: allowPrivilegeEscalation must be false`);
    if (!csc.capabilities || !(csc.capabilities.drop || []).includes("ALL")) problems.push(`${at}: capabilities must drop ALL`);
    const r = c.resources || {};
    for (const [part, name] of [["requests", "cpu"], ["requests", "memory"], ["limits", "memory"]]) {
      if (!r[part] || r[part][name] === undefined) problems.push(`${at}: resources.${part}.${name} must be set`);
    }
    if (!imagePinned(c.image || "")) problems.push(`${at}: image ${c.image} must be pinned by a version tag or digest`);
    for (const e of c.envFrom || []) {
      checkReference(at, ns, "ConfigMap", e.configMapRef);
      checkReference(at, ns, "Secret", e.secretRef);
    }
  }
  for (const v of pod.volumes || []) {
    if (v.secret) checkReference(`${where}: volume ${v.name}`, ns, "Secret", { name: v.secret.secretName, optional: v.secret.optional });
    if (v.configMap) checkReference(`${where}: volume ${v.name}`, ns, "ConfigMap", v.configMap);
    for (const s of (v.projected && v.projected.sources) || []) {
      checkReference(`${where}: volume ${v.name}`, ns, "Secret", s.secret);
      checkReference(`${where}: volume ${v.name}`, ns, "ConfigMap", s.configMap);
    }
  }
}

// The file a volume mounted at `dir` offers as `file`, with its mode.
function volumeFile(pod, volumeName, file) {
  const v = (pod.volumes || []).find((x) => x.name === volumeName);
  if (!v) return null;
  const sources = v.projected ? v.projected.sources || [] : v.secret ? [{ secret: v.secret }] : [];
  const defaultMode = v.projected ? v.projected.defaultMode : v.secret && v.secret.defaultMode;
  for (const s of sources) {
    const from = s.secret || s.configMap;
    for (const item of (from && from.items) || []) {
      if (item.path === file) return { mode: item.mode !== undefined ? item.mode : defaultMode !== undefined ? defaultMode : 0o644 };
    }
  }
  return null;
}

// Rules for the meterops containers: their settings, the TLS files, a writable /tmp.
function checkProgram(where, pod, c, shards) {
  const at = `${where}: container ${c.name}`;
  if ((pod.securityContext || {}).runAsUser !== imageUser || (pod.securityContext || {}).runAsGroup !== imageUser) {
    problems.push(`${where}: runAsUser and runAsGroup must be ${imageUser}, the image's user`);
  }
  const shardCount = (c.env || []).find((e) => e.name === "SHARD_COUNT");
  if (!shardCount || shardCount.value !== String(shards)) problems.push(`${at}: SHARD_COUNT must be "${shards}" (the completions)`);
  const from = c.envFrom || [];
  if (!from.some((e) => e.secretRef && keysName(e.secretRef.name))) problems.push(`${at}: settings must come from the Secret meterops-keys`);
  if (!from.some((e) => e.configMapRef && e.configMapRef.name === "meterops-settings")) {
    problems.push(`${at}: settings must come from the ConfigMap meterops-settings`);
  }
  // Keys only from the Secret, never written into a manifest.
  for (const e of c.env || []) {
    if (/KEY|TOKEN|PASSWORD/.test(e.name) && e.value !== undefined) problems.push(`${at}: ${e.name} given in clear`);
  }
  const mounts = c.volumeMounts || [];
  const tmp = mounts.find((m) => m.mountPath === "/tmp");
  const tmpVolume = tmp && (pod.volumes || []).find((v) => v.name === tmp.name);
  if (!tmpVolume || !tmpVolume.emptyDir || tmp.readOnly) problems.push(`${at}: /tmp must be a writable emptyDir (the root file system is read-only)`);
  for (const setting of tlsSettings) {
    const file = settings[setting];
    if (!file) continue;
    const mount = mounts.find((m) => m.mountPath.replace(/\/$/, "") === path.posix.dirname(file));
    const offered = mount && volumeFile(pod, mount.name, path.posix.basename(file));
    if (!offered) {
      problems.push(`${at}: ${setting} ${file} is not a file of a volume mounted there`);
    } else {
      if (!mount.readOnly) problems.push(`${at}: the volume of ${setting} must be mounted read-only`);
      if (offered.mode & 0o007) problems.push(`${at}: ${setting} ${file} is readable by others (mode ${offered.mode.toString(8)})`);
    }
  }
}

const graceChecks = [];
for (const o of objects) {
  const ns = o.metadata.namespace;
  if (o.kind === "Deployment") checkPod(`Deployment ${o.metadata.name}`, ns, o.spec.template.spec);
  if (o.kind !== "CronJob") continue;
  cronJobs++;
  const name = o.metadata.name;
  const cron = o.spec;
  const job = cron.jobTemplate.spec;
  const pod = job.template.spec;
  const where = `CronJob ${name}`;
  if (cron.concurrencyPolicy !== "Forbid") problems.push(`${where}: concurrencyPolicy must be Forbid`);
  if (cron.timeZone !== "Etc/UTC") problems.push(`${where}: timeZone must be "Etc/UTC" (the systemd timers run in UTC too)`);
  if (job.completionMode !== "Indexed") problems.push(`${where}: completionMode must be Indexed`);
  if (!(job.completions >= 1) || job.completions !== job.parallelism) {
    problems.push(`${where}: completions and parallelism must be the same N >= 1`);
  }
  // Retries per shard: a backoffLimit would count every shard's failures together.
  if (job.backoffLimit !== undefined) problems.push(`${where}: backoffLimit counts failures across indexes; use backoffLimitPerIndex`);
  if (!(job.backoffLimitPerIndex >= 1)) problems.push(`${where}: backoffLimitPerIndex must be 1 or more, so status 1 is retried`);
  if (!(job.maxFailedIndexes >= 0 && job.maxFailedIndexes < job.completions)) {
    problems.push(`${where}: maxFailedIndexes must be set, below the completions`);
  }
  if (!job.podFailurePolicy) {
    problems.push(`${where}: podFailurePolicy must fail the Job at once on a misconfiguration`);
  } else if (pod.restartPolicy !== "Never") {
    problems.push(`${where}: restartPolicy must be Never (podFailurePolicy needs it)`);
  }
  const rules = (job.podFailurePolicy && job.podFailurePolicy.rules) || [];
  if (!rules.some((r) => r.action === "Ignore" && (r.onPodConditions || []).some((p) => p.type === "DisruptionTarget"))) {
    problems.push(`${where}: a pod stopped by a drain or preemption (DisruptionTarget) must be Ignored, not use up the retry`);
  }
  graceChecks.push({ where, grace: pod.terminationGracePeriodSeconds });
  if (name === "token-dispatch-batch") {
    if (!(pod.initContainers || []).some((c) => (c.command || []).concat(c.args || []).includes("--reconcile"))) {
      problems.push(`${where}: the reconcile run must come before the dispatch (an initContainer with --reconcile)`);
    }
  }
  checkPod(where, ns, pod);
  if ((pod.containers || []).length !== 1) problems.push(`${where}: one container expected`);
  for (const c of (pod.initContainers || []).concat(pod.containers || [])) {
    checkProgram(where, pod, c, job.completions);
    const program = path.posix.basename((c.command || [])[0] || "");
    const statuses = exitStatuses[program] || exitStatuses.default;
    for (const status of statuses.fail) {
      const action = failureAction(job.podFailurePolicy, c.name, status);
      if (action !== "FailJob") problems.push(`${where}: exit status ${status} of ${c.name} must fail the Job at once (FailJob, not ${action})`);
    }
    for (const status of statuses.retry) {
      const action = failureAction(job.podFailurePolicy, c.name, status);
      if (action !== "Count") problems.push(`${where}: exit status ${status} of ${c.name} must be retried (Count, not ${action})`);
    }
  }
}
// A stop lets the units in progress end: the grace period must outlast one.
const unit = Number(settings.MEDIATOR_DEADLINE_SECONDS || 30) + Number(settings.SUPABASE_TIMEOUT_SECONDS || 300);
for (const g of graceChecks) {
  if (!(g.grace > unit)) {
    problems.push(`${g.where}: terminationGracePeriodSeconds must be above ${unit} (mediator deadline plus database time-out)`);
  }
}
if (cronJobs === 0) problems.push("no CronJob found");
for (const p of problems) console.log(masked(p));
console.log(`${cronJobs} CronJobs checked, ${problems.length} problems`);
process.exit(problems.length ? 1 : 0);
