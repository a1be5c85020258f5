// A model hub of the test's own for the end-to-end tests: HTTPS on 127.0.0.1 with a self-signed
// certificate that the application is given as its extra trust anchor, serving a model table's files
// under the hub's layout /<repository>/resolve/<revision>/<path>, with "Range: bytes=N-" honoured.
// The files are the ones a test tool wrote into the hub's folder in that layout (`served`) or, without
// it, generated (byte i of a file is (i + length of its path) mod 251). Requests wait while the hub is
// held, so a test can look at the state before the first byte arrives.
import { execFileSync } from 'node:child_process';
import { createReadStream, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { pipeline } from 'node:stream';
import { fileURLToPath } from 'node:url';

import { fileIdentity, writtenOnce } from './app_session.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const testManifest = join(here, '..', 'ondevice', 'models', 'test_model_manifest.json');

const generated = (path, size) => {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i += 1) bytes[i] = (i + Buffer.byteLength(path)) % 251;
  return bytes;
};

// A self-signed certificate for localhost, its own CA: the key and certificate files in `folder`.
export function localhostCertificate(folder, name = 'hub') {
  const key = join(folder, `${name}.key`);
  const caFile = join(folder, `${name}.pem`);
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-days', '2', '-subj', '/CN=localhost', '-keyout', key, '-out', caFile,
    '-addext', 'subjectAltName=DNS:localhost', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,digitalSignature,keyCertSign'], { stdio: 'ignore' });
  return { key, caFile };
}

// `table`: the model table whose files are served; `served`: the folder holding them in the hub's layout.
export async function startModelHub(folder, { table = testManifest, served = null } = {}) {
  const { key, caFile } = localhostCertificate(folder);

  // Each served path answers with its length and a stream of its bytes from an offset.
  const files = new Map();
  for (const model of JSON.parse(readFileSync(table, 'utf8')).models) {
    for (const source of model.sources) {
      for (const file of source.files) {
        const path = `/${source.repository}/resolve/${source.revision}/${file.path}`;
        if (served) {
          const onDisk = join(served, path);
          files.set(path, { length: statSync(onDisk).size, from: (start) => createReadStream(onDisk, { start }) });
        } else {
          const bytes = generated(file.path, file.size);
          files.set(path, { length: bytes.length, from: (start) => bytes.subarray(start) });
        }
      }
    }
  }
  const requests = [];
  let release;
  let held = new Promise((resolve) => { release = resolve; });
  // Answers for one repository can be held on their own, so a state between two files lasts.
  const heldRepositories = new Map();
  // While unavailable every request is answered 503 at once, as a hub that is down.
  let unavailable = false;
  const server = createServer({ key: readFileSync(key), cert: readFileSync(caFile) }, async (req, res) => {
    const range = /^bytes=(\d+)-$/.exec(req.headers.range ?? '');
    const request = { path: req.url, from: range ? Number(range[1]) : null, closed: false };
    requests.push(request);
    // Set when the client drops the connection or the answer ends.
    res.on('close', () => { request.closed = true; });
    if (unavailable) {
      res.writeHead(503, { 'content-length': 0 }).end();
      return;
    }
    await held;
    for (const [repository, gate] of heldRepositories) if (req.url.startsWith(`/${repository}/`)) await gate.promise;
    const body = files.get(req.url);
    if (req.method !== 'GET' || !body) {
      res.writeHead(404, { 'content-length': 0 }).end();
      return;
    }
    const from = range ? Math.min(Number(range[1]), body.length) : 0;
    const headers = { 'content-length': body.length - from };
    if (range) headers['content-range'] = `bytes ${from}-${body.length - 1}/${body.length}`;
    res.writeHead(range ? 206 : 200, headers);
    const bytes = body.from(from);
    // A connection the client drops closes the file too.
    if (Buffer.isBuffer(bytes)) res.end(bytes);
    else pipeline(bytes, res, () => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `https://localhost:${server.address().port}`,
    caFile,
    requests,
    fileCount: files.size,
    hold() { held = new Promise((resolve) => { release = resolve; }); },
    setUnavailable(down) { unavailable = down; },
    release() { release(); },
    holdRepository(repository) {
      const gate = {};
      gate.promise = new Promise((resolve) => { gate.resolve = resolve; });
      heldRepositories.set(repository, gate);
    },
    releaseRepository(repository) {
      heldRepositories.get(repository)?.resolve();
      heldRepositories.delete(repository);
    },
    stop() {
      release();
      for (const gate of heldRepositories.values()) gate.resolve();
      return new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); });
    },
  };
}

// Every model of the test table written by a test tool (random weights in the real files' layouts,
// TALVORIN_WRITE_HUB_MODELS) and served by a hub of the test's own, with the table that names their
// sizes and digests: the application downloads them, checks them, and the real worker prepares and
// loads them, as on a clinician's machine. Sets the environment the application reads (the hub, its
// trust anchor, the table, the real worker), so call it before `E2E.start`. `hold`: the hub holds its
// answers until `hub.release()`.
export async function serveTestModels({ hold = false } = {}) {
  const folder = mkdtempSync(join(tmpdir(), 'talvorin-hub-'));
  // The tool's weights are seeded: the files are written once per build and served from there.
  const tool = process.env.TALVORIN_WRITE_HUB_MODELS;
  const written = writtenOnce('hub-models', [fileIdentity(tool), readFileSync(testManifest, 'utf8'),
    fileIdentity(process.env.TALVORIN_SILERO_ONNX), process.env.TALVORIN_SOURCE_DIR], (into) => {
    mkdirSync(join(into, 'files'));
    execFileSync(tool, [join(into, 'files'), join(into, 'model-table.json')],
      { env: { ...process.env, TALVORIN_MODEL_MANIFEST: testManifest }, stdio: ['ignore', 'ignore', 'inherit'] });
  });
  const served = join(written, 'files');
  const table = join(written, 'model-table.json');
  const hub = await startModelHub(folder, { table, served });
  if (!hold) hub.release();
  Object.assign(process.env, {
    TALVORIN_MODEL_HUB_URL: hub.url, TALVORIN_MODEL_HUB_CA_FILE: hub.caFile, TALVORIN_MODEL_MANIFEST: table });
  delete process.env.TALVORIN_TEST_ENGINE_WORKER;
  return {
    hub,
    served,
    table,
    async stop() {
      await hub.stop();
      rmSync(folder, { recursive: true, force: true });
    },
  };
}
