// Settings and help through the page as a clinician uses them, on the real `talvorin --automation`
// under WebDriver: sign in through the test identity provider, change a session default and find it
// kept after reopening the screen, see a stale save refused with its sentence, set a PIN app lock
// through the form (the computer account password from a PAM service of the test's own), list and
// verify the activity log, then open help and read the system information. Every screen state passed
// is saved as a screenshot in the test output.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { E2E, accountPasswordService, answerPasswordDialog, mainWindowBox, users, waitFor } from './app_session.mjs';

const PIN = '35792468';
const ACCOUNT_PASSWORD = 'settings test account password';
const STALE = 'Settings changed in another operation. Reload settings and try again.';

const own = mkdtempSync(join(tmpdir(), 'talvorin-settings-'));
process.env.TALVORIN_TEST_PAM_CONFIG_DIR = accountPasswordService(own, ACCOUNT_PASSWORD);

const e2e = await E2E.start({ provider: true });

// The person's hands on the page.
const { click, type, clear, text, value, waitOn, waitScreen, screenshot } = e2e.page;
const radio = (group, label) => `[role=radiogroup][aria-label="${group}"] [role=radio]:nth-child(${label})`;
const checked = (group) => e2e.run(`return document.querySelector('[role=radiogroup][aria-label="${group}"] [aria-checked=true]')?.textContent ?? null;`);
const settingsRead = async () => (await e2e.ok('get_workspace_settings'));

