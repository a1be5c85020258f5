// End-to-end: the real `talvorin --automation`, signed in through the test identity provider, with the
// test's own model hub and model table. The setup and model status show the models missing while the hub
// holds its answers; released, the models are downloaded with progress events into their ready folders
// with a `verified.json`, and the setup status counts their bytes.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { E2E, users, waitFor } from './app_session.mjs';
import { startModelHub, testManifest } from './model_hub.mjs';

const hubFolder = mkdtempSync(join(tmpdir(), 'talvorin-hub-'));
const hub = await startModelHub(hubFolder);
const e2e = await E2E.start({ provider: true, env: {
  TALVORIN_MODEL_HUB_URL: hub.url, TALVORIN_MODEL_HUB_CA_FILE: hub.caFile, TALVORIN_MODEL_MANIFEST: testManifest } });
const check = (name, body) => e2e.check(name, body);
const ok = (...a) => e2e.ok(...a);
const table = JSON.parse(readFileSync(testManifest, 'utf8')).models;
const totalBytes = table.flatMap((m) => m.sources.flatMap((s) => s.files)).reduce((sum, f) => sum + f.size, 0);

try {
  await e2e.openApp();
  await e2e.signIn(users.alex);
  // The page learns of the workspace opened by commands when it loads again.
  await e2e.run('location.reload(); return true;');
  await waitFor('the workspace page', () => e2e.run(`return !!window.__TALVORIN_INTERNALS__ &&
    !['sign-in', undefined].includes(document.getElementById('screen')?.dataset.screen);`));

  await check('while the hub holds its answers, the models show missing', async () => {
    const status = await ok('model_status');
    assert.equal(status.models.length, table.length);
    assert.deepEqual(status.models.map((m) => m.id), table.map((m) => m.id));
    assert.equal(status.totalBytes, totalBytes);
    assert.equal(Object.values(status.capabilities).some(Boolean), false, JSON.stringify(status.capabilities));
    const setup = await ok('setup_status');
    assert.equal(setup.bytesDone, 0);
    assert.equal(setup.bytesTotal, totalBytes);
    assert.ok(setup.capabilities.every((row) => row.state !== 'ready'), JSON.stringify(setup.capabilities));
    await waitFor('the first request at the hub', () => hub.requests.length > 0);
    await e2e.screenshot('models-missing');
  });

  // The speech worker of this build cannot prepare models yet: the run downloads the transcription
  // models, then their preparation ends it with the worker's own sentence and stops the other downloads.
  await check('released, the transcription models download with progress events and are installed verified',
    async () => {
      await e2e.listen('model-status-changed');
      // The vocabulary model's answers wait until the page has seen the download under way, so the
      // progress shows whatever the event pump folds together.
      const held = table.find((m) => m.id === 'parakeet-tdt-ctc-110m').sources[0].repository;
      hub.holdRepository(held);
      hub.release();
      await e2e.waitForEvent('model-status-changed', (p) => p.status.state.kind === 'downloading' &&
        p.status.state.bytesDownloaded > 0, 120000);
      await e2e.screenshot('models-downloading');
      hub.releaseRepository(held);
      const ended = await e2e.waitForEvent('model-status-changed', (p) =>
        ['failed', 'ready'].includes(p.status.state.kind), 120000);
      const seen = await e2e.run('return window.__e2eEvents["model-status-changed"];');
      const downloading = seen.filter((p) => p.status.state.kind === 'downloading');
      assert.ok(downloading.length > 0, JSON.stringify(seen).slice(0, 400));
      if (ended.status.state.kind === 'failed') {
        assert.match(ended.status.state.message, /couldn.t be prepared/);
      }
      let installed = 0;
      for (const model of table.filter((m) => m.capabilities.includes('Transcription'))) {
        const revision = model.sources.map((s) => s.revision).join('_');
        const ready = join(e2e.dataDir, 'models', model.id, revision);
        const receipt = JSON.parse(readFileSync(join(ready, 'verified.json'), 'utf8'));
        assert.deepEqual(Object.keys(receipt), ['modelId', 'revision', 'verifiedAt', 'totalBytes', 'fileCount']);
        assert.equal(receipt.modelId, model.id);
        assert.match(receipt.verifiedAt, /\+00:00$/);
        for (const file of model.sources.flatMap((s) => s.files)) {
          assert.equal(readFileSync(join(ready, file.path)).length, file.size);
          installed += file.size;
        }
      }
      const setup = await ok('setup_status');
      assert.ok(setup.bytesDone >= installed, `${setup.bytesDone} < ${installed}`);
      assert.ok(hub.requests.every((r) => r.from === null), JSON.stringify(hub.requests));
      await e2e.screenshot('models-downloaded');
    });
} catch (error) {
  await hub.stop();
  rmSync(hubFolder, { recursive: true, force: true });
  await e2e.finish(error);
}
await hub.stop();
rmSync(hubFolder, { recursive: true, force: true });
await e2e.finish();
