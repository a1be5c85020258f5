// Settings and help: the readers of their replies, the save against the revision last read, the app
// lock's input and where its refusals show, and the activity log read page by page.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { installFakeDesktop, pumped, sample } from './fake_desktop.js';

const fake = installFakeDesktop({ complete_startup: null, account_status: { status: 'signedOut' } });
const { read } = await import('../../ui/src/bridge.js');
const R = await import('../../ui/src/readers.js');
const { saveWorkspaceSettingsInput, setAppLockInput } = await import('../../ui/src/inputs.js');
const { settings, startWorkspace } = await import('../../ui/src/stores/workspace.js');
const S = await import('../../ui/src/stores/settings.js');
const { systemFacts } = await import('../../ui/src/screens/help.jsx');
const { ActivityLogPage, ActivityLogVerification, WorkspaceSettings } = await import('../../ui/src/stores/settings.js');
const { SystemInfo } = await import('../../ui/src/stores/system.js');

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const refusal = (code, message) => () => { throw { code, message }; };
const STALE = 'Settings changed in another operation. Reload settings and try again.';
const row = (sequence, over = {}) => ({ sequence: String(sequence), atMs: 1797500000000, event: 'client_created',
  label: 'Client created', objectKind: 'client', objectId: '7d0c5a8e-7f44-4bfa-9a43-2f6f3f0b9d11', objectName: 'Jordan Reyes', ...over });
const verified = (head) => ({ state: 'verified', checkedAtMs: 1797500000000, headSequence: String(head) });
const systemInfo = (over = {}) => ({ operatingSystem: 'Debian GNU/Linux 12 (bookworm)', architecture: 'x86_64',
  processor: 'AMD EPYC 7763', physicalCores: 4, logicalCores: 8, memory: { totalBytes: 16e9, availableBytes: 9.5e9 },
  storage: { totalBytes: 512e9, availableBytes: 200e9 }, appVersion: '0.1.0', buildMode: 'Release', ...over });

test('readers take the replies as the desktop writes them and refuse what drifted', () => {
  const cases = [
    [WorkspaceSettings, sample.settings(), true],
    [WorkspaceSettings, { ...sample.settings(), sessionDefaults: { type: 'Follow-up', language: 'en', speakers: 'four' } }, false],
    [WorkspaceSettings, { ...sample.settings(), noteDefaults: undefined }, false],
    [SystemInfo, systemInfo(), true],
    [SystemInfo, systemInfo({ operatingSystem: null, processor: null, physicalCores: null, memory: null, storage: null }), true],
    [SystemInfo, systemInfo({ memory: { totalBytes: '16' } }), false],
    [ActivityLogPage, { rows: [row(3), row(2, { atMs: null, objectId: null, objectName: null })], nextCursor: null, verification: verified(3) }, true],
    [ActivityLogPage, { rows: [], nextCursor: null, verification: { state: 'altered' } }, true],
    [ActivityLogPage, { rows: [row(3)], nextCursor: '007', verification: verified(3) }, false],
    [ActivityLogPage, { rows: [row(3, { sequence: 3 })], nextCursor: null, verification: verified(3) }, false],
    [ActivityLogPage, { rows: [row(3, { label: undefined })], nextCursor: null, verification: verified(3) }, false],
    [ActivityLogVerification, { state: 'verified', checkedAtMs: 1 }, false],
    [R.FileResult, 'saved', true],
    [R.FileResult, 'done', false],
  ];
  for (const [reader, value, accepted] of cases) {
    let ok = true;
    try { read(reader, value); } catch (error) { ok = false; assert.equal(error.code, 'drift'); }
    assert.equal(ok, accepted, JSON.stringify(value));
  }
});