try {
  await e2e.openApp();

  await e2e.check('signed in, settings open from the sidebar on the profile and session defaults', async () => {
    await waitScreen('sign-in');
    e2e.useAccount(users.alex);
    await click('#sign-in');
    await waitScreen('dashboard', 120000);
    await click('a[href="/settings"]');
    await waitScreen('settings');
    await waitOn('the profile form', async () => (await text('#settings-name')) === users.alex.name);
    assert.equal(await value('#settings-role'), 'Therapist');
    await screenshot('settings-profile');
  });

  await e2e.check('a changed session default is saved and still shown after reopening the screen', async () => {
    // The options carry their words as text, not as a value attribute: the third is "Check-in".
    await click('#settings-session-type option:nth-child(3)');
    assert.equal(await value('#settings-session-type'), 'Check-in');
    await click(radio('Expected speakers', 2));
    await screenshot('settings-profile-changed');
    await click('#settings-save');
    await waitOn('the save to finish', () => e2e.run(`return document.getElementById('settings-save').disabled &&
      document.getElementById('settings-save').getAttribute('aria-busy') === null;`));
    const stored = await settingsRead();
    assert.deepEqual(stored.sessionDefaults, { type: 'Check-in', language: 'en', speakers: '3' });
    await click('a[href="/dashboard"]');
    await waitScreen('dashboard');
    await click('a[href="/settings"]');
    await waitScreen('settings');
    await waitOn('the kept session type', async () => (await value('#settings-session-type')) === 'Check-in');
    assert.equal(await checked('Expected speakers'), 'Three');
    await screenshot('settings-profile-reopened');
  });

  await e2e.check('a save over settings changed elsewhere shows the sentence, and Reload shows the stored ones', async () => {
    const read = await settingsRead();
    await e2e.ok('save_workspace_settings', { input: { role: 'Counsellor', sessionDefaults: read.sessionDefaults,
      noteDefaults: read.noteDefaults, expectedRevision: read.revision } });
    await clear('#settings-role');
    await type('#settings-role', 'Psychotherapist');
    await click('#settings-save');
    await waitOn('the stale sentence', async () => (await text('#settings-error'))?.includes(STALE));
    await screenshot('settings-stale-save');
    await click('#settings-error-reload');
    await waitOn('the stored role', async () => (await value('#settings-role')) === 'Counsellor');
    await clear('#settings-role');
    await type('#settings-role', 'Psychotherapist');
    await click('#settings-save');
    await waitOn('the saved role', async () => (await settingsRead()).profile.role === 'Psychotherapist');
  });

  await e2e.check('a PIN app lock is set through the form after the computer account password', async () => {
    await click('#settings-security');
    await waitOn('the app lock card', async () => (await text('#app-lock-summary'))?.startsWith('No app lock'));
    await waitOn('the activity log', () => e2e.run(`return document.querySelectorAll('.activity-row').length > 0;`));
    await screenshot('settings-security-off');
    await click(radio('Lock with', 2));
    await type('#app-lock-secret', '1234567');
    await type('#app-lock-confirm', '1234567');
    await click('#app-lock-save');
    await waitOn('the refusal beside the PIN', async () => (await text('#app-lock-secret-error')) === 'The app lock settings are invalid.');
    await screenshot('settings-app-lock-refused');
    await type('#app-lock-secret', PIN);
    await type('#app-lock-confirm', PIN);
    await click('#app-lock-idle option[value="15"]');
    await click('#app-lock-save');
    // A mistyped account password: the dialog stands over the workspace window, and the page says
    // what went wrong and what to type.
    const dialog = await answerPasswordDialog(e2e, 'not the account password', { shot: 'display-password-dialog' });
    const window = await mainWindowBox(e2e.state.display);
    const centre = (box) => [box.x + box.width / 2, box.y + box.height / 2];
    const [[dx, dy], [wx, wy]] = [centre(dialog), centre(window)];
    assert.ok(Math.abs(dx - wx) < 40 && Math.abs(dy - wy) < 40,
      `the dialog ${JSON.stringify(dialog)} is centred on the window ${JSON.stringify(window)}`);
    await waitOn('the refused password', async () => (await text('#app-lock-error'))?.includes(
      "Your computer account password wasn't accepted. Type the password you sign in to this computer with, then try again."));
    await screenshot('settings-app-lock-password-refused');
    assert.equal((await e2e.ok('app_lock_status')).method, 'off');
    await type('#app-lock-secret', PIN);
    await type('#app-lock-confirm', PIN);
    await click('#app-lock-save');
    await answerPasswordDialog(e2e, ACCOUNT_PASSWORD);
    await waitOn('the PIN lock', async () => (await text('#app-lock-summary')) ===
      'Talvorin locks after 15 minutes without activity and opens with your PIN.');
    const status = await e2e.ok('app_lock_status');
    assert.deepEqual([status.method, status.idleMinutes, status.locked], ['pin', 15, false]);
    assert.equal(await value('#app-lock-secret'), '', 'no secret is left in the form');
    // With a PIN kept, the form offers a new one and asks for the current one, each field saying what
    // leaving it empty does, with no "optional" beside its name.
    const labels = await e2e.run(`return ['app-lock-secret', 'app-lock-current']
      .map((id) => document.querySelector('label[for="' + id + '"]').textContent);`);
    assert.deepEqual(labels, ['New PIN', 'Current PIN']);
    assert.equal(await text('#app-lock-secret-hint'), 'Eight digits. Leave it empty to keep your PIN.');
    assert.equal(await text('#app-lock-current-hint'), 'Or leave it empty and confirm with your computer account password.');
    await screenshot('settings-app-lock-pin');
  });

  await e2e.check('the activity log lists the change and verifies', async () => {
    await waitOn('the logged change', () => e2e.run(`return [...document.querySelectorAll('.activity-row strong')]
      .some((e) => e.textContent === 'App lock settings changed');`));
    assert.equal(await text('.activity-row strong'), 'App lock settings changed', 'newest first');
    await click('#activity-verify');
    await waitOn('the verified log', () => e2e.run(`return document.querySelector('#activity-verification')?.dataset.state === 'verified'
      && document.getElementById('activity-verify').getAttribute('aria-busy') === null;`));
    const head = (await e2e.ok('verify_audit_log')).headSequence;
    assert.match(await text('#activity-verification'), new RegExp(`the newest entry is number ${head}\\.`));
    await e2e.run(`document.getElementById('activity-log').scrollIntoView(); return true;`);
    await screenshot('settings-activity-log');
  });

  await e2e.check('appearance and account sections', async () => {
    await click('#settings-appearance');
    await click(radio('Appearance', 3));
    await waitOn('the dark theme', () => e2e.run(`return document.documentElement.dataset.theme === 'dark';`));
    await screenshot('settings-appearance-dark');
    await click('#settings-security');
    await waitOn('the activity log', () => e2e.run(`return document.querySelectorAll('.activity-row').length > 0;`));
    await e2e.run(`document.getElementById('activity-log').scrollIntoView(); return true;`);
    await screenshot('settings-security-dark');
    await e2e.run(`document.getElementById('app-lock').scrollIntoView(); return true;`);
    await screenshot('settings-app-lock-pin-dark');
    await click('#settings-appearance');
    await click(radio('Appearance', 1));
    await waitOn('the system theme', () => e2e.run(`return !document.documentElement.dataset.theme;`));
    await click('#settings-account');
    await waitOn('the account', async () => (await text('#account-details'))?.includes(users.alex.user));
    await screenshot('settings-account');
    await click('#sign-out');
    await waitOn('the sign-out question', () => e2e.run(`return document.querySelector('dialog[open] #sign-out-confirm') !== null;`));
    await screenshot('settings-sign-out-question');
    await e2e.run(`[...document.querySelectorAll('dialog[open] button')].find((b) => b.textContent === 'Stay signed in').click(); return true;`);
    await waitOn('the question closed', () => e2e.run(`return document.querySelector('dialog[open]') === null;`));
    assert.equal((await e2e.ok('account_status')).status, 'signedIn');
  });

  await e2e.check('help shows the system information and the licences', async () => {
    await click('a[href="/help"]');
    await waitScreen('help');
    await waitOn('the system information', async () => (await text('#system-info'))?.includes('Talvorin version'));
    const info = await e2e.ok('read_system_info');
    assert.ok((await text('#system-info')).includes(info.appVersion));
    await screenshot('help');
    await click('#open-licences');
    await waitOn('the licences', () => e2e.run(`return document.querySelector('dialog[open] #licences-close') !== null;`));
    await screenshot('help-licences');
    await click('#licences-close');
    await waitOn('the licences closed', () => e2e.run(`return document.querySelector('dialog[open]') === null;`));
  });
} catch (error) {
  rmSync(own, { recursive: true, force: true });
  await e2e.finish(error);
}
rmSync(own, { recursive: true, force: true });
await e2e.finish();
