// Validates deploy/kubernetes/*.yaml against the Kubernetes models
// (kubernetes-models), then the rules our fleet jobs rely on. Usage:
//   NODE_PATH=<folder with kubernetes-models and js-yaml> node check_manifests.js <manifest folder>
// Prints one line per problem and exits 1 when there is any.
"use strict";
const fs = require("fs");
const path = require("path");
const yaml = require("js-yaml");

const folder = process.argv[2];
const problems = [];
const seen = new Set();
let cronJobs = 0;
const graceChecks = [];  // checked once the ConfigMap has been read
const settings = {};

function model(apiVersion, kind) {
  const [group, version] = apiVersion.includes("/") ? apiVersion.split("/") : ["", apiVersion];
  const mod = require(`kubernetes-models/${group ? group + "/" : ""}${version}/${kind}`);
  return mod[kind] || mod.default;
}

function checkCronJob(file, doc) {
  cronJobs++;
  const name = doc.metadata.name;
  const spec = doc.spec;
  const job = spec.jobTemplate.spec;
  const where = `${file}: CronJob ${name}`;
  if (spec.concurrencyPolicy !== "Forbid") problems.push(`${where}: concurrencyPolicy must be Forbid`);
  if (job.completionMode !== "Indexed") problems.push(`${where}: completionMode must be Indexed`);
  if (!(job.completions >= 1) || job.completions !== job.parallelism) {
    problems.push(`${where}: completions and parallelism must be the same N >= 1`);
  }
  graceChecks.push({ where, grace: job.template.spec.terminationGracePeriodSeconds });
  if (name === "token-dispatch-batch") {
    const init = job.template.spec.initContainers || [];
    if (!init.some((c) => (c.command || []).concat(c.args || []).includes("--reconcile"))) {
      problems.push(`${where}: the reconcile run must come before the dispatch (an initContainer with --reconcile)`);
    }
  }
  const containers = job.template.spec.containers;
  if (containers.length !== 1) problems.push(`${where}: one container expected`);
  for (const c of containers) {
    const shardCount = (c.env || []).find((e) => e.name === "SHARD_COUNT");
    if (!shardCount || shardCount.value !== String(job.completions)) {
      problems.push(`${where}: SHARD_COUNT must be "${job.completions}" (the completions)`);
    }
    const from = c.envFrom || [];
    if (!from.some((e) => e.secretRef && e.secretRef.name === "meterops-keys")) {
      problems.push(`${where}: settings must come from the Secret meterops-keys`);
    }
    if (!from.some((e) => e.configMapRef && e.configMapRef.name === "meterops-settings")) {
      problems.push(`${where}: settings must come from the ConfigMap meterops-settings`);
    }
    // Keys only from the Secret, never written into a manifest.
    for (const e of c.env || []) {
      if (/KEY|TOKEN|PASSWORD/.test(e.name) && e.value !== undefined) problems.push(`${where}: ${e.name} given in clear`);
    }
  }
}

for (const file of fs.readdirSync(folder).filter((f) => f.endsWith(".yaml")).sort()) {
  const text = fs.readFileSync(path.join(folder, file), "utf8");
  let docs;
  try {
    docs = yaml.loadAll(text);
  } catch (e) {
    problems.push(`${file}: not YAML: ${e.message}`);
    continue;
  }
  for (const doc of docs) {
    if (doc === null || doc === undefined) continue;
    if (doc.kind === "Kustomization") {
      for (const r of doc.resources || []) {
        if (!fs.existsSync(path.join(folder, r))) problems.push(`${file}: lists missing ${r}`);
        seen.add(r);
      }
      continue;
    }
    if (!doc.apiVersion || !doc.kind) {
      problems.push(`${file}: a document without apiVersion and kind`);
      continue;
    }
    let Model;
    try {
      Model = model(doc.apiVersion, doc.kind);
    } catch (e) {
      problems.push(`${file}: no Kubernetes model for ${doc.apiVersion} ${doc.kind}`);
      continue;
    }
    try {
      new Model(doc).validate();
    } catch (e) {
      problems.push(`${file}: ${doc.kind} ${doc.metadata && doc.metadata.name}: ${e.message}`);
      continue;
    }
    if (doc.kind === "CronJob") checkCronJob(file, doc);
    if (doc.kind === "ConfigMap" && doc.metadata.name === "meterops-settings") Object.assign(settings, doc.data || {});
  }
}
for (const file of fs.readdirSync(folder).filter((f) => f.endsWith(".yaml") && f !== "kustomization.yaml")) {
  if (!seen.has(file)) problems.push(`kustomization.yaml: does not list ${file}`);
}
// A stop lets the units in progress end: the grace period must outlast one.
const unit = Number(settings.MEDIATOR_DEADLINE_SECONDS || 30) + Number(settings.SUPABASE_TIMEOUT_SECONDS || 300);
for (const g of graceChecks) {
  if (!(g.grace > unit)) {
    problems.push(`${g.where}: terminationGracePeriodSeconds must be above ${unit} (mediator deadline plus database time-out)`);
  }
}
if (cronJobs === 0) problems.push("no CronJob found");
for (const p of problems) console.log(p);
console.log(`${cronJobs} CronJobs checked, ${problems.length} problems`);
process.exit(problems.length ? 1 : 0);