test('a settings save sends exactly the record, keeps the note default and takes the next revision from the reply', async () => {
  await startWorkspace();
  fake.emit('settings-changed', pumped.settings(sample.settings()));
  const sent = [];
  fake.replies.save_workspace_settings = ({ input }) => {
    sent.push(input);
    if (input.expectedRevision !== settings.get().value.revision) return refusal('conflict', STALE)();
    return { ...sample.settings(), profile: { name: 'Dr Amara Lindqvist', role: input.role },
      sessionDefaults: input.sessionDefaults, revision: input.expectedRevision + 1, updatedAt: '2026-01-02T09:00:00Z' };
  };
  const form = { role: 'Counsellor', type: 'Check-in', speakers: 'auto' };
  await S.saveWorkspaceSettings(form);
  await S.saveWorkspaceSettings({ ...form, speakers: '3' });
  assert.deepEqual(sent[0], { role: 'Counsellor', sessionDefaults: { type: 'Check-in', language: 'en', speakers: 'auto' },
    noteDefaults: { formatId: 'soap' }, expectedRevision: 1 });
  assert.equal(sent[1].expectedRevision, 2, 'the second save carries the revision the first one returned');
  assert.deepEqual(Object.keys(saveWorkspaceSettingsInput(sample.settings(), form)).sort(),
    ['expectedRevision', 'noteDefaults', 'role', 'sessionDefaults']);
  assert.equal(settings.get().value.sessionDefaults.speakers, '3');
});

test('a stale or refused save keeps what is shown and gives the desktop\'s sentence and field', async () => {
  const before = settings.get().value;
  const refusals = [
    [refusal('conflict', STALE), 'conflict', null],
    [refusal('validation', 'Role must be 80 characters or fewer.'), 'validation', 'role'],
    [refusal('validation', 'Role cannot contain control characters.'), 'validation', 'role'],
    [refusal('not_found', 'This note format is no longer available. Choose another.'), 'not_found', null],
  ];
  for (const [reply, code, field] of refusals) {
    fake.replies.save_workspace_settings = reply;
    await assert.rejects(S.saveWorkspaceSettings({ role: 'x', type: 'Follow-up', speakers: '2' }), (error) => {
      assert.equal(error.code, code);
      assert.equal(S.settingsFieldFor(error.message), field, error.message);
      return true;
    });
    assert.equal(settings.get().value, before);
  }
  // An older reply (a save overtaken by the unlock's event) never replaces a newer state.
  fake.emit('settings-changed', pumped.settings({ ...sample.settings(), revision: 9 }));
  fake.replies.save_workspace_settings = { ...sample.settings(), revision: 4 };
  await S.saveWorkspaceSettings({ role: '', type: 'Follow-up', speakers: '2' });
  assert.equal(settings.get().value.revision, 9);
});

test('the app lock input: empty secrets are null, the lock off carries no secret or fingerprint, exact keys', () => {
  const cases = [
    [{ method: 'pin', newSecret: '24681357', currentSecret: '', biometric: true, idleMinutes: 5 },
      { method: 'pin', newSecret: '24681357', currentSecret: null, biometric: true, idleMinutes: 5 }],
    [{ method: 'password', newSecret: '', currentSecret: 'old password', biometric: false, idleMinutes: 60 },
      { method: 'password', newSecret: null, currentSecret: 'old password', biometric: false, idleMinutes: 60 }],
    [{ method: 'off', newSecret: '24681357', currentSecret: '13572468', biometric: true, idleMinutes: 15, confirmSecret: 'x' },
      { method: 'off', newSecret: null, currentSecret: '13572468', biometric: false, idleMinutes: 15 }],
  ];
  for (const [form, input] of cases) assert.deepEqual(setAppLockInput(form), input);
});

test('app lock refusals show beside the field they concern; the two typings must agree first', () => {
  const fields = [
    ["That PIN didn't match. Try again.", 'current'],
    ["That password didn't match. Try again in 30 seconds.", 'current'],
    ['The app lock settings are invalid.', 'secret'],
    ['Set up an app lock first.', null],
    ['Authentication was cancelled. Try again.', null],
    ['The app lock is busy. Wait for the current request to finish.', null],
  ];
  for (const [message, field] of fields) assert.equal(S.appLockFieldFor(message), field, message);
  const problems = [
    [{ method: 'pin', newSecret: '24681357', confirmSecret: '24681357' }, null],
    [{ method: 'pin', newSecret: '24681357', confirmSecret: '24681358' }, "The two PINs don't match. Type them again."],
    [{ method: 'password', newSecret: 'long enough pass', confirmSecret: '' }, "The two passwords don't match. Type them again."],
    [{ method: 'pin', newSecret: '', confirmSecret: '' }, null],
    [{ method: 'off', newSecret: '1', confirmSecret: '2' }, null],
  ];
  for (const [form, message] of problems) assert.equal(S.appLockFormProblem(form)?.message ?? null, message, JSON.stringify(form));
  assert.equal(S.needsNewSecret({ method: 'pin' }, { method: 'off' }), true);
  assert.equal(S.needsNewSecret({ method: 'pin' }, { method: 'pin' }), false);
  assert.equal(S.needsNewSecret({ method: 'off' }, { method: 'pin' }), false);
});

