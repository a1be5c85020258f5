// The gate: start-up order, sign-in, bootstrap, lock, and errors that close the workspace.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { h } from 'preact';
import { render } from 'preact-render-to-string';
import { SignIn } from '../../ui/src/gate.jsx';
import { RecoveryNoticeBanner } from '../../ui/src/screens/recovery-notice.jsx';
import { dismissRecoveryNotice, recoveryNotice } from '../../ui/src/stores/recovery-notice.js';
import { clients, gate, handleGateError, jobs, models, openWorkspace, recentSessions, recording, refreshAccount, sessions, settings, setup, startSignIn, startWorkspace, upsertSession } from '../../ui/src/stores/workspace.js';
import { removeSession } from '../../ui/src/stores/sessions.js';
import { installFakeDesktop, bootstrapReply, pumped, sample } from './fake_desktop.js';

const fake = installFakeDesktop({
  complete_startup: null,
  account_status: { status: 'signedOut' },
  get_recording: sample.recording(),
  list_jobs: [sample.job()],
  model_status: sample.models(),
  setup_status: sample.setup(),
  take_recovery_notice: null,
  list_sessions: [sample.session(), sample.session({ id: 's2', date: '2026-03-01' })],
  list_clients: { clients: [sample.client()], nextReference: 'CL-015' },
});
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

test('start-up: complete_startup first, then the account; no account shows sign-in', async () => {
  await startWorkspace();
  assert.deepEqual(fake.calls.slice(0, 2).map((c) => c.cmd), ['complete_startup', 'account_status']);
  assert.equal(gate.get().phase, 'signedOut');
  for (const event of ['recording-changed', 'jobs-changed', 'model-status-changed', 'settings-changed', 'app-lock', 'account-sign-in', 'quit-recording-requested']) {
    assert.equal(fake.listenerCount(event), 1, event);
  }
});

test('sign-in then bootstrap opens the workspace with its stores seeded', async () => {
  fake.replies.start_sign_in = (args) => {
    assert.deepEqual(args, { input: { intent: 'signIn' } });
    return { status: 'signedIn', email: 'alex@example.test', name: 'Alex Morgan' };
  };
  fake.replies.bootstrap_workspace = bootstrapReply();
  await startSignIn('signIn');
  await settle();
  assert.equal(gate.get().phase, 'ready');
  assert.equal(clients.get().value.clients[0].name, 'Jordan Reyes');
  // The bootstrap's sessions are the dashboard's; the whole list is read behind them.
  assert.equal(recentSessions.get().length, 1);
  assert.ok(fake.calls.some((c) => c.cmd === 'list_sessions'));
  assert.equal(sessions.get().value.length, 2);
  assert.equal(recording.get().value.phase, 'Idle');
  assert.equal(jobs.get().value[0].progress, 64);
});

// A client's count is the desktop's: a session added, removed, archived or restored reads the
// client list again; a change of status alone does not.
test('the client list is read again when a session changes what it counts', async () => {
  fake.replies.bootstrap_workspace = bootstrapReply();
  await openWorkspace();
  await settle();
  const reads = () => fake.calls.filter((c) => c.cmd === 'list_clients').length;
  const cases = [
    ['a new session', () => upsertSession(sample.session({ id: 's3', revision: 1 })), 1],
    ['its status changes', () => upsertSession(sample.session({ id: 's3', status: 'Completed', revision: 2 })), 0],
    ['it is archived', () => upsertSession(sample.session({ id: 's3', archived: true, archivedAt: 't', revision: 3 })), 1],
    ['it is deleted', () => removeSession('s3'), 1],
  ];
  for (const [what, change, more] of cases) {
    const before = reads();
    change();
    await settle();
    assert.equal(reads() - before, more, what);
  }
  assert.equal(sessions.get().value.some((s) => s.id === 's3'), false);
});

