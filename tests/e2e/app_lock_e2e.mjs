// The app lock end to end on the real application: a PIN set after the computer account password
// (a PAM service of the test's own, so no real account is asked), locking, wrong PINs throttled with
// their sentences and waits (kept across a restart), the right PIN reopening the vault, the idle lock
// after the configured minute (the lock's clocks shifted through a file of the test's, no waiting),
// the account password opening a locked workspace, and a lock refused during a recording from a
// test microphone. A lock drops a model download that is under way. The test runs itself as a child and reads all it and the application
// printed: no secret may appear there.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const PIN = '24681357';
const WRONG_PIN = '13572468';
const ACCOUNT_PASSWORD = 'correct-horse-4417';
const WRONG_PASSWORD = 'incorrect-mule-8823';
const SECRETS = [PIN, WRONG_PIN, ACCOUNT_PASSWORD, WRONG_PASSWORD];

if (!process.argv.includes('--child')) {
  const child = spawn(process.execPath, [fileURLToPath(import.meta.url), '--child'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let captured = '';
  child.stdout.on('data', (chunk) => { captured += chunk; process.stdout.write(chunk); });
  child.stderr.on('data', (chunk) => { captured += chunk; process.stderr.write(chunk); });
  const code = await new Promise((resolve) => child.on('close', resolve));
  const leaked = SECRETS.filter((secret) => captured.includes(secret));
  if (leaked.length > 0) console.log(`FAIL no secret in the captured output: ${leaked.length} found`);
  else console.log('ok   no secret in the captured output');
  process.exit(code === 0 && leaked.length === 0 ? 0 : 1);
}

const { E2E, accountPasswordService, answerPasswordDialog: answer, waitFor } = await import('./app_session.mjs');
const { startModelHub, testManifest } = await import('./model_hub.mjs');

// The PAM service the application checks the account password with, and the shift of its clocks.
const own = mkdtempSync(join(tmpdir(), 'talvorin-lock-'));
const pam = accountPasswordService(own, ACCOUNT_PASSWORD);
const clockFile = join(own, 'clock-shift');
let shiftMs = 0;
const shift = (ms) => { shiftMs += ms; writeFileSync(clockFile, String(shiftMs)); };
shift(0);
process.env.TALVORIN_TEST_PAM_CONFIG_DIR = pam;
process.env.TALVORIN_TEST_LOCK_CLOCK_FILE = clockFile;

const answerPasswordDialog = (password) => answer(e2e, password);

// A model hub that holds every answer: the download the sign-in starts stays under way.
const hub = await startModelHub(own);
Object.assign(process.env, {
  TALVORIN_MODEL_HUB_URL: hub.url, TALVORIN_MODEL_HUB_CA_FILE: hub.caFile, TALVORIN_MODEL_MANIFEST: testManifest });

const cleanUp = async () => {
  await hub.stop();
  rmSync(own, { recursive: true, force: true });
};

const e2e = await E2E.start({ provider: true, sound: true });
const refusal = (reply) => reply.error?.message;
const screen = () => e2e.run(`return document.getElementById('screen')?.dataset.screen ?? null;`);
const status = async () => {
  const reply = await e2e.invoke('app_lock_status');
  if (!reply.value) throw new Error(`app_lock_status: ${JSON.stringify(reply.error)}`);
  return reply.value;
};
const setPin = (currentSecret = null) => ({ input: { method: 'pin', newSecret: PIN, currentSecret, biometric: false, idleMinutes: 1 } });

try {
  await e2e.openApp();
  await e2e.signIn();

  await e2e.check('with the lock off, locking is refused and bad settings are refused before any prompt', async () => {
    assert.equal(refusal(await e2e.invoke('lock_now')), 'Set up an app lock first.');
    const invalid = 'The app lock settings are invalid.';
    const bad = [
      { method: 'pin', newSecret: '1234567', biometric: false, idleMinutes: 5 },
      { method: 'pin', newSecret: PIN, biometric: false, idleMinutes: 10 },
      { method: 'off', biometric: true, idleMinutes: 5 },
      { method: 'password', newSecret: 'too short', biometric: false, idleMinutes: 5 },
      { method: 'pin', newSecret: PIN, biometric: true, idleMinutes: 5 },
    ];
    for (const input of bad) assert.equal(refusal(await e2e.invoke('set_app_lock', { input })), invalid, JSON.stringify(input.idleMinutes));
    assert.equal(refusal(await e2e.invoke('set_app_lock', setPin(PIN))), 'Set up an app lock first.');
    assert.equal((await status()).method, 'off');
  });

  await e2e.check('a PIN is set once the computer account password is confirmed', async () => {
    await e2e.startCommand('set', 'set_app_lock', setPin());
    await answerPasswordDialog(WRONG_PASSWORD);
    assert.equal((await e2e.outcome('set')).error?.message,
      "Your computer account password wasn't accepted. Type the password you sign in to this computer with, then try again.");
    await e2e.startCommand('set', 'set_app_lock', setPin());
    await answerPasswordDialog(ACCOUNT_PASSWORD);
    const outcome = await e2e.outcome('set');
    assert.equal(outcome.error, undefined, JSON.stringify(outcome.error));
    const now = await status();
    assert.equal(now.method, 'pin');
    assert.equal(now.idleMinutes, 1);
    assert.equal(now.locked, false);
  });

  await e2e.check('locking closes the vault, drops the model download and the page shows the lock screen', async () => {
    await waitFor('a model download at the hub', () => hub.requests.some((r) => !r.closed), 60000);
    assert.equal((await e2e.invoke('lock_now')).value, null);
    await waitFor('the lock screen', async () => (await screen()) === 'locked', 20000);
    assert.equal((await e2e.invoke('list_clients')).error?.code, 'vault_locked');
    assert.equal((await status()).locked, true);
    // The lock stopped the download: nothing of the locked workspace waits at the hub.
    await waitFor('every download dropped', () => hub.requests.every((r) => r.closed), 20000);
  });

  await e2e.check('wrong PINs are refused, then throttled with growing waits', async () => {
    for (let i = 0; i < 4; i += 1) {
      assert.equal(refusal(await e2e.invoke('unlock_with_secret', { input: { secret: WRONG_PIN } })), "That PIN didn't match. Try again.");
    }
    assert.equal(refusal(await e2e.invoke('unlock_with_secret', { input: { secret: WRONG_PIN } })),
      "That PIN didn't match. Try again in 30 seconds.");
    const waiting = await status();
    assert.ok(waiting.waitSeconds > 0 && waiting.waitSeconds <= 30, String(waiting.waitSeconds));
    assert.match(refusal(await e2e.invoke('unlock_with_secret', { input: { secret: PIN } })), /^That PIN didn't match\. Try again in \d+ seconds\.$/);
    shift(30000);
    assert.equal(refusal(await e2e.invoke('unlock_with_secret', { input: { secret: WRONG_PIN } })),
      "That PIN didn't match. Try again in 60 seconds.");
    shift(60000);
    assert.equal(refusal(await e2e.invoke('unlock_with_secret', { input: { secret: '1234567' } })),
      "That PIN didn't match. Try again in 120 seconds.");
  });

  await e2e.check('the throttle survives a restart', async () => {
    await e2e.quitApp();
    await e2e.openApp();
    // The page opens the workspace itself first; the lock answers one request at a time.
    await waitFor('the lock screen', async () => (await screen()) === 'locked', 60000);
    const opened = await e2e.invoke('bootstrap_workspace');
    assert.deepEqual(opened.error, { code: 'vault_locked', message: 'Unlock Talvorin to open this workspace.' });
    const after = await status();
    assert.equal(after.locked, true);
    assert.ok(after.waitSeconds > 0 && after.waitSeconds <= 120, String(after.waitSeconds));
    assert.match(refusal(await e2e.invoke('unlock_with_secret', { input: { secret: PIN } })), /^That PIN didn't match\. Try again in \d+ seconds\.$/);
  });

  await e2e.check('the right PIN reopens the vault through every unlock stage', async () => {
    shift(120000);
    assert.equal((await e2e.invoke('unlock_with_secret', { input: { secret: PIN } })).value, null);
    const reopened = await e2e.invoke('retry_workspace_unlock');
    assert.equal(reopened.value?.vault?.state, 'ready', JSON.stringify(reopened.error));
    assert.equal((await status()).waitSeconds, 0);
    // The page reopens the workspace on the unlock event too; meanwhile workspace commands are refused.
    await waitFor('the workspace to take commands', async () => !(await e2e.invoke('list_clients')).error, 30000, 250);
  });

  await e2e.check('the workspace locks itself after the idle minute', async () => {
    await waitFor('the workspace page', async () => (await screen()) !== 'locked' && (await screen()) !== null, 30000);
    shift(61000);
    // An activity the page reports just after the shift (the reopening that follows the unlock still
    // settling) starts the idle minute again: then the lock's clock moves on one more minute, once.
    const locked = async () => (await screen()) === 'locked';
    const first = await waitFor('the idle lock', locked, 10000).then(() => true, () => false);
    if (!first) {
      shift(61000);
      await waitFor('the idle lock', locked, 20000);
    }
    assert.equal((await status()).locked, true);
    // The card says why it shows and takes the PIN at once.
    await waitFor('the reason on the card', async () => (await e2e.page.text('#lock-reason'))
      === 'Locked after 1\u00a0minute without activity. Your workspace stays encrypted.', 20000);
    await waitFor('the PIN field focused', () => e2e.run(`return document.activeElement?.id === 'unlock-secret';`), 20000);
    await e2e.page.keys('12');
    await waitFor('two cells filled', () => e2e.run(`return document.querySelectorAll('.pin-cell-filled').length === 2;`), 20000);
    await e2e.page.screenshot('idle-locked');
  });

  await e2e.check('the computer account password opens a locked workspace', async () => {
    await e2e.startCommand('system', 'unlock_with_system_authentication');
    await answerPasswordDialog(ACCOUNT_PASSWORD);
    const outcome = await e2e.outcome('system');
    assert.equal(outcome.error, undefined, JSON.stringify(outcome.error));
    assert.equal((await status()).locked, false);
    // The page reopens the workspace on the unlock event; meanwhile workspace commands are refused.
    await waitFor('the workspace to take commands', async () => !(await e2e.invoke('list_clients')).error, 30000, 250);
  });

  await e2e.check('locking during a recording is refused', async () => {
    const client = await e2e.invoke('create_client', { input: { name: 'Robin Example', reference: '', pronouns: '', email: '',
      phone: '', focus: '', notes: '', recordingPreference: 'Allowed' } });
    const clientId = client.value?.id;
    assert.ok(clientId, JSON.stringify(client.error));
    const microphones = await waitFor('the test microphone', async () => {
      const list = (await e2e.invoke('list_microphones')).value;
      return Array.isArray(list) && list.some((m) => m.name === e2e.microphone) ? list : null;
    }, 30000, 500);
    const device = microphones.find((m) => m.name === e2e.microphone) ?? microphones[0];
    const consents = [];
    for (const participant of [{ kind: 'therapist' }, { kind: 'client', clientId }]) {
      for (const scope of ['recording', 'transcriptionAndAnalysis']) consents.push({ participant, scope, decision: 'granted' });
    }
    const today = new Date().toISOString().slice(0, 10);
    const started = await e2e.invoke('start_recording', { input: { clientId, type: 'Follow-up', date: today, deviceId: device.id, consents } });
    assert.equal(started.error, undefined, JSON.stringify(started.error));
    assert.equal(refusal(await e2e.invoke('lock_now')), 'Finish the recording before locking Talvorin.');
    assert.equal((await status()).recordingBlocksLock, true);
    // The test microphone hears silence; how the recording side finishes it is its own matter.
    await e2e.invoke('finish_recording');
    await waitFor('the recording to end', async () => !(await status()).recordingBlocksLock, 60000, 250);
    assert.equal((await e2e.invoke('lock_now')).value, null);
  });
} catch (error) {
  await cleanUp();
  await e2e.finish(error);
}
await cleanUp();
await e2e.finish();
