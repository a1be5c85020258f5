// Backups: the readers of their replies, the key as people type it, the backup job the card follows,
// the recovery key's step (the secret asked first, the two groups, the step forgotten on leaving) and
// the restore flow (a cancelled choice, a refused key, the used-up selection after a failed cut-over).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { installFakeDesktop, pumped, sample } from './fake_desktop.js';

const fake = installFakeDesktop({ complete_startup: null, account_status: { status: 'signedOut' }, list_jobs: [] });
const { read } = await import('../../ui/src/bridge.js');
const { normaliseKeyGroup, normaliseRecoveryKey } = await import('../../ui/src/inputs.js');
const { jobs, startWorkspace } = await import('../../ui/src/stores/workspace.js');
const B = await import('../../ui/src/stores/backups.js');
const { BackupSettings, MaybeBackupHandle, MaybeBackupSettings, RecoveryKeyReveal, RestorePreview } = await import('../../ui/src/stores/backups.js');

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const refusal = (code, message) => () => { throw { code, message }; };
const KEY = '7KQ3-M9VX-2HDT-R4PZ-8NWC-F6JB-3YAE-KT5G-Q2MS-9XVD-H7RN-4CPW-6ZJK-B8TE';
const STEP = '5d6e7f80-1a2b-4c3d-8e4f-506172839405';
const FILE = '7b0c2f4e-8a51-4d6b-9c3e-2f1a5b6c7d8e';
const settings = (over = {}) => ({ destinationName: 'backups', automatic: true, lastSuccessAtMs: null, recoveryKeyConfigured: true,
  overdue: false, ...over });
const callsOf = (cmd) => fake.calls.filter((c) => c.cmd === cmd);
const backupJob = (over = {}) => sample.job({ id: 'b1', kind: { type: 'backup' }, label: 'Back up workspace', detail: 'Exporting',
  stage: 'Exporting', progress: 10, cancellable: false, ...over });

await startWorkspace();

test('readers take the backup replies as the desktop writes them and refuse what drifted', () => {
  const cases = [
    [BackupSettings, settings(), true],
    [BackupSettings, settings({ destinationName: null, lastSuccessAtMs: 1797500000000 }), true],
    [BackupSettings, settings({ lastSuccessAtMs: -1 }), false],
    [MaybeBackupSettings, null, true],
    [RecoveryKeyReveal, { id: STEP, key: KEY, confirmationGroups: [4, 11] }, true],
    [RecoveryKeyReveal, { id: STEP, key: KEY, confirmationGroups: null }, true],
    [RecoveryKeyReveal, { id: STEP, key: KEY, confirmationGroups: [0, 11] }, false],
    [RecoveryKeyReveal, { id: STEP, key: KEY.toLowerCase(), confirmationGroups: null }, false],
    [RecoveryKeyReveal, { id: 'step', key: KEY, confirmationGroups: null }, false],
    [MaybeBackupHandle, null, true],
    [MaybeBackupHandle, { id: FILE }, true],
    [MaybeBackupHandle, { id: FILE, path: '/home/x' }, true],
    [RestorePreview, { id: FILE, createdAtMs: 1797500000000, clients: 18, sessions: 10000, notes: 205 }, true],
    [RestorePreview, { id: FILE, createdAtMs: 1797500000000, clients: 1.5, sessions: 0, notes: 0 }, false],
  ];
  for (const [reader, value, accepted] of cases) {
    let ok = true;
    try { read(reader, value); } catch (error) { ok = false; assert.equal(error.code, 'drift'); }
    assert.equal(ok, accepted, JSON.stringify(value));
  }
});

test('the key is sent in its written form whatever the person typed between and around the groups', () => {
  const groups = KEY.replaceAll('-', '');
  const cases = [
    [KEY, KEY],
    [KEY.toLowerCase(), KEY],
    [`  ${KEY.replaceAll('-', ' ')}\n`, KEY],
    [groups, KEY],
    [KEY.replaceAll('-', '–'), KEY],
    // Letters the alphabet leaves out read as the digits they resemble.
    [`OKQl${KEY.slice(4)}`, `0KQ1${KEY.slice(4)}`],
    // Too short or too long: sent as typed, for the desktop's own sentence.
    [KEY.slice(0, -1), KEY.slice(0, -1)],
    [`${KEY}-AAAA`, `${KEY}-AAAA`],
  ];
  for (const [typed, sent] of cases) assert.equal(normaliseRecoveryKey(typed), sent, typed);
  assert.equal(normaliseRecoveryKey('1OIL'.repeat(14)), '1011-'.repeat(13) + '1011');
  assert.deepEqual(['h7rn', ' 4cpw ', 'OIlL'].map(normaliseKeyGroup), ['H7RN', '4CPW', '0111']);
});

