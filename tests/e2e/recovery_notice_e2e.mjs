// End-to-end: the real `talvorin --automation` killed during a recording, with an unfinished backup's
// files left in its backup folder, tells the clinician once after the restart, in the shell's banner,
// that both were cut off; the backup's files are gone, and neither a dismissal, a page loaded again nor
// another restart shows the notice again.
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';

import { E2E, answerFolderDialog, grantedConsents, modelsNotServed, waitFor } from './app_session.mjs';

modelsNotServed();
const e2e = await E2E.start({ provider: true, sound: true });
const check = (name, body) => e2e.check(name, body);
const ok = (...a) => e2e.ok(...a);
const { click, text, waitOn, waitScreen } = e2e.page;
const notice = 'A recording was cut off when Talvorin last closed; its session is marked Recording interrupted. ' +
  'The last backup did not finish; its unfinished files were removed. Back up again from Settings.';
const bannerShown = () => e2e.run(`return !!document.getElementById('recovery-notice');`);
const today = () => {
  const now = new Date();
  return [now.getFullYear(), now.getMonth() + 1, now.getDate()].map((n) => String(n).padStart(2, '0')).join('-');
};
const backups = join(e2e.folder, 'backups');
// What a backup killed while it exported leaves beside the published files.
const unfinished = ['.talvorin-backup-0a1b2c3d.staging', '.talvorin-backup-0a1b2c3d.staging-journal'];

// After a start: the page signed in by itself, on the dashboard, its first reads done.
async function started() {
  await e2e.openApp();
  await waitScreen('dashboard', 120000);
}

try {
  await e2e.openApp();
  await e2e.page.signIn();

  await check('a first start has nothing to tell', async () => {
    assert.equal(await bannerShown(), false);
    assert.deepEqual(await e2e.invoke('take_recovery_notice'), { value: null });
  });

  let session;
  await check('a recording is cut off by a kill while a backup left its files in the folder', async () => {
    mkdirSync(backups, { mode: 0o700 });
    await e2e.startCommand('folder', 'choose_backup_destination');
    await answerFolderDialog(e2e, 'Choose backup folder', backups);
    assert.equal((await e2e.outcome('folder')).value?.destinationName, 'backups');
    for (const name of unfinished) writeFileSync(join(backups, name), 'unfinished', { mode: 0o600 });
    const client = await ok('create_client', { input: { name: 'Robin Example', reference: '', pronouns: '', email: '',
      phone: '', focus: '', notes: '', recordingPreference: 'Allowed' } });
    const microphone = await waitFor('the test microphone', async () =>
      (await ok('list_microphones')).find((m) => m.name === e2e.microphone), 30000);
    await e2e.listen('recording-changed');
    session = await ok('start_recording', { input: { clientId: client.id, type: 'Follow-up', date: today(),
      deviceId: microphone.id, consents: grantedConsents(client.id) } });
    await e2e.waitForEvent('recording-changed', (p) => p.recording.sessionId === session.id &&
      p.recording.phase === 'Recording' && p.recording.savedAt !== null);
    await e2e.killApp();
  });

  await check('after the restart the banner says once what was cut off, and the leftovers are gone', async () => {
    await started();
    await waitOn('the recovery notice', async () => (await text('#recovery-notice')) === notice);
    await e2e.page.screenshot('recovery-notice');
    assert.deepEqual(readdirSync(backups).filter((name) => unfinished.includes(name)), []);
    assert.equal((await ok('get_session', { input: { id: session.id } })).status, 'Recording interrupted');
    assert.deepEqual(await e2e.invoke('take_recovery_notice'), { value: null });
  });

  await check('a dismissed notice stays away when the page loads again', async () => {
    await click('#recovery-notice-dismiss');
    await waitOn('the banner gone', async () => !(await bannerShown()));
    await e2e.run('location.reload(); return true;');
    await waitFor('the page bridge again', () => e2e.run('return !!window.__TALVORIN_INTERNALS__;'));
    await waitScreen('dashboard', 60000);
    assert.equal(await bannerShown(), false);
  });

  await check('another restart has nothing more to tell', async () => {
    await e2e.quitApp();
    await started();
    assert.deepEqual(await e2e.invoke('take_recovery_notice'), { value: null });
    assert.equal(await bannerShown(), false);
  });
} catch (error) {
  await e2e.finish(error);
}
await e2e.finish();
