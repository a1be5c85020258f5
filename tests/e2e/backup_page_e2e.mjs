// Backups through the page as a clinician uses them, on the real `talvorin --automation` under
// WebDriver: sign in, add a client, create the recovery key in Settings > Backups, print it (to a
// file, through the print panel's file printer) and save it, type back the two groups it asks for,
// choose the backup folder, back up, and check the backup with its key. Then, on a second computer
// (a home, display and keyring of its own, the same account at the same provider), restore the
// backup into the fresh workspace with the typed key and find the client again.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';

import { E2E, answerFileDialog, answerFolderDialog, answerOpenDialog, dialogWindow, users, waitFor, xdotool } from './app_session.mjs';

const CLIENT = 'Robin Example';
const first = await E2E.start({ provider: true });
const { click, type, text, waitOn, waitScreen, screenshot } = first.page;
const attribute = (e2e, css, name) => e2e.run('return document.querySelector(arguments[0])?.getAttribute(arguments[1]) ?? null;', [css, name]);
const shown = (e2e, css) => e2e.run('return !!document.querySelector(arguments[0]);', [css]);

// The print panel's file printer writes "output.pdf" in the folder the application was started in.
const printed = join(process.cwd(), 'output.pdf');

let key;
let backup;
try {
  await first.openApp();
  await first.check('signed in, a client added and the backups section opened from settings', async () => {
    await waitScreen('sign-in');
    await first.page.signIn(users.alex);
    await first.page.addClient(CLIENT);
    await click('a[href="/settings"]');
    await waitScreen('settings');
    await click('#settings-backups');
    await waitOn('the backups section', async () => (await attribute(first, '#recovery-card', 'data-configured')) === 'false');
    assert.equal((await text('#backup-folder')).trim(), 'No folder chosen yet');
    assert.equal(await attribute(first, '#backup-result', 'data-state'), 'none');
    // Automatic backups are on, and say what they still wait for.
    assert.equal(await first.run(`return document.getElementById('backup-automatic').checked;`), true);
    assert.equal(await text('#backup-automatic-missing'), 'Automatic backups start once there is a backup folder and a recovery key.');
    await screenshot('backups-new');
    await first.page.appearance('Dark');
    await click('#settings-backups');
    await waitOn('the note in the dark', async () => (await text('#backup-automatic-missing')) !== null);
    await screenshot('backups-new-dark');
    await first.page.appearance('Light');
    await click('#settings-backups');
    await waitOn('the backups section again', async () => (await text('#backup-automatic-missing')) !== null);
  });

  await first.check('Back up now without a folder shows the refusal beside it', async () => {
    await click('#backup-now');
    await waitOn('the refusal', async () => (await text('#backup-now-error')) === 'Choose a backup folder first.');
  });

  let groups;
  await first.check('a recovery key is created and shown in its groups', async () => {
    await click('#recovery-create');
    key = await waitOn('the key', () => attribute(first, '#recovery-key-text', 'data-key'));
    assert.match(key, /^([0-9A-HJKMNP-TV-Z]{4}-){13}[0-9A-HJKMNP-TV-Z]{4}$/);
    groups = key.split('-');
    const drawn = await first.run(`return [...document.querySelectorAll('#recovery-key-text .key-group')].map((g) => g.textContent);`);
    assert.deepEqual(drawn, groups);
    await screenshot('recovery-key-shown');
  });

  await first.check('the key is printed to a file through the print panel', async () => {
    rmSync(printed, { force: true });
    await click('#recovery-print');
    const panel = await dialogWindow(first, 'Print');
    const display = first.state.display;
    // The panel lists the file printer alone, unselected: the person double-clicks its row, which
    // prints with its default output name. A click that reaches the panel before it is drawn is
    // lost, so it is made again while the panel stays open.
    await waitFor('the print to finish', async () => {
      if (await shown(first, '#recovery-kept')) return true;
      if ((await xdotool(display, ['search', '--onlyvisible', '--name', '^Print$'])).split('\n').includes(panel)) {
        await xdotool(display, ['windowfocus', '--sync', panel]);
        await xdotool(display, ['mousemove', '--window', panel, '80', '86', 'click', '--repeat', '2', '--delay', '80', '1']);
      }
      return false;
    }, 90000, 4000);
    assert.equal((await text('#recovery-kept')).trim(), 'Printed');
    await waitFor('the printed file', () => existsSync(printed) && statSync(printed).size > 500);
    assert.equal(readFileSync(printed).subarray(0, 5).toString(), '%PDF-');
    rmSync(printed);
  });

  await first.check('the key is saved to a file the person chose', async () => {
    const folder = join(first.folder, 'key');
    mkdirSync(folder, { mode: 0o700 });
    const target = join(folder, 'recovery.txt');
    await click('#recovery-save');
    await answerFileDialog(first, 'Save recovery key', target);
    await waitOn('saved and printed', async () => (await text('#recovery-kept'))?.trim() === 'Printed and saved');
    assert.ok(readFileSync(target, 'utf8').includes(`\n${key}\n`));
  });

  await first.check('wrong groups are refused beside the fields; the right two save the key', async () => {
    await click('#recovery-next');
    const asked = (await text('#dialog-title + .dialog-body p')).match(/group (\d+) and group (\d+)/).slice(1).map(Number);
    await type('#recovery-group-1', groups[asked[1] - 1]);
    await type('#recovery-group-2', groups[asked[0] - 1]);
    await click('#recovery-confirm');
    await waitOn('the mismatch', async () => (await text('#recovery-group-2-error'))
      === 'Those groups do not match. Check the saved recovery key and try again.');
    await screenshot('recovery-key-mismatch');
    // The person looks at the key again and comes back to two empty fields.
    await click('#recovery-back');
    await click('#recovery-next');
    await waitOn('empty fields', async () => (await first.page.value('#recovery-group-1')) === '');
    // Typed as a person copies from paper: lower case.
    await type('#recovery-group-1', groups[asked[0] - 1].toLowerCase());
    await type('#recovery-group-2', groups[asked[1] - 1]);
    await click('#recovery-confirm');
    await waitOn('the key saved', async () => (await attribute(first, '#recovery-card', 'data-configured')) === 'true');
    assert.equal(await shown(first, 'dialog[open]'), false);
    // The refusal of Back up now goes with the settings it spoke of changing, and the section still names
    // the folder to choose.
    await waitOn('the refusal gone', async () => !(await shown(first, '#backup-now-error')));
    assert.equal((await text('#backup-folder')).trim(), 'No folder chosen yet');
    assert.equal(await text('#backup-automatic-missing'), 'Automatic backups start once there is a backup folder.');
  });

  const backups = join(first.folder, 'backups');
  await first.check('the backup folder is chosen and a backup made with Back up now', async () => {
    mkdirSync(backups, { mode: 0o700 });
    await click('#backup-choose-folder');
    await answerFolderDialog(first, 'Choose backup folder', backups);
    await waitOn('the folder shown', async () => (await text('#backup-folder'))?.trim() === 'backups');
    assert.equal(await shown(first, '#backup-now-error'), false);
    assert.equal(await shown(first, '#backup-automatic-missing'), false);
    await screenshot('backups-folder-chosen');
    await click('#backup-now');
    await waitOn('the backup verified', async () => (await attribute(first, '#backup-result', 'data-state')) === 'verified', 180000);
    assert.match(await text('#backup-result'), /^Backup verified\.Today, \d\d:\d\d$/);
    const files = readdirSync(backups);
    assert.equal(files.length, 1);
    backup = join(backups, files[0]);
    await screenshot('backups-done');
    await first.page.appearance('Dark');
    await click('#settings-backups');
    await waitOn('the backup verified in the dark', async () => (await attribute(first, '#backup-result', 'data-state')) === 'verified');
    await screenshot('backups-done-dark');
    await first.page.appearance('Light');
    await click('#settings-backups');
    await waitOn('the backups section again', async () => (await attribute(first, '#backup-result', 'data-state')) === 'verified');
  });

  await first.check('the backup is checked with its key and shows what it holds', async () => {
    await click('#restore-check');
    await waitOn('the first step', async () => (await text('#restore-step')) === 'Check · step 1 of 3');
    await click('#restore-choose');
    await answerOpenDialog(first, 'Choose a Talvorin backup', backup);
    await type('#restore-key', key.toLowerCase().replaceAll('-', ' '));
    await click('#restore-verify');
    await waitOn('the preview', () => shown(first, '#restore-counts'));
    assert.equal(await text('#restore-step'), 'Check · step 3 of 3');
    assert.equal(await text('#restore-counts [data-count=clients] dt'), '1');
    assert.equal(await text('#restore-counts [data-count=sessions] dt'), '0');
    await screenshot('backup-checked');
    await click('#restore-done');
    await waitOn('the dialog closed', async () => !(await shown(first, 'dialog[open]')));
  });
  await first.quitApp();
} catch (error) {
  await first.finish(error);
}

