// The update banner follows "update-changed"; the install confirmation is answered with its nonce.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { installFakeDesktop } from './fake_desktop.js';

const fake = installFakeDesktop({ complete_startup: null, account_status: { status: 'signedOut' } });
const { startWorkspace } = await import('../../ui/src/stores/workspace.js');
const {
  answerInstallConfirmation, closeInstallConfirmation, dismissUpdate, installConfirmation, installUpdate, update, updateActionError,
} = await import('../../ui/src/stores/update.js');
const { updateBanner, updateStatusLine } = await import('../../ui/src/screens/update.jsx');

const NONCE = '3f2b8c1e-9a4d-4e7b-8c6f-1d2e3a4b5c6d';
const STALE = 'This update confirmation is no longer active.';
const shown = () => updateBanner(update.get().value)?.text ?? null;
const answers = () => fake.calls.filter((c) => c.cmd === 'acknowledge_update_install').map((c) => c.args);

test('the page listens for both update events from start-up, before any account is open', async () => {
  await startWorkspace();
  assert.equal(fake.listenerCount('update-changed'), 1);
  assert.equal(fake.listenerCount('update-install-confirmation'), 1);
});

test('the banner follows the update view as the desktop sends it and goes on idle', () => {
  const views = [
    [{ state: 'available', version: '2.4.0', notes: 'Fixes.', date: '2026-12-01T09:00:00Z', size: null }, 'Talvorin 2.4.0 is available.'],
    [{ state: 'waiting', reason: 'recording' }, 'The update waits until the recording ends.'],
    [{ state: 'downloading', done: 0, total: null }, 'Downloading the update…'],
    [{ state: 'downloading', done: 50 * 1024 * 1024, total: 200 * 1024 * 1024 }, 'Downloading the update: 50 of 200 MB.'],
    [{ state: 'verifying' }, 'Checking the update…'],
    [{ state: 'installing' }, 'Installing the update…'],
    [{ state: 'restarting' }, 'Talvorin is restarting to finish the update.'],
    [{ state: 'failed', stage: 'verify', message: 'The update could not be verified. Check for a new release and try again.' },
      'The update could not be verified. Check for a new release and try again.'],
    [{ state: 'checking' }, null],
    [{ state: 'failed', stage: 'check', message: 'Updates are not set up in this build of Talvorin.' }, null],
    [{ state: 'failed', stage: 'check', message: 'Talvorin could not check for updates. Try again later.' }, null],
    [{ state: 'upToDate', checked_at: 1797500000000 }, null],
    [{ state: 'available', version: '2.4.1', notes: '', date: '', size: 1024 }, 'Talvorin 2.4.1 is available.'],
    [{ state: 'idle' }, null],
  ];
  for (const [view, text] of views) {
    fake.emit('update-changed', view);
    assert.equal(update.get().status, 'ready', view.state);
    assert.equal(shown(), text, JSON.stringify(view));
  }
  assert.equal(updateBanner(undefined), null, 'no event yet: no banner');
});

test('a malformed update payload is drift: the last view stays and the next good one is followed', () => {
  fake.emit('update-changed', { state: 'available', version: '2.4.0', notes: '', date: '', size: null });
  const drift = [
    ['an unknown state', { state: 'paused' }],
    ['camelCase checked_at', { state: 'upToDate', checkedAt: 1 }],
    ['a missing field', { state: 'available', version: '2.5.0', notes: '', date: '' }],
    ['an unknown wait reason', { state: 'waiting', reason: 'lunch' }],
    ['a negative byte count', { state: 'downloading', done: -1, total: null }],
    ['no payload', null],
  ];
  for (const [name, payload] of drift) {
    fake.emit('update-changed', payload);
    assert.equal(update.get().status, 'error', name);
    assert.equal(update.get().error.code, 'drift', name);
    assert.equal(shown(), 'Talvorin 2.4.0 is available.', `${name}: the last good view is kept`);
  }
  fake.emit('update-changed', { state: 'idle' });
  assert.equal(update.get().status, 'ready');
  assert.equal(shown(), null);

  for (const payload of [{}, { nonce: 7 }, { nonce: '' }, 'abc', null]) {
    fake.emit('update-install-confirmation', payload);
    assert.equal(installConfirmation.get(), null, `${JSON.stringify(payload)} opens no dialog`);
  }
});

test('the dialog answers with the nonce it was asked with: install, or keep working', async () => {
  fake.replies.acknowledge_update_install = null;
  for (const proceed of [true, false]) {
    fake.calls.length = 0;
    fake.emit('update-install-confirmation', { nonce: NONCE });
    assert.equal(installConfirmation.get().nonce, NONCE);
    await answerInstallConfirmation(proceed);
    assert.deepEqual(answers(), [{ input: { nonce: NONCE, proceed } }]);
    assert.equal(installConfirmation.get(), null, 'an accepted answer closes the dialog');
  }

  // A newer question replaces the shown one; only the latest nonce is answered, once.
  fake.calls.length = 0;
  fake.emit('update-install-confirmation', { nonce: 'old' });
  fake.emit('update-install-confirmation', { nonce: NONCE });
  await Promise.all([answerInstallConfirmation(true), answerInstallConfirmation(true)]);
  assert.deepEqual(answers(), [{ input: { nonce: NONCE, proceed: true } }]);
});

