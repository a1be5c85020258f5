// Pins the model table (src/ondevice/models/model_manifest.json) against the model hub's API: for every
// source it resolves the revision (a row without one takes the current head of the default
// branch, and says so), lists the repository's files with their sizes and SHA-256 (files the hub
// does not store as large files are downloaded and hashed), fills what is missing, drops
// "pending" from rows that are complete, and rewrites the file. A value already pinned that the
// hub contradicts stops the script without writing anything.
//   scripts/pin-models [--table <file>] [--check]
// TALVORIN_MODEL_HUB_URL: the hub (default https://huggingface.co). --check: only report.
import { createHash } from 'node:crypto';
import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : undefined;
};
const tableFile = option('--table') ?? join(root, 'src', 'ondevice', 'models', 'model_manifest.json');
const checkOnly = args.includes('--check');
const hub = (process.env.TALVORIN_MODEL_HUB_URL ?? 'https://huggingface.co').replace(/\/+$/, '');
if (!hub.startsWith('https://')) throw new Error('the hub must be an https URL');

const hex = (length) => new RegExp(`^[0-9a-f]{${length}}$`);
const encodePath = (path) => path.split('/').map(encodeURIComponent).join('/');

async function json(url) {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`${url}: HTTP ${response.status}`);
  return response.json();
}

async function sha256Of(url) {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`${url}: HTTP ${response.status}`);
  const hash = createHash('sha256');
  let size = 0;
  for await (const chunk of response.body) {
    hash.update(chunk);
    size += chunk.length;
  }
  return { size, sha256: hash.digest('hex') };
}

async function pinSource(model, source) {
  const repository = source.repository;
  const asked = source.revision ?? 'main';
  const info = await json(`${hub}/api/models/${repository}/revision/${encodeURIComponent(asked)}`);
  if (!hex(40).test(info.sha ?? '')) throw new Error(`${repository}: the hub named no commit for ${asked}`);
  if (source.revision && info.sha !== source.revision) {
    throw new Error(`${model.id}: ${repository} revision ${source.revision} resolves to ${info.sha}`);
  }
  if (!source.revision) console.log(`${model.id}: ${repository} pinned to the current head ${info.sha}`);
  const tree = await json(`${hub}/api/models/${repository}/tree/${info.sha}?recursive=true`);
  const listed = new Map(tree.filter((e) => e.type === 'file').map((e) => [e.path, e]));
  const files = [];
  for (const file of source.files) {
    const entry = listed.get(file.path);
    if (!entry) throw new Error(`${model.id}: ${repository}@${info.sha} has no file ${file.path}`);
    let found = entry.lfs ? { size: entry.lfs.size ?? entry.size, sha256: entry.lfs.oid } : undefined;
    if (!found || !hex(64).test(found.sha256 ?? '')) {
      found = await sha256Of(`${hub}/${repository}/resolve/${info.sha}/${encodePath(file.path)}`);
    }
    if (found.size !== entry.size && !entry.lfs) throw new Error(`${file.path}: listed and fetched sizes differ`);
    for (const key of ['size', 'sha256']) {
      if (file[key] !== null && file[key] !== undefined && file[key] !== found[key]) {
        throw new Error(`${model.id}: ${file.path} ${key} is pinned as ${file[key]}, the hub says ${found[key]}`);
      }
    }
    files.push({ path: file.path, size: found.size, sha256: found.sha256 });
  }
  return { repository, revision: info.sha, files };
}

const table = JSON.parse(readFileSync(tableFile, 'utf8'));
let changed = false;
for (const model of table.models) {
  const sources = [];
  for (const source of model.sources) sources.push(await pinSource(model, source));
  if (JSON.stringify(sources) !== JSON.stringify(model.sources) || model.pending) changed = true;
  model.sources = sources;
  if (model.pending) console.log(`${model.id}: pinned (was pending: ${model.pending})`);
  delete model.pending;
}
if (checkOnly) {
  console.log(changed ? 'pin-models: the table is missing values the hub gives' : 'pin-models: the table matches the hub');
  process.exit(changed ? 1 : 0);
}
const text = `${JSON.stringify(table, null, 2)}\n`;
writeFileSync(`${tableFile}.tmp`, text);
renameSync(`${tableFile}.tmp`, tableFile);
console.log(`pin-models: ${changed ? 'wrote' : 'unchanged'} ${tableFile}`);
