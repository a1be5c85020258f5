// Backups and the recovery key on the real application: sign in, create a recovery key and
// confirm it with the two groups it asks for, save it to a file, choose a backup folder in the
// folder dialog, back up as a job, and read the published backup with the key the page showed.
// The key's print panel is opened and dismissed.
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';

import { E2E, answerFileDialog, answerFolderDialog, dialogWindow, expectEqual, xdotool } from './app_session.mjs';

const identifier = 'app.talvorin.desktop';

const refusal = (reply) => reply.error?.message;

const e2e = await E2E.start({ provider: true });
try {
  await e2e.openApp();
  await e2e.signIn();
  const data = e2e.dataDir ?? join(e2e.folder, 'data', identifier);

  await e2e.check('a new workspace has no recovery key and no backup folder', async () => {
    const settings = (await e2e.invoke('get_backup_settings')).value;
    expectEqual(settings, { destinationName: null, automatic: true, lastSuccessAtMs: null,
      recoveryKeyConfigured: false, overdue: false }, 'settings');
    expectEqual(refusal(await e2e.invoke('back_up_now')), 'Choose a backup folder first.', 'backup without a folder');
  });

  await e2e.check('saving or printing a recovery key no step shows is refused before any dialog opens', async () => {
    const changed = 'The recovery step changed. Open backup settings again.';
    const ids = ['', '7d444840-9dc0-11d1-b245-5ffdce74fad9', '../../../../etc/passwd', 'x'.repeat(1 << 20)];
    for (const command of ['save_recovery_key', 'print_recovery_key']) {
      for (const id of ids) {
        expectEqual(refusal(await e2e.invoke(command, { input: { id } })), changed, `${command} of ${id.slice(0, 40)}`);
      }
    }
  });

  let key;
  await e2e.check('a recovery key is created, saved to a file and confirmed with two of its groups', async () => {
    const reveal = (await e2e.invoke('begin_recovery_key', { input: { action: 'create' } })).value;
    if (!reveal || !/^[0-9a-f-]{36}$/.test(reveal.id)) throw new Error(`begin: ${JSON.stringify(reveal)}`);
    key = reveal.key;
    if (!/^([0-9A-HJKMNP-TV-Z]{4}-){13}[0-9A-HJKMNP-TV-Z]{4}$/.test(key)) throw new Error(`key text: ${key}`);
    const [first, second] = reveal.confirmationGroups;
    if (first === second || first < 1 || second > 13) throw new Error(`groups: ${reveal.confirmationGroups}`);
    const groups = key.split('-');

    // The print panel of the document worker opens; dismissing it prints nothing and keeps the step.
    await e2e.startCommand('print', 'print_recovery_key', { input: { id: reveal.id } });
    const panel = await dialogWindow(e2e, 'Print');
    expectEqual(refusal(await e2e.invoke('confirm_recovery_key', { input: { id: reveal.id, answers: ['AAAA', 'BBBB'] } })),
      'Finish the current recovery-key step first.', 'confirmation while printing');
    await xdotool(e2e.state.display, ['windowfocus', '--sync', panel]);
    await xdotool(e2e.state.display, ['key', 'Escape']);
    expectEqual(await e2e.outcome('print'), { value: 'cancelled' }, 'print reply');

    const folder = join(e2e.folder, 'key');
    mkdirSync(folder, { mode: 0o700 });
    const target = join(folder, 'recovery.txt');
    await e2e.startCommand('save', 'save_recovery_key', { input: { id: reveal.id } });
    await answerFileDialog(e2e, 'Save recovery key', target);
    expectEqual(await e2e.outcome('save'), { value: 'saved' }, 'save reply');
    expectEqual(statSync(target).mode & 0o777, 0o600, 'file mode');
    expectEqual(readFileSync(target, 'utf8'), `Talvorin recovery key\n\n${key}\n\n`
      + 'Keep this key safe. Lost keys cannot unlock existing backups.\n'
      + 'A replacement key only unlocks backups made with that replacement.\n', 'file text');

    expectEqual(refusal(await e2e.invoke('confirm_recovery_key',
      { input: { id: reveal.id, answers: [groups[second - 1], groups[first - 1]] } })),
    'Those groups do not match. Check the saved recovery key and try again.',
    'groups in the other order');
    expectEqual(refusal(await e2e.invoke('confirm_recovery_key',
      { input: { id: reveal.id, answers: ['ABCDE', groups[second - 1]] } })),
    'Enter the two requested recovery-key groups.', 'a five-character answer');
    const confirmed = await e2e.invoke('confirm_recovery_key',
      { input: { id: reveal.id, answers: [groups[first - 1], groups[second - 1]] } });
    expectEqual(confirmed, { value: null }, 'confirmation');
    expectEqual(refusal(await e2e.invoke('confirm_recovery_key',
      { input: { id: reveal.id, answers: [groups[first - 1], groups[second - 1]] } })),
    'The recovery step changed. Open backup settings again.', 'a second confirmation');
    expectEqual(refusal(await e2e.invoke('begin_recovery_key', { input: { action: 'create' } })),
      'Backups already have a recovery key. Reveal it or create a replacement.', 'a second key');
    expectEqual((await e2e.invoke('get_backup_settings')).value.recoveryKeyConfigured, true, 'key configured');
  });

  const backups = join(e2e.folder, 'backups');
  const backUp = async () => {
    const job = (await e2e.invoke('back_up_now')).value;
    expectEqual(job?.label, 'Back up workspace', `job ${JSON.stringify(job)}`);
    expectEqual(job.kind.type, 'backup', 'job kind');
    const done = await e2e.waitForEvent('jobs-changed',
      (payload) => payload.jobs.some((j) => j.id === job.id && ['Completed', 'Failed', 'Cancelled'].includes(j.status)), 120000);
    const finished = done.jobs.find((j) => j.id === job.id);
    expectEqual([finished.status, finished.detail, finished.error ?? null], ['Completed', 'Backup verified.', null],
      'finished job');
    return job;
  };
  await e2e.check('the backup folder is chosen in the folder dialog', async () => {
    mkdirSync(backups, { mode: 0o700 });
    await e2e.startCommand('folder', 'choose_backup_destination');
    await answerFolderDialog(e2e, 'Choose backup folder', backups);
    const chosen = await e2e.outcome('folder');
    expectEqual(chosen.value?.destinationName, 'backups', `chosen folder ${JSON.stringify(chosen)}`);
  });

  await e2e.check('a manual backup runs as a job and publishes a file the recovery key opens', async () => {
    const client = await e2e.invoke('create_client', { input: { name: 'Robin Example', reference: '', pronouns: '',
      email: '', phone: '', focus: '', notes: '', recordingPreference: 'Allowed' } });
    if (!client.value?.id) throw new Error(`client: ${JSON.stringify(client.error)}`);
    await e2e.listen('jobs-changed');
    const job = await backUp();
    const files = readdirSync(backups);
    if (files.length !== 1 || !/^Talvorin backup \d{4}-\d\d-\d\d \d{4}\.talvorinbackup$/.test(files[0])) {
      throw new Error(`files in the folder: ${JSON.stringify(files)}`);
    }
    expectEqual(statSync(join(backups, files[0])).mode & 0o777, 0o600, 'backup file mode');
    const read = spawnSync(process.env.TALVORIN_READ_BACKUP, [data, identifier, join(backups, files[0]), key],
      { encoding: 'utf8', env: e2e.state.env });
    if (read.status !== 0) throw new Error(`the backup could not be read: ${read.stderr}`);
    const manifest = JSON.parse(read.stdout);
    expectEqual(manifest.backupId, job.kind.backupId, 'backup id');
    expectEqual(manifest.rowCounts.clients, 1, 'clients in the backup');
    const settings = (await e2e.invoke('get_backup_settings')).value;
    if (!Number.isInteger(settings.lastSuccessAtMs) || settings.overdue) throw new Error(`settings: ${JSON.stringify(settings)}`);
    await e2e.screenshot('after-backup');
  });

  await e2e.check('removing the newest backup and backing up again in that minute never stops the backups', async () => {
    // The next backup of the minute takes the freed name; a turning minute gives another name, so try again.
    let takenAgain = false;
    for (let attempt = 0; attempt < 3 && !takenAgain; attempt++) {
      await backUp();
      const newest = readdirSync(backups).map((name) => ({ name, at: statSync(join(backups, name)).mtimeMs }))
        .sort((a, b) => b.at - a.at)[0].name;
      rmSync(join(backups, newest));
      await backUp();
      takenAgain = readdirSync(backups).includes(newest);
    }
    if (!takenAgain) throw new Error('no backup took a freed name again');
    await backUp();
  });

} catch (error) {
  await e2e.finish(error);
}
await e2e.finish();
