// End-to-end: the real `talvorin --automation`, signed in through the test identity provider, with the
// test's own model hub serving models a test tool wrote (random weights in the real files' layouts) and
// the model table that names their sizes and digests. While the hub is down the download fails, the
// jobs panel says why, what is missing and when it tries again, and opening the workspace again
// starts nothing until Retry. The setup and model status show the models missing while the hub
// holds its answers, and every screen, light and dark and after a restart, says the download waits
// for a connection; released, the models are downloaded with progress events
// into their ready folders with a `verified.json`, the real speech worker prepares every capability,
// and the status and the dashboard's model card show them ready.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { E2E, freeMegabytes, modelDownloadsFailAtOnce, waitFor } from './app_session.mjs';
import { serveTestModels } from './model_hub.mjs';

const models = await serveTestModels({ hold: true });
const { hub, served } = models;
const servedTable = models.table;
modelDownloadsFailAtOnce();
hub.setUnavailable(true);
const table = JSON.parse(readFileSync(servedTable, 'utf8')).models;
const totalBytes = table.flatMap((m) => m.sources.flatMap((s) => s.files)).reduce((sum, f) => sum + f.size, 0);
// The application downloads only with the models' size and 1 GiB to spare free: on a machine whose
// disk the suite's other tests fill for a while, this test waits for the room rather than failing
// every check on a refusal it did not come to test.
const neededMegabytes = Math.ceil(totalBytes / 2 ** 20) + 1024 + 256;
console.log(`e2e: ${freeMegabytes()} MB free in the temporary folder at the start; the download needs ${neededMegabytes}`);
if (freeMegabytes() < neededMegabytes) {
  console.log(`e2e: waiting for ${neededMegabytes} MB free in the temporary folder; ${freeMegabytes()} MB are`);
  await waitFor(`${neededMegabytes} MB free in the temporary folder`, () => freeMegabytes() >= neededMegabytes, 600000, 1000)
    .catch(async (error) => {
      await models.stop();
      throw new Error(`${error.message}: ${freeMegabytes()} MB are free. Free disk space for this test's model download.`);
    });
}
const e2e = await E2E.start({ provider: true });
const check = (name, body) => e2e.check(name, body);
const ok = (...a) => e2e.ok(...a);
const { click, keepLog, text, waitOn, waitScreen } = e2e.page;