test('a stale nonce shows the desktop sentence and leaves only closing', async () => {
  fake.replies.acknowledge_update_install = () => { throw { code: 'conflict', message: STALE }; };
  fake.calls.length = 0;
  fake.emit('update-install-confirmation', { nonce: NONCE });
  await answerInstallConfirmation(true);
  const open = installConfirmation.get();
  assert.equal(open.error.message, STALE);
  assert.equal(open.stale, true);
  assert.equal(open.busy, false);
  await answerInstallConfirmation(true);
  assert.equal(answers().length, 1, 'a stale question is not answered again');
  closeInstallConfirmation();
  assert.equal(installConfirmation.get(), null);

  // Another refusal keeps the question open, so the answer can be given again.
  fake.replies.acknowledge_update_install = () => { throw { code: 'internal', message: 'The update safety check is unavailable. Try again after unlocking Talvorin.' }; };
  fake.emit('update-install-confirmation', { nonce: NONCE });
  await answerInstallConfirmation(false);
  assert.equal(installConfirmation.get().stale, false);
  fake.replies.acknowledge_update_install = null;
  await answerInstallConfirmation(false);
  assert.equal(installConfirmation.get(), null);
  assert.deepEqual(answers().slice(-2), [{ input: { nonce: NONCE, proceed: false } }, { input: { nonce: NONCE, proceed: false } }]);
});

test('rendered: the banner and the dialog show what the stores hold', async () => {
  const { render } = await import('preact-render-to-string');
  const { h } = await import('preact');
  const { UpdateBanner, UpdateConfirmation } = await import('../../ui/src/screens/update.jsx');

  fake.emit('update-changed', { state: 'failed', stage: 'download', message: 'The update could not be downloaded. Try again.' });
  const banner = render(h(UpdateBanner));
  assert.match(banner, /id="update-banner"/);
  assert.match(banner, /callout-danger/);
  assert.match(banner, /The update could not be downloaded\. Try again\./);
  fake.emit('update-changed', { state: 'idle' });
  assert.equal(render(h(UpdateBanner)), '');

  closeInstallConfirmation();
  assert.doesNotMatch(render(h(UpdateConfirmation)), /Install and restart/, 'no question, no dialog body');
  fake.emit('update-install-confirmation', { nonce: NONCE });
  const asked = render(h(UpdateConfirmation));
  assert.match(asked, /Keep working/);
  assert.match(asked, /Install and restart/);

  fake.replies.acknowledge_update_install = () => { throw { code: 'conflict', message: STALE }; };
  await answerInstallConfirmation(true);
  const stale = render(h(UpdateConfirmation));
  assert.match(stale, new RegExp(STALE.replace('.', '\\.')));
  assert.match(stale, />Close</);
  assert.doesNotMatch(stale, /Install and restart|Keep working/);
  closeInstallConfirmation();
});

test('the banner offers the release: Install starts it, the cross hides it, a refusal shows its sentence', async () => {
  const { render } = await import('preact-render-to-string');
  const { h } = await import('preact');
  const { UpdateBanner } = await import('../../ui/src/screens/update.jsx');
  fake.emit('update-changed', { state: 'available', version: '2.4.0', notes: '', date: '', size: null });
  const offered = render(h(UpdateBanner));
  assert.match(offered, /id="update-install"/);
  assert.match(offered, /id="update-dismiss"/);

  fake.replies.install_update = null;
  fake.replies.dismiss_update = null;
  await installUpdate();
  await dismissUpdate('2.4.0');
  const sent = fake.calls.filter((c) => c.cmd === 'install_update' || c.cmd === 'dismiss_update');
  assert.deepEqual(sent.map((c) => [c.cmd, c.args]), [['install_update', {}], ['dismiss_update', { input: { version: '2.4.0' } }]]);

  const BUSY = 'An update is already in progress.';
  fake.replies.install_update = () => { throw { code: 'conflict', message: BUSY }; };
  await installUpdate();
  assert.equal(updateActionError.get()?.message, BUSY);
  assert.match(render(h(UpdateBanner)), /An update is already in progress\./);
  fake.emit('update-changed', { state: 'downloading', done: 0, total: null });
  assert.equal(updateActionError.get(), null, 'the next view replaces the refusal');
  assert.doesNotMatch(render(h(UpdateBanner)), /update-install/, 'nothing to start while downloading');
  assert.match(render(h(UpdateBanner)), /id="update-cancel"/, 'a download can be cancelled');
  closeInstallConfirmation();
  fake.emit('update-changed', { state: 'waiting', reason: 'unsaved' });
  assert.match(render(h(UpdateBanner)), /update-install/, 'after keep working, Install asks again');
  fake.emit('update-install-confirmation', { nonce: NONCE });
  assert.doesNotMatch(render(h(UpdateBanner)), /update-install/, 'not while the dialog asks');
  closeInstallConfirmation();
  fake.emit('update-changed', { state: 'idle' });
});

test('the settings card says what the last check found', () => {
  assert.equal(updateStatusLine({ state: 'checking' }), 'Checking for updates…');
  assert.match(updateStatusLine({ state: 'upToDate', checked_at: Date.UTC(2026, 11, 19, 9, 5) }), /^Talvorin is up to date\. Checked 19 December 2026, \d\d:05\.$/);
  assert.equal(updateStatusLine({ state: 'failed', stage: 'check', message: 'Talvorin could not check for updates. Try again later.' }),
    'Talvorin could not check for updates. Try again later.');
  assert.equal(updateStatusLine({ state: 'available', version: '2.4.0', notes: '', date: '', size: null }), 'Talvorin 2.4.0 is available.');
  assert.match(updateStatusLine(undefined), /every six hours/);
});