test('saving the app lock sends the input, then reads the status that now holds', async () => {
  fake.calls.length = 0;
  fake.replies.set_app_lock = null;
  fake.replies.app_lock_status = sample.appLock({ locked: false, method: 'pin', idleMinutes: 5 });
  const status = await S.saveAppLock({ method: 'pin', newSecret: '24681357', confirmSecret: '24681357', currentSecret: '',
    biometric: false, idleMinutes: 5 });
  assert.deepEqual(fake.calls.map((c) => c.cmd), ['set_app_lock', 'app_lock_status']);
  assert.equal(status.method, 'pin');
  fake.replies.set_app_lock = refusal('validation', 'The app lock settings are invalid.');
  await assert.rejects(S.saveAppLock({ method: 'pin', newSecret: '1234', idleMinutes: 5 }), { message: 'The app lock settings are invalid.' });
});

test('the activity log reads on by the cursor, drops pages of an older read, and shows no rows once altered', async () => {
  const cursors = [];
  const pages = {
    first: { rows: [row(4), row(3)], nextCursor: '3', verification: verified(4) },
    older: { rows: [row(2), row(1, { event: 'signed_in', label: 'Signed in', objectKind: 'workspace', objectId: null, objectName: null })],
      nextCursor: null, verification: verified(4) },
  };
  fake.replies.list_activity_log = ({ input }) => {
    cursors.push(input);
    return input.beforeSequence ? pages.older : pages.first;
  };
  const log = S.createActivityLog();
  await log.load();
  await log.more();
  assert.deepEqual(cursors, [{}, { beforeSequence: '3' }]);
  assert.deepEqual(log.get().rows.map((r) => r.sequence), ['4', '3', '2', '1']);
  assert.equal(log.get().nextCursor, null);
  await log.more();
  assert.equal(cursors.length, 2, 'no cursor: nothing more to read');

  // A slow older page arriving after a reload is dropped.
  let release;
  fake.replies.list_activity_log = ({ input }) => (input.beforeSequence
    ? new Promise((resolve) => { release = () => resolve(pages.older); }) : pages.first);
  await log.load();
  const slow = log.more();
  await settle();
  await log.load();
  release();
  await slow;
  assert.deepEqual(log.get().rows.map((r) => r.sequence), ['4', '3']);

  fake.replies.verify_audit_log = { state: 'altered' };
  await log.verify();
  assert.deepEqual([log.get().rows, log.get().nextCursor, log.get().verification], [[], null, { state: 'altered' }]);
  fake.replies.list_activity_log = refusal('validation', 'Choose an available activity log page.');
  await log.load();
  assert.equal(log.get().status, 'error');
  assert.equal(log.get().error.message, 'Choose an available activity log page.');
});

test('activity events read by the desktop\'s label; system facts say what is unknown', () => {
  const feedback = read(S.ActivityLogRow, row(1, { event: 'feedback_anonymous_sent', label: 'Anonymous feedback sent' }));
  assert.equal(feedback.label, 'Anonymous feedback sent');
  const facts = Object.fromEntries(systemFacts(systemInfo()));
  assert.equal(facts['Talvorin version'], '0.1.0 (Release)');
  assert.equal(facts.Memory, '9.5 GB available of 16.0 GB');
  assert.equal(facts['Workspace disk'], '200 GB free of 512 GB');
  const bare = Object.fromEntries(systemFacts(systemInfo({ operatingSystem: null, processor: null, physicalCores: null,
    logicalCores: null, memory: null, storage: null })));
  assert.deepEqual([bare['Operating system'], bare.Processor, bare.Cores, bare.Memory],
    ['Not available', 'x86_64', 'Not available', 'Not available']);
});
