// End-to-end: a full disk as a clinician meets it. The application's data folder is a small file
// system of its own (a tmpfs, which needs root; the test skips where it cannot mount one). Signed
// in through the test identity provider with a PIN set, the page saves clients and notes; then a
// filler file takes all but a few KB and the clinician goes on adding clients from the clients
// screen. The save that finds no room is refused with the full-disk sentence, shown in the form,
// and the workspace locks, its card saying the disk is full (never that the clinician was away).
// Once the filler is gone, the PIN typed into the lock card opens the workspace with every record
// the page saw saved, none that was refused, an activity log that verifies, and room for the next
// save. Then the same again for notes typed and saved on a session's page.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { E2E, SKIP, accountPasswordService, answerPasswordDialog, modelsNotServed, smallFileSystem, today, waitFor }
  from './app_session.mjs';

const PIN = '64208531';
const ACCOUNT_PASSWORD = 'full-disk-horse-7720';
const DISK_FULL = 'The disk is full. Free some space, then unlock Talvorin.';
// Room for the vault, the web view's files and the log, with the filler taking the rest.
const MEGABYTES = 48;
// What the filler leaves: a few pages, less than a save with its notes and its log entry needs
// once the write-ahead log has to grow.
const LEFT_BYTES = 12 * 1024;
// Saves tried once the disk is nearly full; one of them must find no room.
const MAX_SAVES = 40;
const NOTES = 'Worked on sleep and on the week ahead; agreed two small steps. '.repeat(24);

const space = smallFileSystem(MEGABYTES);
if (space.reason) {
  console.log(`e2e: ${space.reason}; skipped`);
  process.exit(SKIP);
}
const own = mkdtempSync(join(tmpdir(), 'talvorin-full-disk-'));
process.on('exit', () => rmSync(own, { recursive: true, force: true }));
process.env.TALVORIN_TEST_PAM_CONFIG_DIR = accountPasswordService(own, ACCOUNT_PASSWORD);
// No model is downloaded into the small file system behind the test's back.
modelsNotServed();

// The application keeps its private data under XDG_DATA_HOME: here, on the small file system.
const e2e = await E2E.start({ provider: true, env: { XDG_DATA_HOME: space.path } });
const { page } = e2e;
const check = (name, body) => e2e.check(name, body);
const ok = (command, input) => e2e.ok(command, input === undefined ? undefined : { input });
const lockStatus = () => ok('app_lock_status');

// Runs in the page: keeps every sentence the page shows in a field error, the lock card or a notice,
// however briefly (a lock that follows a refusal replaces the form that showed it).
const WATCH = `
if (window.__fullDiskShown) return true;
const shown = window.__fullDiskShown = [];
const note = () => {
  for (const element of document.querySelectorAll('.field-error, #lock-reason, #unlock-error, .toast, .callout')) {
    const text = element.textContent.trim();
    if (text && !shown.includes(text)) shown.push(text);
  }
};
new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
note();
return true;`;
const shown = () => e2e.run('return window.__fullDiskShown ?? [];');

// Adds a client with notes from the clients screen, as the clinician does: true once the page shows
// the client saved, false once it shows the save refused (a sentence in the form, or the lock).
async function addClientFromPage(name) {
  await page.click('a[href="/clients"]');
  await page.waitScreen('clients');
  await page.click('#add-client');
  await page.type('#client-name', name);
  await page.type('#client-notes', NOTES);
  await page.click('#client-save');
  return page.waitOn(`the page's answer to saving ${name}`, () => e2e.run(`
    if (document.querySelector('.client-detail h2')?.textContent === arguments[0]) return 'saved';
    const refused = document.querySelector('.client-form .field-error') ||
      document.getElementById('screen')?.dataset.screen === 'locked';
    return refused ? 'refused' : null;`, [name]), 60000).then((answer) => answer === 'saved');
}

// Types `more` at the end of the session page's notes and saves them as the clinician does: true
// once the page says they are saved, false once it shows the save refused (or the lock).
async function saveNotesFromPage(more) {
  await page.type('#clinician-notes', more);
  await page.waitOn('the unsaved notes', async () => (await page.text('#notes-status')) === 'Unsaved changes');
  await page.click('#save-notes');
  return page.waitOn("the page's answer to saving the notes", () => e2e.run(`
    if (document.getElementById('notes-error') || document.getElementById('screen')?.dataset.screen === 'locked') {
      return 'refused';
    }
    return document.getElementById('notes-status')?.textContent.startsWith('Saved') ? 'saved' : null;`), 60000)
    .then((answer) => answer === 'saved');
}

// The clients and notes the page saw saved, and the clients it saw refused.
const saved = { clients: [], refused: [], notes: new Map() };

// Fills the disk, then saves with `save(n)` until one is refused; `what` names the saves. What the
// page showed before is forgotten first: the sentence must come from this refusal.
async function savesUntilRefused(what, save) {
  await e2e.run('(window.__fullDiskShown ?? []).length = 0; return true;');
  const left = space.fill(LEFT_BYTES);
  console.log(`e2e: the filler leaves ${left} bytes of ${MEGABYTES} MB`);
  for (let n = 1; n <= MAX_SAVES; n += 1) {
    if (!(await save(n))) {
      console.log(`e2e: ${n - 1} ${what} acknowledged on the nearly full disk before the refusal`);
      // In the form, or on the lock card when the lock replaced the form before its answer was drawn.
      await page.waitOn('the full-disk sentence', async () =>
        (await shown()).some((text) => text === DISK_FULL || text.startsWith(`${DISK_FULL} `)), 30000);
      return;
    }
  }
  throw new Error(`${MAX_SAVES} ${what} found room with ${space.freeBytes()} bytes left`);
}

