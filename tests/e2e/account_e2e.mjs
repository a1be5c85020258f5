// End-to-end: the real `talvorin --automation` signs in against the test identity provider, creates
// and reopens its encrypted vault, refuses a second account, signs out, and reports the provider's faults.
import { closeSync, openSync, readSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';

import { E2E, modelsNotServed, users, waitFor } from './app_session.mjs';
import { completeSignIn } from './idp_browser.mjs';

// The bootstrap starts model provisioning, and sign-out waits for background work. With every row
// of the shipped table pinned, that work would be downloads from the real hub, retried for as long
// as this machine has no network; a table whose rows are still to be pinned is refused at once, so
// the account's steps never wait on models.
modelsNotServed();
const e2e = await E2E.start({ provider: true });
const invoke = (...a) => e2e.invoke(...a);
const check = (name, body) => e2e.check(name, body);
const dataDir = e2e.dataDir;
const confirmFailed = { code: 'validation', message: "Sign-in couldn't be confirmed. Try again." };

const listenForSignInPhases = () => e2e.run(`
  window.__e2ePhases = [];
  window.__TALVORIN_INTERNALS__.listen('account-sign-in', (e) => window.__e2ePhases.push(e.payload.phase));
  return true;`);
const phases = () => e2e.run('return window.__e2ePhases;');

function head(path) {
  const fd = openSync(path, 'r');
  const buffer = Buffer.alloc(16);
  readSync(fd, buffer, 0, 16, 0);
  closeSync(fd);
  return buffer.toString('latin1');
}

try {
  await e2e.openApp();

  await check('without an account the workspace asks for sign-in', async () => {
    assert.deepEqual(await invoke('account_status'), { value: { status: 'signedOut' } });
    assert.deepEqual(await invoke('bootstrap_workspace'), {
      error: { code: 'account_required', message: "Sign in to open this computer's workspace." },
    });
    assert.match((await invoke('start_sign_in', { input: { intent: 'signUp' } })).error.message, /^invalid args/);
    assert.deepEqual(await invoke('reopen_sign_in_page'), { error: confirmFailed });
  });

  await check('the provider being down is reported with its sentence', async () => {
    await e2e.providerFault({ down: 'close' });
    assert.deepEqual(await invoke('start_sign_in', { input: { intent: 'signIn' } }), { error: {
      code: 'validation', message: "Talvorin can't reach 127.0.0.1. Check your internet connection and try again." } });
    await e2e.providerFault();
    assert.deepEqual(await invoke('account_status'), { value: { status: 'signedOut' } });
  });

  await check('an ID token for another audience is refused and nothing is saved', async () => {
    await e2e.providerFault({ idToken: { claims: { aud: 'someone-else' } } });
    assert.deepEqual(await invoke('start_sign_in', { input: { intent: 'signIn' } }), { error: confirmFailed });
    assert.deepEqual(await invoke('account_status'), { value: { status: 'signedOut' } });
  });

  await check('sign-in opens a new encrypted vault', async () => {
    await listenForSignInPhases();
    const reply = await e2e.signIn(users.alex);
    assert.equal(reply.vault.state, 'ready');
    assert.equal(reply.settings.profile.name, 'Alex Morgan');
    assert.deepEqual(Object.keys(reply).sort(), ['clientList', 'jobs', 'modelStatus', 'sessions', 'settings', 'vault']);
    assert.deepEqual(await phases(), ['waiting', 'finishing', 'idle']);
    assert.deepEqual(await invoke('account_status'), {
      value: { status: 'signedIn', email: users.alex.user, name: users.alex.name } });
    const db = join(dataDir, 'vault', 'talvorin.db');
    assert.notEqual(head(db).slice(0, 15), 'SQLite format 3');
    assert.equal(statSync(join(dataDir, 'vault')).mode & 0o777, 0o700);
    assert.equal(statSync(db).mode & 0o777, 0o600);
  });

  await check('a second sign-in while signed in is refused', async () => {
    assert.deepEqual(await invoke('start_sign_in', { input: { intent: 'signIn' } }), {
      error: { code: 'conflict', message: 'Sign out before signing in with another account.' } });
  });

  await e2e.quitApp();
  await e2e.openApp();

  await check('after a restart the same account opens the same vault without signing in', async () => {
    assert.deepEqual(await invoke('account_status'), {
      value: { status: 'signedIn', email: users.alex.user, name: users.alex.name } });
    const reply = await invoke('bootstrap_workspace');
    assert.equal(reply.value?.vault.state, 'ready', JSON.stringify(reply));
  });

  await check('sign-out seals, locks and forgets the account', async () => {
    assert.deepEqual(await e2e.signOut(), { value: { status: 'signedOut' } });
    assert.deepEqual(await invoke('bootstrap_workspace'), {
      error: { code: 'account_required', message: "Sign in to open this computer's workspace." },
    });
  });

  await check('another account is refused by this computer\'s workspace', async () => {
    e2e.useAccount(users.sam);
    assert.deepEqual(await invoke('start_sign_in', { input: { intent: 'signIn' } }), { error: {
      code: 'validation',
      message: "Talvorin couldn't verify this workspace's security records. The workspace remains locked." } });
    assert.deepEqual(await invoke('account_status'), { value: { status: 'signedOut' } });
  });

  await e2e.quitApp();
  await e2e.openApp();

  await check('the next start asks for sign-in again, and the owner gets the vault back', async () => {
    assert.deepEqual(await invoke('account_status'), { value: { status: 'signedOut' } });
    const reply = await e2e.signIn(users.alex);
    assert.equal(reply.vault.state, 'ready');
  });

  await check('a sign-in cancelled while the browser is away ends as cancelled', async () => {
    assert.deepEqual(await e2e.signOut(), { value: { status: 'signedOut' } });
    await listenForSignInPhases();
    await e2e.providerFault({ state: 'mismatch' });
    await e2e.startCommand('signIn', 'start_sign_in', { input: { intent: 'signIn' } });
    await waitFor('the waiting phase', async () => (await phases()).includes('waiting'));
    assert.deepEqual(await invoke('account_status'), { value: { status: 'signingIn', phase: 'waiting' } });
    assert.deepEqual(await invoke('cancel_sign_in'), { value: { status: 'signedOut' } });
    assert.deepEqual(await e2e.outcome('signIn'), { error: {
      code: 'validation', message: 'Sign-in was cancelled. Nothing on this computer changed.' } });
  });

  await check('a sign-in killed after saving the account is completed at the next start', async () => {
    await e2e.crashDuring('sign-in-saved', 'start_sign_in', { input: { intent: 'signIn' } });
    await e2e.openApp();
    const reply = await invoke('bootstrap_workspace');
    assert.equal(reply.value?.vault.state, 'ready', JSON.stringify(reply));
    assert.deepEqual(await invoke('account_status'), {
      value: { status: 'signedIn', email: users.alex.user, name: users.alex.name } });
  });

  await check('a sign-out killed after its seal is finished at the next start', async () => {
    await e2e.crashDuring('sign-out-sealed', 'sign_out');
    await e2e.openApp();
    assert.deepEqual(await invoke('account_status'), {
      error: { code: 'vault_locked', message: 'Sign-out needs to finish. Try signing in again.' } });
    assert.deepEqual(await invoke('bootstrap_workspace'), {
      error: { code: 'account_required', message: "Sign in to open this computer's workspace." } });
    assert.deepEqual(await invoke('account_status'), { value: { status: 'signedOut' } });
  });
  await e2e.quitApp();
  await e2e.openApp();

  await check('with no browser to open, the sign-in card shows the address, and another browser completes the sign-in', async () => {
    writeFileSync(join(e2e.folder, 'browser'), '#!/bin/sh\nexit 3\n');
    const page = e2e.page;
    await page.waitScreen('sign-in');
    await page.click('#sign-in');
    await page.waitScreen('signing-in');
    const address = await page.waitOn('the sign-in address', async () => (await page.value('#sign-in-address')) || false);
    assert.match(await page.text('#screen .callout-warning'), /couldn't open a browser/);
    assert.equal(new URL(address).origin, new URL(e2e.issuer).origin);
    await page.click('#copy-sign-in-address');
    await page.screenshot('sign-in-address');
    await page.waitOn('the copy notice', async () => /copied|selected/.test(await page.text('[role="status"].meta') ?? ''));
    assert.match((await invoke('reopen_sign_in_page')).error?.message ?? '', /Copy the sign-in address/);
    await completeSignIn(address, { user: users.alex.user, password: users.alex.password, caFile: e2e.caFile });
    await page.waitScreen('dashboard', 120000);
  });
  await e2e.finish();
} catch (error) {
  await e2e.finish(error);
}
