// End-to-end: two ways the workspace closes, on the real `talvorin --automation` signed in through
// the test identity provider, with a PIN set after the computer account password (a PAM service of
// the test's own) and the test microphone of a private sound server. The lock shortcut typed
// through the X keyboard (Ctrl+Shift+L on the focused window) locks the workspace once: the PIN
// typed into the lock card, and twice more through the lock's command, each opens a workspace that
// stays open. An audited write made to fail while a recording runs (a test build's failure point in
// the activity log's anchor) stops the recording where its saved audio ends and locks the
// workspace; the PIN opens it again, and the recording is there to keep with its audio.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { E2E, Page, accountPasswordService, answerPasswordDialog, modelsNotServed, today, waitFor, xdotool }
  from './app_session.mjs';

const PIN = '86420975';
const ACCOUNT_PASSWORD = 'shortcut-horse-3391';

const own = mkdtempSync(join(tmpdir(), 'talvorin-transitions-'));
process.on('exit', () => rmSync(own, { recursive: true, force: true }));
process.env.TALVORIN_TEST_PAM_CONFIG_DIR = accountPasswordService(own, ACCOUNT_PASSWORD);
// No model is served: the recording needs none.
modelsNotServed();

const e2e = await E2E.start({ provider: true, sound: true });
const page = new Page(e2e);
const check = (name, body) => e2e.check(name, body);
const ok = (...a) => e2e.ok(...a);
const lockStatus = () => ok('app_lock_status');

// The activity log's entries of `kind`, newest first.
const entries = async (kind) => (await ok('list_activity_log', { input: {} })).rows.filter((r) => r.event === kind);

// The workspace window, the largest the application shows on the test's display.
async function workspaceWindowId() {
  const display = e2e.state.display;
  const ids = (await xdotool(display, ['search', '--onlyvisible', '--name', '.'])).split(/\s+/).filter(Boolean);
  let best = null;
  for (const id of ids) {
    const shell = await xdotool(display, ['getwindowgeometry', '--shell', id]);
    const area = Number(/WIDTH=(\d+)/.exec(shell)?.[1] ?? 0) * Number(/HEIGHT=(\d+)/.exec(shell)?.[1] ?? 0);
    if (!best || area > best.area) best = { id, area };
  }
  return best?.id;
}

// Once the page has drawn the frame after its last change and run the effects that follow it, a
// lock the shell asked for on showing would have been sent: the page's own event loop, not a clock.
const pageSettled = () => e2e.request('POST', `/session/${e2e.session}/execute/async`, {
  script: `const done = arguments[arguments.length - 1];
    requestAnimationFrame(() => setTimeout(() => requestAnimationFrame(() => setTimeout(() => done(true)))));`,
  args: [],
});

// The dashboard shown and taking commands, with no lock on its way.
async function openAndStaying(what) {
  await page.waitScreen('dashboard');
  await waitFor(`the workspace to take commands (${what})`, async () => !(await e2e.invoke('list_clients')).error,
    30000, 250);
  await pageSettled();
  assert.equal(await e2e.run('return window.__talvorinNativeAction ?? null;'), null, `${what}: a lock request waits`);
  assert.notEqual(await page.screen(), 'locked', what);
  assert.equal((await lockStatus()).locked, false, what);
}