// The second computer: the same account, a workspace of its own with no client yet. Its
// screenshots go to a folder of their own (a new page clears the folder it shoots into).
if (process.env.TALVORIN_TEST_OUTPUT) {
  process.env.TALVORIN_TEST_OUTPUT = join(process.env.TALVORIN_TEST_OUTPUT, 'second-computer');
  mkdirSync(process.env.TALVORIN_TEST_OUTPUT, { recursive: true });
}
const second = await E2E.start({ env: { TALVORIN_OIDC_ISSUER: first.issuer, TALVORIN_OIDC_CA_FILE: first.caFile,
  TALVORIN_TEST_BROWSER: join(first.folder, 'browser') } });
const page = second.page;
try {
  await second.openApp();
  await second.check('on a fresh computer the same account starts with no clients', async () => {
    await page.waitScreen('sign-in');
    await page.signIn(users.alex);
    await page.click('a[href="/clients"]');
    await page.waitScreen('clients');
    assert.equal(await shown(second, '.client-row'), false);
  });

  await second.check('a wrong key is refused in the restore dialog and the right one shows the preview', async () => {
    await page.click('a[href="/settings"]');
    await page.waitScreen('settings');
    await page.click('#settings-backups');
    await page.click('#restore-open');
    await page.click('#restore-choose');
    await answerOpenDialog(second, 'Choose a Talvorin backup', backup);
    const other = key.replace(/^[0-9A-Z]{4}/, (g) => (g === 'ZZZZ' ? 'YYYY' : 'ZZZZ'));
    await page.type('#restore-key', other);
    await page.waitOn('the key step', async () => (await attribute(second, '#restore-step', 'data-step')) === 'key');
    await page.click('#restore-verify');
    await page.waitOn('the refusal', async () => !!(await page.text('#restore-key-error')));
    await page.screenshot('restore-wrong-key');
    // The wrong key is deleted with Backspace and the right one typed.
    await page.type('#restore-key', `${'\uE003'.repeat(other.length)}${key}`);
    await page.waitOn('the key step', async () => (await attribute(second, '#restore-step', 'data-step')) === 'key');
    await page.click('#restore-verify');
    await page.waitOn('the preview', () => shown(second, '#restore-counts'));
    assert.equal(await page.text('#restore-counts [data-count=clients] dt'), '1');
    assert.equal(await second.run('return document.getElementById("restore-confirm").disabled;'), true);
    await page.screenshot('restore-preview');
  });

  await second.check('typing restore and confirming replaces the workspace; the client is back', async () => {
    await page.type('#restore-confirm-text', 'restore');
    await page.click('#restore-confirm');
    await page.waitOn('the restored notice', async () => (await page.toasts()).some((t) => t.startsWith('Workspace restored from the backup made ')), 180000);
    await page.waitScreen('settings');
    await page.click('a[href="/clients"]');
    await page.waitScreen('clients');
    await page.waitOn('the client again', async () => (await second.run(
      `return [...document.querySelectorAll('.client-row')].map((r) => r.textContent).join('|');`)).includes(CLIENT));
    await page.screenshot('restored-clients');
  });
} catch (error) {
  await page.screenshot('failed').catch(() => {});
  second.results.push(['second computer', false]);
  console.log(`FAIL second computer: ${error.stack ?? error}`);
}
await second.close();
await second.state.stop();
first.results.push(...second.results);
await first.finish();