test('the workspace stores follow the event pump as the desktop sends it; another form is drift', async () => {
  fake.replies.bootstrap_workspace = bootstrapReply();
  await openWorkspace();
  await settle();
  const follows = [
    ['recording-changed', recording, pumped.recording(sample.recording({ sessionId: 's1', phase: 'Recording', durationSeconds: 3, level: 0.4 })),
      (value) => [value.phase, value.level], ['Recording', 0.4]],
    ['jobs-changed', jobs, pumped.jobs([sample.job({ progress: 90 })]), (value) => value[0].progress, 90],
    ['model-status-changed', models, pumped.models(sample.models('ready')), (value) => value.state.kind, 'ready'],
    ['settings-changed', settings, pumped.settings({ ...sample.settings(), revision: 2, profile: { name: 'New', role: 'r' } }),
      (value) => value.profile.name, 'New'],
  ];
  for (const [event, store, payload, pick, expected] of follows) {
    fake.emit(event, payload);
    assert.equal(store.get().status, 'ready', event);
    assert.deepEqual(pick(store.get().value), expected, event);
  }
  const drift = [
    ['the bare member', sample.recording({ phase: 'Paused' })],
    ['another kind', pumped.jobs([])],
    ['the tag without its member', { type: 'recording_changed' }],
  ];
  for (const [name, payload] of drift) {
    fake.emit('recording-changed', payload);
    assert.equal(recording.get().status, 'error', name);
    assert.equal(recording.get().error.code, 'drift', name);
    assert.equal(recording.get().value.phase, 'Recording', `${name}: the last good snapshot is kept`);
  }
  fake.emit('recording-changed', pumped.recording(sample.recording()));
  assert.equal(recording.get().status, 'ready');
});

test('a refused sign-in stays on the card with the sentence', async () => {
  fake.replies.start_sign_in = () => { throw { code: 'validation', message: 'Sign-in was cancelled. Nothing on this computer changed.' }; };
  await startSignIn('signIn');
  assert.equal(gate.get().phase, 'signedOut');
  assert.equal(gate.get().error.message, 'Sign-in was cancelled. Nothing on this computer changed.');
});

test('a build without a sign-in service shows its sentence on the card, with nothing to press', async () => {
  const message = 'This build of Talvorin has no sign-in service.';
  fake.replies.account_status = { status: 'unavailable', message };
  await refreshAccount();
  assert.deepEqual(gate.get(), { phase: 'signedOut', unavailable: message });
  const card = render(h(SignIn, { gate: gate.get() }));
  assert.match(card, new RegExp(`id="no-sign-in-service"[^>]*>.*${message}`));
  for (const id of ['sign-in', 'create-account']) assert.match(card, new RegExp(`<button[^>]*disabled[^>]*id="${id}"`), id);
  fake.replies.account_status = { status: 'signedOut' };
  await refreshAccount();
  assert.doesNotMatch(render(h(SignIn, { gate: gate.get() })), /disabled/);
});

test('the recovery notice is taken once when the workspace opens, and dismissed', async () => {
  let taken = 0;
  fake.replies.take_recovery_notice = () => (taken++ === 0 ? { message: 'A recording was cut off.' } : null);
  fake.replies.bootstrap_workspace = bootstrapReply();
  await openWorkspace();
  await settle();
  assert.equal(recoveryNotice.get(), 'A recording was cut off.');
  assert.match(render(h(RecoveryNoticeBanner, {})), /id="recovery-notice".*A recording was cut off\./);
  dismissRecoveryNotice();
  assert.equal(render(h(RecoveryNoticeBanner, {})), '');
  await openWorkspace();
  await settle();
  assert.equal(taken, 2);
  assert.equal(recoveryNotice.get(), null);
  fake.replies.take_recovery_notice = null;
});

test('bootstrap outcomes: vault not ready, locked, account required, other failure', async () => {
  const outcomes = [
    [bootstrapReply({ vault: { state: 'key_missing', message: 'The workspace key is missing.', schemaVersion: null }, settings: null, clientList: null, sessions: null, modelStatus: null, jobs: null }), 'vault'],
    [() => { throw { code: 'vault_locked', message: 'Unlock Talvorin to continue.' }; }, 'locked'],
    [() => { throw { code: 'account_required', message: "Sign in to open this computer's workspace." }; }, 'signedOut'],
    [() => { throw { code: 'internal', message: 'The workspace could not be opened.' }; }, 'error'],
    ['not an object', 'error'],
  ];
  for (const [reply, phase] of outcomes) {
    fake.replies.bootstrap_workspace = reply;
    await openWorkspace();
    assert.equal(gate.get().phase, phase, JSON.stringify(reply));
  }
});

test('the app-lock event drops the workspace state; unlocking reads it again', async () => {
  fake.replies.bootstrap_workspace = bootstrapReply();
  await openWorkspace();
  await settle();
  assert.equal(clients.get().status, 'ready');
  fake.emit('app-lock', true);
  assert.equal(gate.get().phase, 'locked');
  assert.equal(clients.get().value, undefined);
  assert.equal(sessions.get().value, undefined);
  fake.emit('app-lock', false);
  await settle();
  await settle();
  assert.equal(gate.get().phase, 'ready');
  assert.equal(clients.get().status, 'ready');
});

