// Restore on the real application: sign in, create and confirm a recovery key, back up into a
// chosen folder, add a client, then choose the backup in the file dialog, prove the key (a
// damaged copy and a wrong key are refused and change nothing; a restore whose drain cannot stop
// the work is refused with a sentence and leaves the workspace as it was), confirm the restore and see the
// records as they were at the backup, the restore recorded in the activity log. A note being drafted
// when the restore starts (the scripted engine holds its request open) belongs to the replaced
// workspace: it is stopped, and the unlock after the restore does not start it again.
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { E2E, answerFolderDialog, answerOpenDialog, expectEqual, scriptedEngine, summaryModel, today, waitFor }
  from './app_session.mjs';

const refusal = (reply) => reply.error?.message;
const names = async (e2e) => (await e2e.invoke('list_clients')).value.clients.map((c) => c.name).sort();

const client = (name) => ({ input: { name, reference: '', pronouns: '', email: '', phone: '', focus: '', notes: '',
  recordingPreference: 'Allowed' } });

const frame = (type, body = {}) => ({ type, ...body });
// The drafting request gets its first progress and then no answer: it runs until it is stopped.
const engine = scriptedEngine({ answers: {
  loadSummaryModel: { reply: [frame('summaryModelLoaded')] },
  generateSummary: { reply: [frame('progress', { stage: 'writing_draft', completedTokens: 1, totalTokens: 400 })], action: 'hold' },
} });
const summary = summaryModel(engine);