test('the card follows the backup job it started and reads the settings again when it ends', async () => {
  fake.replies.get_backup_settings = settings();
  fake.replies.back_up_now = backupJob({ status: 'Queued', progress: null });
  const backups = B.createBackups();
  const stop = backups.watchJobs();
  await backups.load();
  await backups.backUpNow();
  assert.equal(backups.get().startedId, 'b1');
  fake.emit('jobs-changed', pumped.jobs([backupJob()]));
  assert.equal(B.backupJob(jobs.get().value, 'b1').status, 'Running');
  const reads = callsOf('get_backup_settings').length;
  fake.replies.get_backup_settings = settings({ lastSuccessAtMs: 1797500000000 });
  fake.emit('jobs-changed', pumped.jobs([backupJob({ status: 'Completed', progress: 100 })]));
  await settle();
  assert.equal(callsOf('get_backup_settings').length, reads + 1);
  assert.equal(backups.get().settings.lastSuccessAtMs, 1797500000000);
  // The same ended job heard again reads nothing more.
  fake.emit('jobs-changed', pumped.jobs([backupJob({ status: 'Completed', progress: 100 })]));
  await settle();
  assert.equal(callsOf('get_backup_settings').length, reads + 1);
  stop();
});

test('a refused Back up now keeps its sentence with the button; a cancelled folder choice changes nothing', async () => {
  fake.replies.get_backup_settings = settings({ destinationName: null });
  fake.replies.back_up_now = refusal('validation', 'Choose a backup folder first.');
  fake.replies.choose_backup_destination = null;
  const backups = B.createBackups();
  await backups.load();
  await backups.backUpNow();
  assert.deepEqual([backups.get().error.at, backups.get().error.error.message], ['backup', 'Choose a backup folder first.']);
  await backups.chooseFolder();
  assert.equal(backups.get().error, null);
  assert.equal(backups.get().settings.destinationName, null);
});

test('a refused Back up now goes once the settings are read again, as after the recovery key is saved', async () => {
  fake.replies.get_backup_settings = settings({ destinationName: 'backups', recoveryKeyConfigured: false });
  fake.replies.back_up_now = refusal('validation', 'Set up a recovery key before backing up.');
  const backups = B.createBackups();
  await backups.load();
  await backups.backUpNow();
  assert.equal(backups.get().error.at, 'backup');
  fake.replies.get_backup_settings = settings();
  await backups.load();
  assert.equal(backups.get().error, null);
  // A refusal of another control stays beside it.
  fake.replies.save_backup_automatic = refusal('validation', 'The backup settings could not be saved.');
  await backups.setAutomatic(false);
  await backups.load();
  assert.deepEqual([backups.get().error.at, backups.get().error.error.message], ['automatic', 'The backup settings could not be saved.']);
});

test('the running backup shown is the one started here, else one that runs on its own', () => {
  const list = [backupJob({ id: 'auto', status: 'Running' }), backupJob({ id: 'b1', status: 'Failed', error: 'Choose an available backup folder with enough free space and try again.' }),
    sample.job()];
  assert.equal(B.backupJob(list, 'b1').id, 'b1');
  assert.equal(B.backupJob(list, null).id, 'auto');
  assert.equal(B.backupJob([sample.job()], null), null);
});

test('showing a stored key asks the app lock secret first, and a wrong one asks again', async () => {
  const step = B.createRecoveryStep();
  fake.replies.begin_recovery_key = refusal('validation', "That PIN didn't match. Try again.");
  await step.open('reveal', 'pin');
  assert.equal(step.get().phase, 'secret');
  assert.equal(callsOf('begin_recovery_key').length, 0);
  await step.submitSecret('12345678');
  assert.deepEqual(callsOf('begin_recovery_key').at(-1).args, { input: { action: 'reveal', secret: '12345678' } });
  assert.deepEqual([step.get().phase, step.get().error.message], ['secret', "That PIN didn't match. Try again."]);
  fake.replies.begin_recovery_key = { id: STEP, key: KEY, confirmationGroups: null };
  await step.submitSecret('87654321');
  assert.equal(step.get().phase, 'key');
  // Without an app lock the desktop confirms the person itself: no secret is sent.
  await step.close();
  await step.open('reveal', 'off');
  assert.deepEqual(callsOf('begin_recovery_key').at(-1).args, { input: { action: 'reveal' } });
});