// A refused grant signs the workspace out behind the page: the lock event comes first, the idle
// sign-in phase once the sign-out has ended. The page must not stay on a lock that cannot open.
test('a sign-out the desktop ends on its own leaves the lock for the sign-in card', async () => {
  const cases = [
    ['signed out', () => ({ status: 'signedOut' }), { phase: 'signedOut' }],
    ['sign-out left to finish', () => { throw { code: 'vault_locked', message: 'Sign-out needs to finish. Try signing in again.' }; },
      { phase: 'signedOut', notice: 'Sign-out needs to finish. Try signing in again.' }],
  ];
  for (const [name, status, expected] of cases) {
    fake.replies.bootstrap_workspace = bootstrapReply();
    fake.replies.account_status = { status: 'signedIn', email: 'alex@example.test', name: 'Alex Morgan' };
    await openWorkspace();
    await settle();
    assert.equal(gate.get().phase, 'ready', name);
    fake.emit('app-lock', true);
    assert.equal(gate.get().phase, 'locked', name);
    fake.replies.account_status = status;
    fake.emit('account-sign-in', { phase: 'idle' });
    await settle();
    await settle();
    assert.deepEqual(gate.get(), expected, name);
    // A screen's late refusal does not put the lock back over the sign-in card.
    handleGateError({ code: 'vault_locked', message: 'Unlock Talvorin to continue.' });
    assert.equal(gate.get().phase, 'signedOut', name);
  }
  // The lock came before the reply of a bootstrap that opened the workspace: the idle phase that
  // ends the sign-out finds the workspace shown, and the account gone.
  fake.replies.bootstrap_workspace = bootstrapReply();
  fake.replies.account_status = { status: 'signedIn', email: 'alex@example.test', name: 'Alex Morgan' };
  await openWorkspace();
  await settle();
  fake.emit('account-sign-in', { phase: 'idle' });
  await settle();
  await settle();
  assert.equal(gate.get().phase, 'ready', 'a signed-in account keeps the workspace');
  fake.replies.account_status = { status: 'signedOut' };
  fake.emit('account-sign-in', { phase: 'idle' });
  await settle();
  await settle();
  await settle();
  assert.deepEqual(gate.get(), { phase: 'signedOut' });
  assert.equal(clients.get().value, undefined);
  // A sign-in that first finishes a sign-out left unfinished: the lock that sign-out sends does
  // not cover the sign-in's card; the sign-in's end decides.
  gate.set({ phase: 'signingIn' });
  fake.emit('app-lock', true);
  assert.equal(gate.get().phase, 'signingIn');
  // With the app lock set and the account still signed in, the idle phase leaves the lock as it is.
  fake.replies.account_status = { status: 'signedIn', email: 'alex@example.test', name: 'Alex Morgan' };
  fake.replies.bootstrap_workspace = () => { throw { code: 'vault_locked', message: 'Unlock Talvorin to open this workspace.' }; };
  await openWorkspace();
  assert.equal(gate.get().phase, 'locked');
  fake.emit('account-sign-in', { phase: 'idle' });
  await settle();
  await settle();
  assert.equal(gate.get().phase, 'locked');
  fake.replies.account_status = { status: 'signedOut' };
});