const e2e = await E2E.start({ provider: true });
try {
  summary.plant(e2e);
  await e2e.openApp();
  await e2e.signIn();

  let key;
  await e2e.check('a recovery key is created and confirmed', async () => {
    const reveal = (await e2e.invoke('begin_recovery_key', { input: { action: 'create' } })).value;
    key = reveal.key;
    const groups = key.split('-');
    const [first, second] = reveal.confirmationGroups;
    expectEqual(await e2e.invoke('confirm_recovery_key',
      { input: { id: reveal.id, answers: [groups[first - 1], groups[second - 1]] } }), { value: null }, 'confirmation');
  });

  const backups = join(e2e.folder, 'backups');
  let backup;
  await e2e.check('one client is backed up into the chosen folder', async () => {
    mkdirSync(backups, { mode: 0o700 });
    await e2e.startCommand('folder', 'choose_backup_destination');
    await answerFolderDialog(e2e, 'Choose backup folder', backups);
    expectEqual((await e2e.outcome('folder')).value?.destinationName, 'backups', 'chosen folder');
    if (!(await e2e.invoke('create_client', client('Robin Before'))).value?.id) throw new Error('client not created');
    await e2e.listen('jobs-changed');
    const job = (await e2e.invoke('back_up_now')).value;
    const done = await e2e.waitForEvent('jobs-changed',
      (payload) => payload.jobs.some((j) => j.id === job.id && ['Completed', 'Failed', 'Cancelled'].includes(j.status)), 120000);
    expectEqual(done.jobs.find((j) => j.id === job.id).status, 'Completed', 'backup job');
    backup = join(backups, readdirSync(backups)[0]);
  });

  await e2e.check('a client added after the backup is listed', async () => {
    if (!(await e2e.invoke('create_client', client('Sam After'))).value?.id) throw new Error('client not created');
    expectEqual(await names(e2e), ['Robin Before', 'Sam After'], 'clients before the restore');
  });

  const pick = async (file) => {
    await e2e.startCommand('pick', 'pick_backup');
    await answerOpenDialog(e2e, 'Choose a Talvorin backup', file);
    const picked = await e2e.outcome('pick');
    if (!/^[0-9a-f-]{36}$/.test(picked.value?.id ?? '')) throw new Error(`pick: ${JSON.stringify(picked)}`);
    return picked.value.id;
  };

  await e2e.check('a damaged copy and a wrong key are refused and change nothing', async () => {
    const damaged = join(backups, 'damaged.talvorinbackup');
    const bytes = readFileSync(backup);
    writeFileSync(damaged, bytes.subarray(0, bytes.length >> 1), { mode: 0o600 });
    const id = await pick(damaged);
    expectEqual(refusal(await e2e.invoke('verify_backup', { input: { id, key } })),
      'The encrypted backup could not be verified. Your current workspace is unchanged. To restore, choose another backup file; to back up, try again or choose another backup folder.', 'damaged copy');
    const good = await pick(backup);
    const other = key.replace(/^[0-9A-Z]{4}/, (group) => (group === 'ZZZZ' ? 'YYYY' : 'ZZZZ'));
    const wrong = refusal(await e2e.invoke('verify_backup', { input: { id: good, key: other } }));
    if (!wrong) throw new Error('a wrong key was accepted');
    expectEqual(refusal(await e2e.invoke('confirm_restore', { input: { id: good } })),
      'This backup has not been verified. Enter its recovery key to verify it, then restore it.',
      'confirmation before a verified key');
    expectEqual(await e2e.invoke('close_restore', { input: { id: good } }), { value: null }, 'close');
    expectEqual(await names(e2e), ['Robin Before', 'Sam After'], 'clients after the refusals');
  });

  await e2e.check('a restore whose drain cannot stop the work is refused and leaves the workspace as it was', async () => {
    const id = await pick(backup);
    expectEqual((await e2e.invoke('verify_backup', { input: { id, key } })).value?.id, id, 'verified');
    // Dictation cannot be stopped (a test build's failure point in the drain).
    e2e.failAt('drain.drain_dictation');
    const refused = await e2e.invoke('confirm_restore', { input: { id } });
    e2e.failNothing();
    expectEqual(refused.error, { code: 'conflict', message: "Talvorin couldn't stop the work in progress, so the " +
      'backup was not restored and your workspace is as it was. Try the restore again.' }, 'the refusal');
    expectEqual(await names(e2e), ['Robin Before', 'Sam After'], 'clients after the refusal');
    expectEqual((await e2e.invoke('app_lock_status')).value?.locked, false, 'the workspace stays open');
    expectEqual((await e2e.invoke('verify_audit_log')).value?.state, 'verified', 'the activity log verifies');
  });

  await e2e.check('the verified backup is restored and its records are back', async () => {
    const id = await pick(backup);
    const preview = (await e2e.invoke('verify_backup', { input: { id, key } })).value;
    expectEqual([preview?.id, preview?.clients, preview?.sessions, preview?.notes], [id, 1, 0, 0],
      `preview ${JSON.stringify(preview)}`);
    if (!Number.isInteger(preview.createdAtMs)) throw new Error(`preview time ${preview.createdAtMs}`);
    await waitFor('drafting to be available', async () => (await e2e.invoke('model_status')).value?.capabilities.summary, 60000);
    const sam = (await e2e.invoke('list_clients')).value.clients.find((c) => c.name === 'Sam After');
    const session = (await e2e.invoke('create_notes_session', { input: { clientId: sam.id, type: 'Check-in', date: today() } })).value;
    const recap = await e2e.invoke('save_clinician_notes', { input: { sessionId: session?.id, notes: 'Slept better this week.',
      expectedRevision: session?.revision } });
    if (recap.error) throw new Error(`the recap: ${JSON.stringify(recap)}`);
    const started = await e2e.invoke('draft_note_from_recap', { input: { sessionId: session.id, formatId: 'soap' } });
    const drafting = started.value;
    if (!drafting?.id) throw new Error(`the drafting job did not start: ${JSON.stringify(started)}`);
    await waitFor('the drafting request to be held', () => engine.requests().some((r) => r.type === 'generateSummary'), 60000);
    expectEqual(await e2e.invoke('confirm_restore', { input: { id } }), { value: null }, 'restore');
    expectEqual(await names(e2e), ['Robin Before'], 'clients after the restore');
    const jobs = (await e2e.invoke('list_jobs')).value;
    const stopped = jobs.find((j) => j.id === drafting.id);
    expectEqual([stopped?.status, stopped?.detail], ['Cancelled', 'Stopped · workspace restored'],
      'the drafting job of the replaced workspace');
    // Model downloads belong to the computer, not to a workspace.
    expectEqual(jobs.filter((j) => j.kind.sessionId && ['Queued', 'Running', 'Paused'].includes(j.status)).map((j) => j.id), [],
      "sessions' jobs still to run after the restore");
    const log = (await e2e.invoke('list_activity_log', { input: {} })).value;
    const kinds = JSON.stringify(log);
    if (!kinds.includes('backup_restored')) throw new Error(`activity log: ${kinds.slice(0, 400)}`);
    expectEqual((await e2e.invoke('verify_audit_log')).value?.state, 'verified', 'the activity log verifies');
    await e2e.screenshot('after-restore');
  });
} catch (error) {
  await e2e.finish(error);
}
await e2e.finish();
