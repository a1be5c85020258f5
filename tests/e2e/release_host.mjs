// A release host of the test's own for the end-to-end tests: HTTPS on 127.0.0.1 (its certificate
// its own CA, given to the application as its trust anchor) serving "/latest.json", one release's
// gzip tarball and its release signature beside it. The keys are made for the test by the
// release-signing tool, which signs the bundle as a release would be; nothing is kept afterwards.
// The release's bin/talvorin only writes its version into $TALVORIN_RESTART_MARKER, so a restart
// into it shows.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { localhostCertificate } from './model_hub.mjs';

const TARGET = 'linux-x86_64';

function writeRelease(tree, version) {
  mkdirSync(join(tree, 'bin'), { recursive: true });
  mkdirSync(join(tree, 'share'), { recursive: true });
  writeFileSync(join(tree, 'bin', 'talvorin'),
    `#!/bin/sh\n[ -n "$TALVORIN_RESTART_MARKER" ] && echo ${version} > "$TALVORIN_RESTART_MARKER"\nexit 0\n`);
  chmodSync(join(tree, 'bin', 'talvorin'), 0o755);
  writeFileSync(join(tree, 'share', 'version.txt'), `${version}\n`);
  const list = ['bin/talvorin', 'share/version.txt']
    .map((name) => `${createHash('sha256').update(readFileSync(join(tree, name))).digest('hex')}  ${name}\n`);
  writeFileSync(join(tree, 'FILES.sha256'), list.join(''));
}

// Serves `version` as the newest release; `env` is what the application needs to find and trust it.
export async function startReleaseHost(version) {
  const folder = mkdtempSync(join(tmpdir(), 'talvorin-release-'));
  const tool = process.env.TALVORIN_RELEASE_SIGN;
  execFileSync(tool, ['keygen', join(folder, 'keys')], { stdio: ['ignore', 'ignore', 'inherit'] });
  const tree = join(folder, 'tree');
  writeRelease(tree, version);
  const name = `talvorin-${version}-${TARGET}.tar.gz`;
  const bundleFile = join(folder, name);
  execFileSync('tar', ['-czf', bundleFile, '-C', tree, '.']);
  execFileSync(tool, ['sign', join(folder, 'keys'), version, TARGET, bundleFile], { stdio: ['ignore', 'ignore', 'inherit'] });
  const { key, caFile } = localhostCertificate(folder, 'release-host');
  const path = `/v${version}/${TARGET}/${name}`;
  const files = new Map([[path, readFileSync(bundleFile)], [`${path}.pqsig`, readFileSync(`${bundleFile}.pqsig`)]]);
  const requests = [];
  const server = createServer({ key: readFileSync(key), cert: readFileSync(caFile) }, (req, res) => {
    requests.push(req.url);
    if (req.url === '/latest.json') {
      const origin = `https://localhost:${server.address().port}`;
      const body = JSON.stringify({ version, notes: 'Fixes and improvements.', pub_date: '2026-12-14T14:02:00Z',
        platforms: { [TARGET]: { url: origin + path,
          signature: readFileSync(`${bundleFile}.sig`).toString('base64') } } });
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) }).end(body);
      return;
    }
    const body = files.get(req.url);
    if (!body) {
      res.writeHead(404, { 'content-length': 0 }).end();
      return;
    }
    res.writeHead(200, { 'content-length': body.length }).end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const keys = join(folder, 'keys');
  return {
    requests,
    env: {
      TALVORIN_UPDATE_HOST: `https://localhost:${server.address().port}`,
      TALVORIN_UPDATE_PUBLIC_KEY: readFileSync(join(keys, 'updater.pub'), 'utf8').trim(),
      TALVORIN_RELEASE_PUBLIC_KEY: readFileSync(join(keys, 'release.pub'), 'utf8').trim(),
      TALVORIN_UPDATE_CA_FILE: caFile,
    },
    stop() {
      return new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => {
          rmSync(folder, { recursive: true, force: true });
          resolve();
        });
      });
    },
  };
}
