// The bridge: the three refusal forms become one UiError; replies that drift from their record are refused.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import * as v from 'valibot';
import { UiError, call, invokeRaw, normaliseError, read } from '../../ui/src/bridge.js';
import { installFakeDesktop, sample } from './fake_desktop.js';
import { ClientList, ClientRecord } from '../../ui/src/stores/clients.js';
import { JobRecord } from '../../ui/src/stores/jobs.js';
import { SetupStatus } from '../../ui/src/stores/models.js';
import { LiveTranscriptUpdate, RecordingSnapshot } from '../../ui/src/stores/recording.js';
import { SessionList, SessionRecord } from '../../ui/src/stores/sessions.js';
import { AppLockStatus } from '../../ui/src/stores/settings.js';
import { AccountStatus } from '../../ui/src/stores/workspace.js';

const fake = installFakeDesktop();

test('every refusal form becomes a UiError with a sentence to show', () => {
  const cases = [
    [{ code: 'validation', message: 'Enter the client\'s full name.' }, 'validation', 'Enter the client\'s full name.'],
    ['This shortcut is reserved by the desktop.', 'refused', 'This shortcut is reserved by the desktop.'],
    ['Command list_clients not found', 'not_available', 'This part of Talvorin is not available yet.'],
    ['invalid args `input` for command `create_client`: missing field', 'invalid_args', 'Something went wrong. Try again.'],
    [{ code: 'invalid_args', message: 'invalid args `input` for command `create_client`: missing field `name`' },
      'invalid_args', 'Something went wrong. Try again.'],
    [{ code: 'not_available', message: 'This part of Talvorin is not available yet.' },
      'not_available', 'This part of Talvorin is not available yet.'],
    [{ code: 'already_applied' }, 'already_applied', 'You have already applied.'],
    [{ code: 'rate_limited' }, 'rate_limited', 'Something went wrong. Try again.'],
    [{ code: 'conflict', message: '' }, 'conflict', 'Something went wrong. Try again.'],
    [null, 'internal', 'Something went wrong. Try again.'],
    [42, 'internal', 'Something went wrong. Try again.'],
  ];
  for (const [raw, code, message] of cases) {
    const error = normaliseError(raw);
    assert.ok(error instanceof UiError, JSON.stringify(raw));
    assert.deepEqual([error.code, error.message], [code, message], JSON.stringify(raw));
  }
  assert.equal(normaliseError(normaliseError('x')).message, 'x');
  // The one extra fact of a feedback or partner failure stays beside the desktop's sentence.
  const limited = normaliseError({ code: 'rate_limited', message: 'Too many messages.', retryAfterSeconds: 120 });
  assert.equal(limited.message, 'Too many messages.');
  assert.equal(limited.retryAfterSeconds, 120);
  assert.equal(normaliseError({ code: 'already_applied', message: 'You have already applied.', status: 'received' }).status,
    'received');
});

test('only the three workspace-closed codes send the page to the gate', () => {
  for (const code of ['vault_locked', 'account_required', 'account_mismatch']) assert.ok(new UiError(code, 'm').sendsToGate);
  for (const code of ['validation', 'conflict', 'not_found', 'internal', 'not_available']) assert.ok(!new UiError(code, 'm').sendsToGate);
});

test('workspace commands send one input record; shell commands their named arguments', async () => {
  fake.replies.create_client = (args) => ({ ...sample.client(), name: args.input.name });
  fake.replies.list_clients = { clients: [], nextReference: 'CL-001' };
  fake.replies.set_license_window = null;
  await call('create_client', { name: 'Ada' }, ClientRecord);
  await call('list_clients', undefined, ClientList);
  await invokeRaw('set_license_window', { open: true, epoch: 2 });
  assert.deepEqual(fake.calls.slice(-3).map((c) => c.args), [{ input: { name: 'Ada' } }, {}, { open: true, epoch: 2 }]);
});

test('replies are read strictly: a missing field, a wrong type or an unknown word is drift', async () => {
  const good = sample.session();
  const drifted = [
    { ...good, status: 'Done' },
    { ...good, revision: '1' },
    (({ archived, ...rest }) => rest)(good),
    { ...good, type: 'Group' },
  ];
  for (const reply of drifted) {
    fake.replies.get_session = reply;
    await assert.rejects(call('get_session', { id: 's1' }, SessionRecord), (error) => error.code === 'drift');
  }
  fake.replies.get_session = { ...good, addedLater: true };
  assert.equal((await call('get_session', { id: 's1' }, SessionRecord)).id, 's1');
});

