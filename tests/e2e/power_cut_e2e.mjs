// End-to-end: power cuts while the page saves clients one after another. The application is killed
// (SIGKILL) at a random moment of the writes and its database files are then put back as a power
// cut may leave them: every file as it was when it was last synced, nothing written after (a
// preloaded library keeps those copies). After every cut the workspace opens again for its owner
// with every client the page saw saved, and the activity log verifies with none of its entries
// lost: no cut locks anyone out. Last, a disk that loses synced writes too: the workspace opens,
// says once what was lost, and its activity log names the lost entries.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

import { E2E, waitFor } from './app_session.mjs';

const CUTS = Number(process.env.TALVORIN_POWER_CUTS ?? 6);
const SHIM = process.env.TALVORIN_POWER_CUT_SHIM;
const DATABASE_FILES = ['talvorin.db', 'talvorin.db-wal'];

const own = mkdtempSync(join(tmpdir(), 'talvorin-power-cut-'));
process.on('exit', () => rmSync(own, { recursive: true, force: true }));
const image = join(own, 'synced');
mkdirSync(image);
// The preloaded library is not built with the sanitizers, so it comes before their runtime.
process.env.ASAN_OPTIONS = [process.env.ASAN_OPTIONS, 'verify_asan_link_order=0'].filter(Boolean).join(':');

// Runs in the page: creates clients back to back until the application dies, keeping the names
// whose reply came.
const WRITE_LOOP = `
const [first] = arguments;
const run = window.__cut = { acked: [], error: null };
const invoke = (command, args) => window.__TALVORIN_INTERNALS__.invoke(command, { input: args });
(async () => {
  for (let n = first; ; n += 1) {
    const name = 'Cut client ' + n;
    try {
      await invoke('create_client', { name, reference: '', pronouns: '', email: '', phone: '', focus: '', notes: '',
        recordingPreference: 'Allowed' });
      run.acked.push(name);
    } catch (error) {
      run.error = { name, error };
      return;
    }
  }
})();
return true;`;

const e2e = await E2E.start({ provider: true, env: { LD_PRELOAD: SHIM, TALVORIN_POWER_CUT_WATCH: '/app.talvorin.desktop/vault',
  TALVORIN_POWER_CUT_IMAGE: image } });
const ok = (command, input) => e2e.ok(command, input === undefined ? undefined : { input });

// The vault's database files as the last syncs left them; the shared-memory index goes, as it
// does not survive a power cut.
function cutPower() {
  const vault = join(e2e.dataDir, 'vault');
  for (const name of DATABASE_FILES) {
    rmSync(join(vault, name), { force: true });
    if (existsSync(join(image, name))) copyFileSync(join(image, name), join(vault, name));
  }
  rmSync(join(vault, 'talvorin.db-shm'), { force: true });
}

// A start opens the workspace and then refreshes the sign-in's tokens (once a process, at its first
// opening). It is followed until the provider has answered that refresh: a kill between the
// provider's answer and the keyring's copy of the new token signs the clinician out at the next
// start (the crash refresh test covers that window), and the cuts here are of the disk, not of the
// sign-in.
async function opened() {
  const before = await e2e.providerRefreshes();
  await e2e.openApp();
  let last;
  await waitFor('the workspace to open', async () => {
    last = await e2e.invoke('bootstrap_workspace');
    return last.value?.vault?.state === 'ready';
  }, 60000, 500).catch(() => { throw new Error(`the workspace stayed closed: ${JSON.stringify(last)}`); });
  await waitFor('the workspace to take commands', async () => !(await e2e.invoke('list_clients')).error, 30000, 250);
  await refreshAnswered(before);
}

// `before`: the provider's counts before the start began.
async function refreshAnswered(before) {
  const after = await e2e.providerRefreshAnswered(before, 60000);
  assert.equal(after.rejected, before.rejected, 'the start\'s token refresh was refused');
}

