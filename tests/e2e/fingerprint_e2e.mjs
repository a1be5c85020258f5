// Fingerprint unlock end to end on the real application: fprintd's virtual reader on a system bus of
// the test's own, a finger enrolled for the account, the lock set with fingerprints allowed after the
// computer account password (a PAM service of the test's own), then a locked workspace refusing an
// unknown finger and opening for the enrolled one; a sensitive action then asks for the PIN again.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { E2E, accountPasswordService, answerPasswordDialog, waitFor } from './app_session.mjs';

const PIN = '86420135';
const WRONG_PIN = '75319024';
const ACCOUNT_PASSWORD = 'steady-lantern-2291';

const own = mkdtempSync(join(tmpdir(), 'talvorin-fingerprint-'));
process.env.TALVORIN_TEST_PAM_CONFIG_DIR = accountPasswordService(own, ACCOUNT_PASSWORD);

const e2e = await E2E.start({ provider: true, fingerprint: true });
const status = async () => {
  const reply = await e2e.invoke('app_lock_status');
  if (!reply.value) throw new Error(`app_lock_status: ${JSON.stringify(reply.error)}`);
  return reply.value;
};
// Starts a fingerprint unlock, puts `finger` on the reader once the application has claimed it, and
// returns the command's outcome.
const unlockWith = async (finger) => {
  await e2e.startCommand('finger', 'unlock_with_biometrics');
  await e2e.fingerprint.scan(finger);
  return e2e.outcome('finger');
};

try {
  await e2e.fingerprint.enrol('enrolled-finger');
  await e2e.openApp();
  await e2e.signIn();

  await e2e.check('the enrolled reader is offered, and a PIN with fingerprints is set', async () => {
    assert.equal((await status()).touchIdAvailable, true);
    await e2e.startCommand('set', 'set_app_lock', { input: { method: 'pin', newSecret: PIN, currentSecret: null,
      biometric: true, idleMinutes: 5 } });
    await answerPasswordDialog(e2e, ACCOUNT_PASSWORD);
    const outcome = await e2e.outcome('set');
    assert.equal(outcome.error, undefined, JSON.stringify(outcome.error));
    assert.equal((await status()).biometricEnabled, true);
  });

  await e2e.check('an unknown finger leaves the workspace locked', async () => {
    assert.equal((await e2e.invoke('lock_now')).value, null);
    assert.equal((await status()).locked, true);
    const outcome = await unlockWith('another-finger');
    assert.equal(outcome.error?.message, 'The app lock is unavailable. Try again.');
    assert.equal((await status()).locked, true);
    assert.equal((await e2e.invoke('list_clients')).error?.code, 'vault_locked');
  });

  await e2e.check('the lock screen offers the fingerprint, and the enrolled finger opens the workspace', async () => {
    const button = () => e2e.run(`return [...document.querySelectorAll('.lock-card button')]
      .some((b) => b.textContent.trim() === 'Use fingerprint');`);
    await waitFor('the fingerprint button on the lock screen', button, 30000);
    await e2e.screenshot('locked-with-fingerprint');
    await e2e.run(`[...document.querySelectorAll('.lock-card button')]
      .find((b) => b.textContent.trim() === 'Use fingerprint').click(); return true;`);
    await e2e.fingerprint.scan('enrolled-finger');
    await waitFor('the unlocked workspace', async () => !(await status()).locked, 30000, 250);
    await waitFor('the workspace page', async () => !(await e2e.invoke('list_clients')).error, 30000, 250);
    await e2e.screenshot('unlocked-by-fingerprint');
  });

  await e2e.check('a sensitive action asks for the PIN again', async () => {
    // A first recovery key is made and confirmed; showing it again is the sensitive action.
    const created = (await e2e.invoke('begin_recovery_key', { input: { action: 'create' } })).value;
    const groups = created.key.split('-');
    const [first, second] = created.confirmationGroups;
    assert.equal((await e2e.invoke('confirm_recovery_key',
      { input: { id: created.id, answers: [groups[first - 1], groups[second - 1]] } })).value, null);
    const reveal = (secret) => e2e.invoke('begin_recovery_key', { input: { action: 'reveal', secret } });
    assert.equal((await reveal(WRONG_PIN)).error?.message, "That PIN didn't match. Try again.");
    const shown = (await reveal(PIN)).value;
    assert.equal(shown?.key, created.key);
    assert.equal((await e2e.invoke('close_recovery_key', { input: { id: shown.id } })).error, undefined);
  });
} catch (error) {
  rmSync(own, { recursive: true, force: true });
  await e2e.finish(error);
}
rmSync(own, { recursive: true, force: true });
await e2e.finish();
