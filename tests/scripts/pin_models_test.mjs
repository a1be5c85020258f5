// scripts/pin-models against a stand-in of the hub's API over HTTPS: a pending row is filled (a large
// file from the listing, a small one by downloading and hashing it) and loses "pending"; a pinned value
// the hub contradicts stops the script and leaves the table as it was.
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

const source = process.argv[2];
const folder = mkdtempSync(join(tmpdir(), 'pin-models-'));
const sha = (text) => createHash('sha256').update(text).digest('hex');
const commit = 'c'.repeat(40);
const config = '{"a":1}';
const weights = 'w'.repeat(1000);
const routes = {
  '/api/models/o/r/revision/main': { sha: commit },
  [`/api/models/o/r/revision/${commit}`]: { sha: commit },
  [`/api/models/o/r/tree/${commit}?recursive=true`]: [
    { type: 'file', path: 'model.gguf', size: 1000, lfs: { oid: sha(weights), size: 1000 } },
    { type: 'file', path: 'config.json', size: config.length, oid: 'git-blob-id' },
  ],
};
const row = (pinned) => ({ id: 'm', name: 'M', capabilities: ['Summary'], licence: 'MIT',
  ...(pinned ? {} : { pending: 'everything' }),
  sources: [{ repository: 'o/r', revision: pinned ? commit : null, files: [
    { path: 'model.gguf', size: pinned ? 1000 : null, sha256: pinned ? 'f'.repeat(64) : null },
    { path: 'config.json', size: null, sha256: null }] }] });

let server;
try {
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '1',
    '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-keyout', join(folder, 'key.pem'), '-out', join(folder, 'ca.pem')], { stdio: 'ignore' });
  server = createServer({ key: readFileSync(join(folder, 'key.pem')), cert: readFileSync(join(folder, 'ca.pem')) },
    (req, res) => {
      if (req.url === `/o/r/resolve/${commit}/config.json`) return res.end(config);
      if (!(req.url in routes)) return res.writeHead(404).end();
      res.setHeader('content-type', 'application/json');
      return res.end(JSON.stringify(routes[req.url]));
    });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const table = join(folder, 'table.json');
  const run = () => promisify(execFile)(join(source, 'scripts', 'pin-models'), ['--table', table], {
    env: { ...process.env, TALVORIN_MODEL_HUB_URL: `https://localhost:${server.address().port}`,
      NODE_EXTRA_CA_CERTS: join(folder, 'ca.pem') } });

  writeFileSync(table, JSON.stringify({ format: 1, models: [row(false)] }));
  await run();
  const pinned = JSON.parse(readFileSync(table, 'utf8')).models[0];
  assert.equal(pinned.pending, undefined);
  assert.deepEqual(pinned.sources, [{ repository: 'o/r', revision: commit, files: [
    { path: 'model.gguf', size: 1000, sha256: sha(weights) },
    { path: 'config.json', size: config.length, sha256: sha(config) }] }]);

  const contradicted = JSON.stringify({ format: 1, models: [row(true)] });
  writeFileSync(table, contradicted);
  await assert.rejects(run(), /model\.gguf sha256 is pinned as f+, the hub says/);
  assert.equal(readFileSync(table, 'utf8'), contradicted);
  console.log('pin-models: ok');
} finally {
  server?.close();
  rmSync(folder, { recursive: true, force: true });
}