// The bootstrap that opens the workspace starts the token refresh, whose refusal may sign the
// workspace out before the bootstrap's reply reaches the page. That reply describes a workspace that
// is gone, and the page must not show it.
test('a sign-out the desktop ran while the bootstrap was answered is not hidden by its reply', async () => {
  const signedIn = { status: 'signedIn', email: 'alex@example.test', name: 'Alex Morgan' };
  const cases = [
    // The lock, the sign-out's end and the account all come first: the sign-in card stays.
    ['the lock and its sign-out first', [['app-lock', true], ['account-sign-in', { phase: 'idle' }]], { phase: 'signedOut' }],
    // The sign-out's end alone, while the page is still opening: the account is read again.
    ['the sign-out alone first', [['account-sign-in', { phase: 'idle' }]], { phase: 'signedOut' }],
  ];
  for (const [name, events, expected] of cases) {
    fake.replies.account_status = signedIn;
    let answer;
    fake.replies.bootstrap_workspace = () => new Promise((resolve) => { answer = resolve; });
    const opening = openWorkspace();
    assert.equal(gate.get().phase, 'opening', name);
    fake.replies.account_status = { status: 'signedOut' };
    fake.replies.bootstrap_workspace = () => { throw { code: 'account_required', message: "Sign in to open this computer's workspace." }; };
    for (const [event, payload] of events) {
      fake.emit(event, payload);
      await settle();
      await settle();
    }
    answer(bootstrapReply());
    await opening;
    await settle();
    await settle();
    await settle();
    assert.equal(gate.get().phase, expected.phase, name);
    assert.equal(clients.get().value, undefined, name);
  }
  // A lock while the bootstrap was answered, the account still signed in: the lock shows.
  fake.replies.account_status = signedIn;
  let answer;
  fake.replies.bootstrap_workspace = () => new Promise((resolve) => { answer = resolve; });
  const opening = openWorkspace();
  fake.replies.bootstrap_workspace = () => { throw { code: 'vault_locked', message: 'Unlock Talvorin to open this workspace.' }; };
  fake.emit('app-lock', true);
  answer(bootstrapReply());
  await opening;
  await settle();
  await settle();
  assert.equal(gate.get().phase, 'locked');
  fake.replies.account_status = { status: 'signedOut' };
});

// A sign-in that first finishes a sign-out left unfinished says 'idle' twice: once when that sign-out
// has ended, once when the sign-in has. The first may leave the sign-in card showing; the second
// opens the workspace, and an idle phase while still signed out keeps the card's notice.
test('an idle phase behind the sign-in card opens the workspace once the account is signed in', async () => {
  fake.replies.account_status = { status: 'signedOut' };
  gate.set({ phase: 'signedOut', notice: 'Sign-out needs to finish. Try signing in again.' });
  fake.emit('account-sign-in', { phase: 'idle' });
  await settle();
  await settle();
  assert.deepEqual(gate.get(), { phase: 'signedOut', notice: 'Sign-out needs to finish. Try signing in again.' });
  // A sign-out behind the locked page, then the sign-in that finished it.
  fake.replies.account_status = { status: 'signedIn', email: 'alex@example.test', name: 'Alex Morgan' };
  fake.replies.bootstrap_workspace = bootstrapReply();
  await openWorkspace();
  await settle();
  fake.emit('app-lock', true);
  fake.replies.account_status = { status: 'signedOut' };
  fake.emit('account-sign-in', { phase: 'idle' });
  await settle();
  await settle();
  assert.deepEqual(gate.get(), { phase: 'signedOut' });
  fake.replies.account_status = { status: 'signedIn', email: 'alex@example.test', name: 'Alex Morgan' };
  fake.replies.bootstrap_workspace = bootstrapReply();
  fake.emit('account-sign-in', { phase: 'idle' });
  await settle();
  await settle();
  await settle();
  assert.equal(gate.get().phase, 'ready');
  fake.replies.account_status = { status: 'signedOut' };
});

test('a screen\'s vault_locked or account error sends the page to the gate; others stay on the screen', async () => {
  assert.equal(handleGateError({ code: 'validation', message: 'x' }), false);
  assert.equal(handleGateError({ code: 'vault_locked', message: 'x' }), true);
  assert.equal(gate.get().phase, 'locked');
  fake.replies.account_status = { status: 'signedOut' };
  assert.equal(handleGateError({ code: 'account_mismatch', message: 'x' }), true);
  await settle();
  assert.equal(gate.get().phase, 'signedOut');
});

test('the setup rows are read with the workspace and again when the model state moves, not for each byte', async () => {
  fake.replies.bootstrap_workspace = bootstrapReply();
  await openWorkspace();
  await settle();
  const reads = () => fake.calls.filter((c) => c.cmd === 'setup_status').length;
  assert.equal(setup.get().status, 'ready');
  assert.equal(setup.get().value.capabilities.length, 5);
  const before = reads();
  const downloading = (bytes) => pumped.models({ ...sample.models(), state: { kind: 'downloading', bytesDownloaded: bytes, totalBytes: 2422e6 } });
  fake.emit('model-status-changed', downloading(1400e6));
  fake.emit('model-status-changed', downloading(1500e6));
  await settle();
  const afterProgress = reads();
  fake.emit('model-status-changed', pumped.models(sample.models('ready')));
  await settle();
  assert.ok(afterProgress - before <= 1, 'download progress alone does not re-read the rows');
  assert.equal(reads(), afterProgress + 1, 'a new model state re-reads the rows');
});