test('refusals from the desktop reject with the normalised error', async () => {
  fake.replies.archive_client = () => { throw { code: 'conflict', message: 'This client changed. Open it again before continuing.' }; };
  await assert.rejects(call('archive_client', { id: 'c1' }), { code: 'conflict', message: 'This client changed. Open it again before continuing.' });
  await assert.rejects(call('no_such_command'), { code: 'not_available' });
});

test('the account status and bootstrap readers take the desktop\'s shapes', () => {
  const readers = [
    [AccountStatus, { status: 'signedIn', email: 'alex@example.test', name: 'Alex Morgan' }, true],
    [AccountStatus, { status: 'signingIn', phase: 'waiting' }, true],
    [AccountStatus, { status: 'signedIn' }, false],
    [AccountStatus, { status: 'signedUp' }, false],
    [RecordingSnapshot, sample.recording(), true],
    [RecordingSnapshot, sample.recording({ phase: 'recording' }), false],
    [JobRecord, sample.job(), true],
    [JobRecord, sample.job({ status: 'running' }), false],
    [LiveTranscriptUpdate, { kind: 'delta', sessionId: 's1', baseRevision: 1, revision: 2, fromLine: 0, lines: [] }, true],
    [LiveTranscriptUpdate, { kind: 'snapshot', revision: 2, transcript: { sessionId: 's1', finalized: false, lines: [{ id: 'live-1', startSeconds: 0, text: 'Hi', confirmed: true }], diarized: null } }, true],
    [LiveTranscriptUpdate, { kind: 'patch', revision: 2 }, false],
    [AppLockStatus, sample.appLock(), true],
    [AppLockStatus, sample.appLock({ method: 'biometric' }), false],
    [AppLockStatus, sample.appLock({ waitSeconds: -1 }), false],
    [AppLockStatus, sample.appLock({ closedBecause: 'The disk is full. Free some space, then unlock Talvorin.' }), true],
    [AppLockStatus, sample.appLock({ closedBecause: undefined }), false],
    [SetupStatus, sample.setup(), true],
    [SetupStatus, sample.setup({ diskFreeBytes: null, voice: 'enrolled' }), true],
    [SetupStatus, sample.setup({ voice: 'unknown' }), false],
    [SetupStatus, sample.setup({ capabilities: [{ id: 'Summary', label: 'Note drafting', state: 'downloading', progress: null }] }), false],
  ];
  for (const [reader, value, ok] of readers) {
    const outcome = (() => { try { return !!read(reader, value); } catch { return false; } })();
    assert.equal(outcome, ok, JSON.stringify(value));
  }
});

test('the whole session list is checked record by record as one record is, and kept as it came', () => {
  const list = [sample.session({ id: 's1' }), sample.session({ id: 's2', archived: true, archivedAt: '2026-12-01T10:00:00Z' })];
  assert.equal(read(SessionList, list), list, 'no copy of a long list');
  assert.deepEqual(read(SessionList, []), []);
  // Each way a record can drift is drift of the list, as the same record alone is drift.
  const broken = [['id', 7], ['clientId', null], ['captureMode', 'Streamed'], ['type', 'Group'], ['date', undefined],
    ['durationSeconds', '12'], ['durationSeconds', Number.NaN], ['status', 'Done'], ['failureReason', 3], ['interrupted', 'no'],
    ['isRecording', 0], ['archived', null], ['archivedAt', false], ['revision', 1.5], ['createdAt', null], ['updatedAt', 1]];
  for (const [field, value] of broken) {
    const record = { ...sample.session({ id: 's3' }), [field]: value };
    assert.equal(v.safeParse(SessionRecord, record).success, false, `${field} alone`);
    assert.throws(() => read(SessionList, [...list, record]), (error) => error.code === 'drift', field);
  }
  for (const value of [null, {}, 'sessions', [null]]) assert.throws(() => read(SessionList, value), (error) => error.code === 'drift');
});