try {
  await e2e.openApp();
  await e2e.signIn();
  await e2e.run('location.reload(); return true;');
  await page.waitScreen('dashboard');

  await check('a PIN is set once the computer account password is confirmed', async () => {
    await e2e.startCommand('set', 'set_app_lock', { input: { method: 'pin', newSecret: PIN, currentSecret: null,
      biometric: false, idleMinutes: 60 } });
    await answerPasswordDialog(e2e, ACCOUNT_PASSWORD);
    const outcome = await e2e.outcome('set');
    assert.equal(outcome.error, undefined, JSON.stringify(outcome.error));
    assert.equal((await lockStatus()).method, 'pin');
  });

  await check('the lock shortcut typed on the keyboard locks once, and each of three unlocks stays open', async () => {
    const lockedBefore = (await entries('locked')).length;
    const id = await workspaceWindowId();
    assert.ok(id, 'the workspace window');
    await xdotool(e2e.state.display, ['windowfocus', '--sync', id]);
    await xdotool(e2e.state.display, ['key', '--clearmodifiers', 'ctrl+shift+l']);
    await page.waitScreen('locked');
    await waitFor('the lock to close the workspace', async () => (await lockStatus()).locked, 30000, 250);

    // The PIN typed into the lock card, as the clinician does.
    await page.type('#unlock-secret', PIN);
    await page.click('.lock-card button[type=submit]');
    await openAndStaying('the first unlock');
    // Then locked and unlocked again through the lock's own commands.
    for (const which of ['the second unlock', 'the third unlock']) {
      assert.equal((await e2e.invoke('lock_now')).value, null, which);
      await page.waitScreen('locked');
      assert.equal((await e2e.invoke('unlock_with_secret', { input: { secret: PIN } })).value, null, which);
      await openAndStaying(which);
    }
    // One lock for the shortcut and one for each of the two commands: none came back on its own.
    assert.equal((await entries('locked')).length - lockedBefore, 3);
    assert.equal((await lockStatus()).locked, false);
  });

  await check('an audited write that fails during a recording stops it where its audio ends and locks the workspace',
    async () => {
      const client = await e2e.createClient('Robin Example');
      const microphone = await waitFor('the test microphone', async () =>
        (await ok('list_microphones')).find((m) => m.name === e2e.microphone), 30000);
      const consents = [{ kind: 'therapist' }, { kind: 'client', clientId: client.id }]
        .map((participant) => ({ participant, scope: 'recording', decision: 'granted' }));
      const session = await ok('start_recording', { input: { clientId: client.id, type: 'Follow-up', date: today(),
        deviceId: microphone.id, consents } });
      const saved = await waitFor('two seconds of saved audio', async () => {
        const recording = await ok('get_recording');
        return recording.sessionId === session.id && recording.savedAt !== null && recording.durationSeconds >= 2
          ? recording : null;
      }, 60000, 200);

      e2e.failAt('audit_anchor');
      const refused = await e2e.invoke('create_client', { input: { name: 'Not kept', reference: '', pronouns: '',
        email: '', phone: '', focus: '', notes: '', recordingPreference: 'Allowed' } });
      e2e.failNothing();
      assert.ok(refused.error, JSON.stringify(refused));
      await page.waitScreen('locked');
      await waitFor('the workspace locked', async () => (await lockStatus()).locked, 60000, 250);
      assert.equal((await e2e.invoke('get_recording')).value?.phase ?? 'Idle', 'Idle');

      assert.equal((await e2e.invoke('unlock_with_secret', { input: { secret: PIN } })).value, null);
      await openAndStaying('the unlock after the failure');
      assert.equal((await ok('get_recording')).phase, 'Idle');
      assert.equal((await ok('get_session', { input: { id: session.id } })).status, 'Recording interrupted');
      const kept = await ok('keep_interrupted_recording', { input: { id: session.id } });
      assert.equal(kept.status, 'Audio ready');
      // What was saved before the failure is kept, up to its last checkpoint.
      assert.ok(kept.durationSeconds >= 1 && kept.durationSeconds <= saved.durationSeconds + 3, JSON.stringify({ kept, saved }));
      const playback = await ok('get_playback_info', { input: { id: session.id } });
      assert.ok(playback.durationSeconds >= 1, JSON.stringify(playback));
      const names = (await ok('list_clients')).clients.map((c) => c.name);
      assert.ok(names.includes('Robin Example') && !names.includes('Not kept'), JSON.stringify(names));
      assert.equal((await ok('verify_audit_log')).state, 'verified');
    });

  await e2e.finish();
} catch (error) {
  await e2e.finish(error);
}