// After the refusal: the workspace locked, its card naming the full disk and no other reason.
async function lockedForFullDisk(shot) {
  await page.waitScreen('locked');
  await waitFor('the workspace locked', async () => (await lockStatus()).locked, 60000, 250);
  assert.equal((await lockStatus()).closedBecause, DISK_FULL);
  await page.waitOn('the reason on the card', async () =>
    (await page.text('#lock-reason')) === `${DISK_FULL} Your workspace stays encrypted.`);
  await page.screenshot(shot);
  const told = await shown();
  assert.deepEqual(told.filter((text) => /without activity|You locked/.test(text)), [], JSON.stringify(told));
}

// The filler gone, the PIN typed into the lock card opens the workspace where the clinician left it
// (`screen`), with every record the page saw saved, none it saw refused, and a log that verifies.
async function unlockedOnceFreed(screen) {
  space.free();
  await page.type('#unlock-secret', PIN);
  await page.click('.lock-card button[type=submit]');
  await page.waitScreen(screen);
  await waitFor('the workspace to take commands', async () => !(await e2e.invoke('list_clients')).error, 30000, 250);
  assert.equal((await lockStatus()).locked, false);
  const names = (await ok('list_clients')).clients.map((client) => client.name);
  assert.deepEqual(saved.clients.filter((name) => !names.includes(name)), [], 'acknowledged clients lost');
  assert.deepEqual(saved.refused.filter((name) => names.includes(name)), [], 'refused clients kept');
  for (const [id, notes] of saved.notes) assert.equal((await ok('get_session', { id })).notes, notes, id);
  assert.equal((await ok('verify_audit_log')).state, 'verified');
}

try {
  await e2e.openApp();
  await e2e.signIn();
  await e2e.run('location.reload(); return true;');
  await page.waitScreen('dashboard');

  await check('a PIN is set once the computer account password is confirmed', async () => {
    await e2e.startCommand('set', 'set_app_lock', { input: { method: 'pin', newSecret: PIN, currentSecret: null,
      biometric: false, idleMinutes: 60 } });
    await answerPasswordDialog(e2e, ACCOUNT_PASSWORD);
    assert.deepEqual(await e2e.outcome('set'), { value: null });
    assert.equal((await lockStatus()).method, 'pin');
  });

  let robin;
  await check('clients and notes are saved while the disk has room', async () => {
    await e2e.run(WATCH);
    for (const name of ['Robin Example', 'Avery Example', 'Quinn Example']) {
      assert.equal(await addClientFromPage(name), true, name);
      saved.clients.push(name);
    }
    robin = (await ok('list_clients')).clients.find((client) => client.name === 'Robin Example').id;
    for (const [type, notes] of [['Follow-up', 'Slept better this week.'], ['Check-in', 'Calmer at work.']]) {
      const { id } = await ok('create_notes_session', { clientId: robin, type, date: today() });
      const session = await ok('get_session', { id });
      await ok('save_clinician_notes', { sessionId: id, notes, expectedRevision: session.revision });
      saved.notes.set(id, notes);
    }
  });

  await check('with the disk full, a client saved from the page is refused with the full-disk sentence', () =>
    savesUntilRefused('clients', async (n) => {
      const name = `Full disk client ${n}`;
      const added = await addClientFromPage(name);
      (added ? saved.clients : saved.refused).push(name);
      return added;
    }));
  await check('the workspace locks, its card saying the disk is full and nothing untrue', () =>
    lockedForFullDisk('locked-client-disk-full'));
  await check('once space is freed, the PIN opens the workspace with every acknowledged record there', async () => {
    await unlockedOnceFreed('clients');
    assert.equal(await addClientFromPage('After the disk was freed'), true, 'a save after the space was freed');
    saved.clients.push('After the disk was freed');
  });

  // The same for the notes of a session, typed and saved on its page.
  let session;
  await check('notes typed on a session page are saved while the disk has room', async () => {
    session = await page.newNotesOnlySession({ client: robin });
    await page.waitOn('the notes box', () => e2e.run(`return !!document.getElementById('clinician-notes');`));
    for (const more of ['Spoke about the new job. ', 'Sleep a little better. ']) {
      assert.equal(await saveNotesFromPage(more), true, more);
      saved.notes.set(session, await page.value('#clinician-notes'));
    }
  });
  await check('with the disk full, notes saved from the page are refused with the full-disk sentence', () =>
    savesUntilRefused('notes saves', async (n) => {
      const added = await saveNotesFromPage(`Entry ${n}: ${NOTES}`);
      if (added) saved.notes.set(session, await page.value('#clinician-notes'));
      return added;
    }));
  await check('the workspace locks again, its card saying the disk is full', () =>
    lockedForFullDisk('locked-notes-disk-full'));
  await check('once space is freed again, the PIN opens the workspace with the notes as last saved', () =>
    unlockedOnceFreed('session'));
} catch (error) {
  await e2e.finish(error);
}
await e2e.finish();