const figures = { cuts: 0, acknowledged: 0, lockouts: 0, lost: 0 };
try {
  if (!SHIM) throw new Error('TALVORIN_POWER_CUT_SHIM names no library');
  const started = await e2e.providerRefreshes();
  await e2e.openApp();
  await e2e.signIn();
  // The first opening after the sign-in refreshes the tokens too.
  await refreshAnswered(started);
  let counter = 0;
  const saved = [];
  for (let cut = 1; cut <= CUTS; cut += 1) {
    await e2e.run(WRITE_LOOP, [counter + 1]);
    await delay(500 + Math.floor(Math.random() * 3000));
    const seen = await e2e.run('return window.__cut;');
    await e2e.killApp();
    cutPower();
    figures.cuts += 1;
    await e2e.check(`power cut ${cut} (${seen.acked.length} clients acknowledged)`, async () => {
      assert.equal(seen.error, null, JSON.stringify(seen.error));
      figures.acknowledged += seen.acked.length;
      saved.push(...seen.acked);
      try {
        await opened();
      } catch (error) {
        figures.lockouts += 1;
        throw error;
      }
      const names = new Set((await ok('list_clients')).clients.map((c) => c.name));
      const missing = saved.filter((name) => !names.has(name));
      figures.lost += missing.length;
      assert.deepEqual(missing, [], 'every acknowledged client is there');
      assert.equal((await ok('verify_audit_log')).state, 'verified');
      // Synced before acknowledged: no cut takes the log's newest entries with it.
      const rows = (await ok('list_activity_log', {})).rows;
      assert.deepEqual(rows.filter((row) => row.event === 'audit_tail_lost'), [], 'entries lost to the cut');
      counter += seen.acked.length + 3;
    });
    if (e2e.results.some(([, passed]) => !passed)) break;
  }
  // A disk that loses synced writes as well (its cache lied): the database files go back to a copy
  // taken before the newest clients. The workspace still opens, the clinician is told once in plain
  // words, and the activity log names the entries that were lost.
  await e2e.check('a database that lost its newest commits opens and says what was lost', async () => {
    await e2e.quitApp();
    const older = join(own, 'older');
    mkdirSync(older);
    for (const name of DATABASE_FILES) {
      const file = join(e2e.dataDir, 'vault', name);
      if (existsSync(file)) copyFileSync(file, join(older, name));
    }
    await opened();
    const before = Number((await ok('list_activity_log', {})).rows[0].sequence);
    await e2e.createClient('Lost client 1');
    await e2e.createClient('Lost client 2');
    const after = Number((await ok('list_activity_log', {})).rows[0].sequence);
    await e2e.killApp();
    const vault = join(e2e.dataDir, 'vault');
    for (const name of [...DATABASE_FILES, 'talvorin.db-shm']) rmSync(join(vault, name), { force: true });
    for (const name of DATABASE_FILES) {
      if (existsSync(join(older, name))) copyFileSync(join(older, name), join(vault, name));
    }
    await opened();
    assert.deepEqual(await e2e.noticeAfterStart(true), [`The computer stopped before your last ${after - before} ` +
      'saved changes reached the disk, so they are missing; the activity log records the loss. Check your most ' +
      'recent work.']);
    assert.equal((await ok('take_recovery_notice'))?.message ?? null, null, 'told once');
    const newest = (await ok('list_activity_log', {})).rows[0];
    assert.equal(newest.event, 'audit_tail_lost');
    assert.equal(newest.label, 'Newest entries lost');
    assert.equal(newest.objectName, `Entries ${before + 1} to ${after}`);
    assert.equal((await ok('verify_audit_log')).state, 'verified');
    const names = (await ok('list_clients')).clients.map((c) => c.name);
    assert.ok(saved.every((name) => names.includes(name)), 'the clients saved before the copy are there');
  });
  console.log(`e2e: power cut figures: ${figures.cuts} cuts, ${figures.acknowledged} clients acknowledged, ` +
    `${figures.lockouts} lockouts, ${figures.lost} acknowledged clients lost`);
} catch (error) {
  await e2e.finish(error);
}
await e2e.finish();