test('a new key is printed and saved, confirmed with its two groups, and forgotten when the step closes', async () => {
  let saved = 0;
  const step = B.createRecoveryStep({ onSaved: () => { saved += 1; } });
  fake.replies.begin_recovery_key = { id: STEP, key: KEY, confirmationGroups: [4, 11] };
  fake.replies.print_recovery_key = 'cancelled';
  fake.replies.save_recovery_key = 'saved';
  fake.replies.close_recovery_key = null;
  await step.open('create');
  assert.deepEqual(callsOf('begin_recovery_key').at(-1).args, { input: { action: 'create' } });
  await step.output('print_recovery_key');
  assert.deepEqual(step.get().kept, []);
  await step.output('save_recovery_key');
  assert.deepEqual(step.get().kept, ['save_recovery_key']);
  step.toConfirmation();
  fake.replies.confirm_recovery_key = refusal('validation', 'Those groups do not match. Check the saved recovery key and try again.');
  await step.confirm(['r4pz ', 'h7rn']);
  assert.deepEqual(callsOf('confirm_recovery_key').at(-1).args, { input: { id: STEP, answers: ['R4PZ', 'H7RN'] } });
  assert.deepEqual([step.get().phase, step.get().error.code, saved], ['confirm', 'validation', 0]);
  fake.replies.confirm_recovery_key = null;
  await step.confirm(['R4PZ', 'H7RN']);
  assert.deepEqual([step.get().phase, saved], ['done', 1]);
  // Confirmed: the step is over and there is nothing left to forget.
  const closes = callsOf('close_recovery_key').length;
  await step.close();
  assert.equal(callsOf('close_recovery_key').length, closes);
  await step.open('create');
  await step.close();
  assert.deepEqual(callsOf('close_recovery_key').at(-1).args, { input: { id: STEP } });
  assert.equal(step.get().reveal, null);
});

test('restore: a cancelled choice stays, a refused key stays on the key step, the preview leads to the cut-over', async () => {
  let restored = null;
  const restore = B.createRestore({ onRestored: (preview) => { restored = preview; } });
  fake.replies.pick_backup = null;
  fake.replies.close_restore = null;
  restore.open();
  await restore.choose();
  assert.deepEqual([restore.get().step, restore.get().id], ['choose', null]);
  fake.replies.pick_backup = { id: FILE };
  await restore.choose();
  assert.deepEqual([restore.get().step, restore.get().id], ['key', FILE]);
  fake.replies.verify_backup = refusal('validation', 'The encrypted backup could not be verified. Your current workspace is unchanged. To restore, choose another backup file; to back up, try again or choose another backup folder.');
  await restore.verify(KEY.toLowerCase());
  assert.deepEqual(callsOf('verify_backup').at(-1).args, { input: { id: FILE, key: KEY } });
  assert.deepEqual([restore.get().step, restore.get().error.message],
    ['key', 'The encrypted backup could not be verified. Your current workspace is unchanged. To restore, choose another backup file; to back up, try again or choose another backup folder.']);
  const preview = { id: FILE, createdAtMs: 1797500000000, clients: 18, sessions: 142, notes: 205 };
  fake.replies.verify_backup = preview;
  await restore.verify(KEY);
  assert.equal(restore.get().step, 'preview');
  fake.replies.confirm_restore = null;
  await restore.confirm();
  assert.deepEqual([restore.get().step, restored], ['closed', preview]);
  // Restored: nothing is left to close.
  assert.equal(callsOf('close_restore').length, 0);
});

test('restore: a failed cut-over asks for the file again; leaving closes the selection; another file releases the first', async () => {
  const restore = B.createRestore();
  fake.replies.pick_backup = { id: FILE };
  fake.replies.verify_backup = { id: FILE, createdAtMs: 1797500000000, clients: 1, sessions: 0, notes: 0 };
  fake.replies.confirm_restore = refusal('conflict', 'The selected backup changed. Choose it again.');
  restore.open();
  await restore.choose();
  await restore.verify(KEY);
  await restore.confirm();
  assert.deepEqual([restore.get().step, restore.get().id, restore.get().error.message],
    ['choose', null, 'The selected backup changed. Choose it again.']);
  await restore.choose();
  const other = '0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d';
  fake.replies.pick_backup = { id: other };
  const closes = callsOf('close_restore').length;
  await restore.choose();
  await settle();
  assert.deepEqual(callsOf('close_restore').slice(closes).map((c) => c.args), [{ input: { id: FILE } }]);
  await restore.close();
  assert.deepEqual(callsOf('close_restore').at(-1).args, { input: { id: other } });
  assert.equal(restore.get().step, 'closed');
});

test('backup times read as today, yesterday or the date', () => {
  const now = new Date(2026, 11, 19, 10, 0).getTime();
  assert.equal(B.backupTime(new Date(2026, 11, 19, 9, 12).getTime(), now), 'Today, 09:12');
  assert.equal(B.backupTime(new Date(2026, 11, 18, 23, 59).getTime(), now), 'Yesterday, 23:59');
  assert.equal(B.backupTime(new Date(2026, 11, 14, 8, 12).getTime(), now), 'Monday, 14 December 2026, 08:12');
  assert.equal(B.backupDate(new Date(2026, 11, 14, 8, 12).getTime()), 'Monday, 14 December 2026, 08:12');
});
