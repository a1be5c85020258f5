// The settings and activity-log commands on the real application: sign in, save and read the
// workspace settings, list, verify and export the activity log (the save dialog answered on the
// test display), then change the newest entry in the encrypted database from outside and see
// the log reported as altered.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';

import { E2E, answerFileDialog, expectEqual } from './app_session.mjs';

const identifier = 'app.talvorin.desktop';

const e2e = await E2E.start({ provider: true });
try {
  await e2e.openApp();
  await e2e.signIn();

  await e2e.check('settings are saved against the revision last read', async () => {
    const read = (await e2e.invoke('get_workspace_settings')).value;
    if (!read || !Number.isInteger(read.revision)) throw new Error(`settings: ${JSON.stringify(read)}`);
    const input = {
      role: 'Counsellor',
      sessionDefaults: { type: 'Check-in', language: 'en', speakers: 'auto' },
      noteDefaults: { formatId: 'dap' },
      expectedRevision: read.revision,
    };
    const saved = (await e2e.invoke('save_workspace_settings', { input })).value;
    expectEqual(saved?.revision, read.revision + 1, 'saved revision');
    expectEqual(saved.profile, { name: read.profile.name, role: 'Counsellor' }, 'saved profile');
    expectEqual(saved.sessionDefaults, input.sessionDefaults, 'saved defaults');
    const stale = await e2e.invoke('save_workspace_settings', { input: { ...input, role: 'Other' } });
    expectEqual(stale.error, { code: 'conflict',
      message: 'Settings changed in another operation. Reload settings and try again.' }, 'stale save');
    expectEqual((await e2e.invoke('get_workspace_settings')).value, saved, 'settings read back');
  });

  let head;
  await e2e.check('the activity log lists newest first and verifies', async () => {
    const verified = (await e2e.invoke('verify_audit_log')).value;
    if (verified?.state !== 'verified') throw new Error(`verify: ${JSON.stringify(verified)}`);
    head = verified.headSequence;
    const page = (await e2e.invoke('list_activity_log', { input: {} })).value;
    expectEqual(page?.verification?.state, 'verified', 'page verification');
    expectEqual(page.verification.headSequence, head, 'page head');
    expectEqual(page.rows[0]?.sequence, head, 'newest row');
    expectEqual(page.nextCursor, null, 'a short log has one page');
    const refused = await e2e.invoke('list_activity_log', { input: { beforeSequence: '007' } });
    expectEqual(refused.error, { code: 'validation', message: 'Choose an available activity log page.' }, 'cursor');
  });

  await e2e.check('the activity log is exported as a private CSV to the chosen file', async () => {
    const folder = join(e2e.folder, 'exports');
    mkdirSync(folder, { mode: 0o700 });
    const target = join(folder, 'activity.csv');
    await e2e.startCommand('export', 'export_activity_log');
    await answerFileDialog(e2e, 'Export activity log', target);
    expectEqual(await e2e.outcome('export'), { value: 'saved' }, 'export reply');
    expectEqual(statSync(target).mode & 0o777, 0o600, 'file mode');
    expectEqual(readdirSync(folder), ['activity.csv'], 'files in the folder');
    const lines = readFileSync(target, 'utf8').split('\r\n');
    expectEqual(lines.pop(), '', 'the last line ends with CR LF');
    expectEqual(lines[0], 'sequence,time,event,description,object_kind,object_id', 'header');
    expectEqual(lines.length - 1, Number(head), 'one line per entry');
    expectEqual(lines[1].split(',')[0], head, 'newest entry first');
    // ISO 8601 times, and each event's sentence beside its code.
    if (!lines.slice(1).every((line) => /^\d+,(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)?,[a-z_]+,[A-Z][^,]*\.,[a-z_]*,[0-9a-f-]*$/.test(line))) {
      throw new Error(`malformed rows: ${lines.slice(1, 4).join(' | ')}`);
    }
  });

  await e2e.check('a changed entry is reported as altered', async () => {
    const data = e2e.dataDir ?? join(e2e.folder, 'data', identifier);
    if (!existsSync(join(data, 'vault'))) throw new Error(`no workspace under ${data}`);
    const altered = spawnSync(process.env.TALVORIN_ALTER_ACTIVITY_LOG, [data, identifier],
      { encoding: 'utf8', env: e2e.state.env });
    if (altered.status !== 0) throw new Error(`the log could not be changed: ${altered.stderr}`);
    expectEqual(altered.stdout.trim(), head, 'the changed entry');
    expectEqual((await e2e.invoke('verify_audit_log')).value, { state: 'altered' }, 'verification');
    expectEqual((await e2e.invoke('list_activity_log', { input: {} })).value,
      { rows: [], nextCursor: null, verification: { state: 'altered' } }, 'page of an altered log');
    // Nothing is written from an altered log.
    await e2e.startCommand('altered-export', 'export_activity_log');
    await answerFileDialog(e2e, 'Export activity log', join(e2e.folder, 'exports', 'altered.csv'));
    expectEqual((await e2e.outcome('altered-export')).error,
      { code: 'vault_error', message: 'This activity log has been altered.' }, 'export of an altered log');
    expectEqual(readdirSync(join(e2e.folder, 'exports')), ['activity.csv'], 'files in the folder');
  });

  await e2e.check('an altered log is not opened again', async () => {
    await e2e.quitApp();
    await e2e.openApp();  // still signed in: the account's session is kept in the keyring
    const opened = await e2e.invoke('bootstrap_workspace');
    if (opened.value?.vault?.state === 'ready') throw new Error(`the altered workspace opened: ${JSON.stringify(opened)}`);
    const verified = await e2e.invoke('verify_audit_log');
    if (!verified.error) throw new Error(`verified a workspace that did not open: ${JSON.stringify(verified)}`);
    console.log(`     open: ${JSON.stringify(opened.value?.vault ?? opened.error)}`);
  });
} catch (error) {
  await e2e.finish(error);
}
await e2e.finish();