try {
  await e2e.openApp();
  await keepLog();
  await e2e.page.signIn();

  await check('with the hub down the download stops and waits for its next run, counting down, with no failure shown; ' +
    'nothing starts again before it',
    async () => {
      const downloadJob = async () => (await ok('list_jobs')).find((j) => j.kind.type === 'model_download');
      // On a timeout the error names every job the app listed last, and when the wait began. Here the
      // job fails within seconds; on a loaded CI machine its run twice reached its first download only
      // after two minutes (the application's log gives each run's times), so the wait allows five.
      const began = Date.now();
      let listed = [];
      let listedAt;
      const failed = await waitFor('the download job to fail', async () => {
        listed = await ok('list_jobs');
        const job = listed.find((j) => j.kind.type === 'model_download');
        listedAt ??= job && Date.now() - began;
        return job?.status === 'Failed' ? job : undefined;
      }, 300000).catch(async (error) => {
        const jobs = listed.map((j) => ({ kind: j.kind.type, status: j.status, detail: j.detail, error: j.error }));
        // Whether a run began at all: the state, and whether the hub heard from it.
        const state = await ok('model_status').then((s) => s.state, (e) => e.message);
        // The short facts first: a recap keeps only the start of a long message.
        throw new Error(`${error.message}; after ${Date.now() - began} ms the model state was ` +
          `${JSON.stringify(state)}, the hub had ${hub.requests.length} requests, ${freeMegabytes()} MB were free, ` +
          `the job was listed after ${listedAt} ms and the jobs were ${JSON.stringify(jobs)}`);
      });
      console.log(`e2e: the download job was listed ${listedAt} ms and failed ${Date.now() - began} ms ` +
        'after the dashboard showed');
      // The next run comes by itself: a wait, said as a wait between two attempts is, not a failure.
      // The page keeps the number with its unit (a no-break space).
      const sentence = new RegExp(`^${table.length} of ${table.length} models \\(([\\d,]+) MB\\) are not downloaded yet: ` +
        'no connection to the model hub\\. Trying again in (\\d+)[ \\u00a0]s\\.$');
      assert.match(failed.error, sentence);
      assert.equal(sentence.exec(failed.error)[2], '600');
      await waitScreen('dashboard');
      const waitingScreens = async (shade) => {
        // No "1 failed" in the top bar: one job that waits.
        await waitOn('the jobs button to count a waiting job', async () => (await text('#jobs-button'))?.trim() === '1 job');
        assert.equal(await e2e.run(`return document.getElementById('jobs-button').dataset.failed ?? null;`), null);
        const card = 'section[aria-label="On-device models"]';
        const seen = await waitOn('the card waiting, with no failure', () => e2e.run(`
          const card = document.querySelector(arguments[0]);
          const rows = [...card.querySelectorAll('li[data-capability]')].map((r) => [r.dataset.capability, r.querySelector('.meta.num').textContent]);
          return { rows, alarm: !!card.querySelector('.field-error, [role=alert]'), bar: !!card.querySelector('[role=progressbar]'),
            notice: document.getElementById('models-meanwhile')?.textContent ?? '' };`, [card]).then((got) =>
          (sentence.test(got.notice.split(' Meanwhile')[0]) ? got : undefined)));
        assert.ok(!seen.alarm && !seen.bar, JSON.stringify(seen));
        assert.ok(seen.rows.every(([, word]) => /^Waiting( · [\d,]+ MB)?$/.test(word)), JSON.stringify(seen.rows));
        // The rows' sizes add up to the sentence's total.
        const sizes = seen.rows.map(([, word]) => Number((/ · ([\d,]+) MB$/.exec(word)?.[1] ?? '0').replace(/,/g, '')));
        const total = sentence.exec(seen.notice.split(' Meanwhile')[0])[1];
        assert.equal(sizes.reduce((sum, n) => sum + n, 0).toLocaleString('en-GB'), total, JSON.stringify(seen));
        await e2e.screenshot(`models-hub-down-dashboard-${shade}`);
        // The jobs panel waits too, counting down to the next run, with no Retry.
        await click('#jobs-button');
        const row = () => e2e.run(`
          const row = [...document.querySelectorAll('.jobs-panel .job')]
            .find((r) => r.querySelector('strong')?.textContent === 'Download on-device models');
          return row && { meta: row.querySelector('.job-meta span')?.textContent, retry: !!row.querySelector('.job-retry'),
            bar: !!row.querySelector('[role=progressbar]') };`);
        const first = await waitOn('the waiting download in the jobs panel', async () => {
          const got = await row();
          return got && sentence.test(got.meta) ? got : undefined;
        });
        assert.ok(!first.retry && !first.bar, JSON.stringify(first));
        const left = (shown) => Number(sentence.exec(shown.meta)?.[2] ?? NaN);
        assert.ok(left(first) <= 600, first.meta);
        // Over a minute it counts in whole tens.
        await waitOn('the time to count down', async () => left(await row()) < left(first), 20000);
        await e2e.screenshot(`models-hub-down-${shade}`);
        await click('.jobs-panel button[aria-label="Close"]');
      };
      await waitingScreens('light');
      await e2e.page.appearance('Dark');
      await click('a[href="/dashboard"]');
      await waitingScreens('dark');
      await e2e.page.appearance('Light');
      await click('a[href="/dashboard"]');
      await waitScreen('dashboard');
      // Opening the workspace again and asking for the status, inside the pause: no new run.
      const asked = hub.requests.length;
      await e2e.run('location.reload(); return true;');
      await waitScreen('dashboard', 120000);
      for (let i = 0; i < 3; i += 1) assert.equal((await ok('model_status')).state.kind, 'failed');
      assert.equal((await downloadJob()).status, 'Failed');
      assert.equal(hub.requests.length, asked);
      // Retry in the jobs panel starts a run at once; the hub is up again and holds its answers.
      hub.setUnavailable(false);
      // The job still takes a retry asked of it (the wait is ten minutes here); it starts a run at once.
      assert.ok('value' in (await e2e.invoke('retry_job', { input: { id: failed.id } })));
      await waitFor('a new request at the hub', () => hub.requests.length > asked, 60000);
    });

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

  await check('while no byte moves every screen says it waits for a connection, the same sizes, in light and dark; ' +
    'so does the app opened again', async () => {
    // The hub holds its answers: the download connects and no byte arrives.
    const connecting = new RegExp(`^${table.length} of ${table.length} models \\(([\\d,]+) MB\\) are not downloaded yet: ` +
      'waiting for a connection to the model hub\\.$');
    const notice = () => waitFor('the download job to wait for a connection', async () => {
      const job = (await ok('list_jobs')).find((j) => j.kind.type === 'model_download' && j.status === 'Running');
      return connecting.test(job?.detail ?? '') ? job.detail : undefined;
    }, 60000);
    const shown = await notice();
    // The manifest's bytes in the one unit and rounding every screen uses.
    const megabytes = Math.max(1, Math.round(totalBytes / 2 ** 20)).toLocaleString('en-GB');
    assert.equal(connecting.exec(shown)[1], megabytes);
    await e2e.page.addClient('Robin Example');
    const card = 'section[aria-label="On-device models"]';
    const screens = async (shade) => {
      await click('a[href="/dashboard"]');
      await waitScreen('dashboard');
      await waitOn('a model row waiting, with no bar', () => e2e.run(`const rows = [...document.querySelectorAll(arguments[0] + ' li')];
        return rows.some((row) => /^Waiting · [\\d,]+ MB$/.test(row.querySelector('.meta.num')?.textContent ?? ''))
          && !document.querySelector(arguments[0] + ' [role=progressbar]');`, [card]));
      await waitOn('the card to give the notice', async () => (await text('#models-meanwhile'))?.startsWith(`${shown} Meanwhile`));
      assert.ok(!(await text(card)).includes('Downloading'), await text(card));
      await e2e.screenshot(`models-waiting-for-connection-${shade}`);
      await click('#jobs-button');
      const row = await waitOn('the download in the jobs panel', () => e2e.run(`
        const row = [...document.querySelectorAll('.jobs-panel .job')]
          .find((r) => r.querySelector('strong')?.textContent === 'Download on-device models');
        return row && { meta: row.querySelector('.job-meta span')?.textContent, bar: !!row.querySelector('[role=progressbar]') };`));
      assert.ok(row.meta.endsWith(shown) && !row.meta.includes('Downloading') && !row.bar, JSON.stringify(row));
      await e2e.screenshot(`models-waiting-for-connection-jobs-${shade}`);
      await click('.jobs-panel button[aria-label="Close"]');
      await click('#nav-new-session');
      await waitScreen('new-session');
      const later = `Live transcription is off until the on-device models are ready. ${shown} ` +
        'The recording is kept; transcribe it once the models are ready.';
      let said = null;
      await waitOn('new session to give the notice', async () => (said = await text('#transcription-later')) === later)
        .catch((error) => { throw new Error(`${error.message}; it says: ${said}`); });
      await e2e.screenshot(`models-waiting-for-connection-new-session-${shade}`);
      await click('a[href="/assistant"]');
      await waitScreen('assistant');
      await waitOn('the assistant to give the notice', async () => (await text('#assistant-needs-model'))?.endsWith(` ${shown}`));
      await e2e.screenshot(`models-waiting-for-connection-assistant-${shade}`);
    };
    await screens('light');
    await e2e.page.appearance('Dark');
    await screens('dark');
    await e2e.page.appearance('Light');
    // Opened again, the app connects anew and says the same, not that the models are downloading.
    await e2e.quitApp();
    await e2e.openApp();
    await keepLog();
    await waitScreen('dashboard', 120000);
    assert.equal(await notice(), shown);
    await click('#nav-new-session');
    await waitScreen('new-session');
    await waitOn('new session after the restart to give the notice', async () => (await text('#transcription-later'))?.includes(shown));
    await e2e.screenshot('models-restarted-waiting-for-connection');
    await click('a[href="/dashboard"]');
    await waitScreen('dashboard');
    await waitOn('the card after the restart', async () => (await text('#models-meanwhile'))?.startsWith(`${shown} Meanwhile`));
    await e2e.screenshot('models-restarted-waiting-for-connection-dashboard');
  });

  await check('released, the models download with progress events, are installed verified and prepared',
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
        ['failed', 'ready'].includes(p.status.state.kind), 480000);
      assert.equal(ended.status.state.kind, 'ready', JSON.stringify(ended.status.state));
      const seen = await e2e.events('model-status-changed');
      const kinds = seen.map((p) => p.status.state.kind).filter((k, i, all) => k !== all[i - 1]);
      assert.ok(kinds.includes('downloading') && kinds.includes('preparing'), JSON.stringify(kinds));
      assert.ok(kinds.indexOf('downloading') < kinds.lastIndexOf('preparing'), JSON.stringify(kinds));
      assert.equal(kinds.at(-1), 'ready', JSON.stringify(kinds));

      for (const model of table) {
        const revision = model.sources.map((s) => s.revision).join('_');
        const ready = join(e2e.dataDir, 'models', model.id, revision);
        const receipt = JSON.parse(readFileSync(join(ready, 'verified.json'), 'utf8'));
        assert.deepEqual(Object.keys(receipt), ['modelId', 'revision', 'verifiedAt', 'totalBytes', 'fileCount']);
        assert.equal(receipt.modelId, model.id);
        assert.match(receipt.verifiedAt, /\+00:00$/);
        for (const file of model.sources.flatMap((s) => s.files)) {
          const servedFile = join(served, model.sources[0].repository, 'resolve', model.sources[0].revision, file.path);
          assert.ok(readFileSync(join(ready, file.path)).equals(readFileSync(servedFile)), `${model.id} ${file.path}`);
        }
      }
      assert.ok(hub.requests.every((r) => r.from === null), JSON.stringify(hub.requests));
    });

  await check('the status and the setup rows show every capability ready', async () => {
    const status = await ok('model_status');
    assert.equal(status.state.kind, 'ready');
    assert.ok(Object.values(status.capabilities).every(Boolean), JSON.stringify(status.capabilities));
    assert.equal(status.capabilities.transcription, true);
    const setup = await ok('setup_status');
    assert.equal(setup.state.kind, 'ready');
    assert.ok(setup.capabilities.every((row) => row.state === 'ready'), JSON.stringify(setup.capabilities));
    assert.ok(setup.bytesDone >= totalBytes, `${setup.bytesDone} < ${totalBytes}`);
  });

  await check('the model card on the dashboard shows the models ready', async () => {
    await e2e.run('location.reload(); return true;');
    await waitScreen('dashboard', 120000);
    const card = 'section[aria-label="On-device models"]';
    await waitOn('every model row ready', () => e2e.run(`const rows = [...document.querySelectorAll(arguments[0] + ' li')];
      return rows.length > 0 && rows.every((row) => row.querySelector('.meta')?.textContent === 'Ready');`, [card]));
    const rows = await e2e.run(`return document.querySelectorAll(arguments[0] + ' li').length;`, [card]);
    assert.equal(await text(`${card} .badge`), `${rows} of ${rows} ready`);
    await e2e.screenshot('models-ready');
    assert.deepEqual(await e2e.page.log(), []);
  });
} catch (error) {
  await models.stop();
  await e2e.finish(error);
}
await models.stop();
await e2e.finish();
