// A session's note copied and exported on the real application, signed in through the test
// identity provider and driven on the "Summary and treatment" tab as a clinician would; the scripted
// engine drafts in the real worker's place, the document worker is the real one. A notes-only
// session's recap, its note until one is drafted, is copied from "My notes"; then the note is
// drafted from it:
// - the draft is copied as plain text from the Copy menu, the edit key puts the caret in it, then
//   it is finalised; the finalised note,
//   chosen in the version picker, is copied as formatted text; both are read back from the clipboard
//   by another program, as a pasting application would;
// - the export dialog refuses a short password beside its field; a dismissed save dialog writes
//   nothing; the note is exported as a PDF protected with a password under the offered name
//   ("Progress note.pdf", in the documents folder), checked with qpdf and pdftotext with and
//   without it; then version 1 without one, saved under the first's name typed again: the save
//   dialog asks before replacing it, and the first file is replaced in place.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';

import { E2E, answerReplacingSaveDialog, answerSaveDialog, dialogWindow, documentsFolder, draftingAnswers, pressOnWorkspace, requirePrograms,
  scriptedEngine, summaryModel, waitFor, xdotool } from './app_session.mjs';

requirePrograms('xdotool', 'xwininfo', 'qpdf', 'pdftotext');
const readClipboard = process.env.TALVORIN_READ_CLIPBOARD;
const recap = 'Slept better this week. Agreed to keep a sleep diary.';
const subjective = 'The client slept better this week.';
const plan = 'Keep a sleep diary.';
const draft = {
  kind: 'draft',
  subjective: [{ text: subjective, cite: ['R1'] }],
  objective: [],
  assessment: [],
  plan: [{ text: plan, cite: ['R2'] }],
};
const engine = scriptedEngine({ answers: draftingAnswers(draft) });
const summary = summaryModel(engine);

const e2e = await E2E.start({ provider: true });
const check = (name, body) => e2e.check(name, body);
const ok = (...a) => e2e.ok(...a);
const { click, type, clear, keepLog, waitOn, screenshot, text, toasts } = e2e.page;

const run = (program, ...args) => spawnSync(program, args, { encoding: 'utf8', env: { ...process.env, DISPLAY: e2e.state.display } });
const password = 'sl\u00E9ep-diary-7';
const chosen = join(e2e.folder, 'notes');
mkdirSync(chosen, { mode: 0o700 });
documentsFolder(e2e, chosen);

const exportOpen = () => e2e.run(`return !!document.querySelector('dialog[open] #export-save');`);
const noteState = () => e2e.run(`return { state: document.getElementById('note-state')?.textContent ?? null,
  text: document.getElementById('note-document')?.textContent ?? null };`);

// The Copy menu's `item`, then what a pasting application reads once the page reports the copy.
async function copyFromMenu(item, reported) {
  await click('#copy-note');
  await click(`#${item}`);
  await waitOn(`"${reported}"`, async () => (await toasts()).includes(reported));
  const read = run(readClipboard);
  assert.equal(read.status, 0, read.stderr);
  return JSON.parse(read.stdout);
}

// The version picker on `value` ("" for the current note), once the page shows that note.
async function pickVersion(value) {
  await e2e.page.choose('#note-version', value);
  await waitOn('the chosen note', () => e2e.run(`return !document.querySelector('.note-columns .state-loading')
    && !!document.querySelector('#note-document');`));
}

try {
  summary.plant(e2e);
  await e2e.openApp();
  await keepLog();
  await e2e.page.signIn();

  let session;
  await check('a notes-only session\'s recap is its note, copied from My notes as a draft, then drafted into a note', async () => {
    await waitFor('drafting to be available', async () => (await ok('model_status')).capabilities.summary, 60000);
    await e2e.page.addClient('Robin Notes', { reference: 'RN-7' });
    session = { id: await e2e.page.newNotesOnlySession() };
    await click('#tab-notes');
    await type('#clinician-notes', recap);
    await click('#save-notes');
    await waitOn('the recap to be saved', async () => (await text('#notes-status'))?.startsWith('Saved'));
    const own = await copyFromMenu('copy-text', 'Note copied as plain text.');
    assert.equal(own.text, `Draft \u2014 not finalised\n\n${recap}`);
    assert.equal(own.html, null);
    await screenshot('recap-copied');
    await click('#tab-summary');
    await e2e.page.choose('#note-format', 'soap');
    await click('#draft-from-recap');
    await waitOn('the draft', async () => {
      const state = await noteState();
      return state.state?.includes('Draft') && state.text?.includes(plan);
    }, 120000);
  });

  await check('the draft is copied as plain text from the Copy menu, marked as a draft', async () => {
    // The notice of the recap's copy has gone: this one is the draft's.
    await waitOn('the earlier notice to go', async () => (await toasts()).length === 0);
    const plain = await copyFromMenu('copy-text', 'Note copied as plain text.');
    assert.ok(!plain.targets.includes('text/html'), JSON.stringify(plain));
    assert.equal(plain.html, null);
    assert.ok(plain.text.startsWith('Draft \u2014 not finalised\n\n'), plain.text);
    for (const part of [subjective, plan]) assert.ok(plain.text.includes(part), plain.text);
    await screenshot('note-copied-draft');
  });

  await check('the edit shortcut typed on the keyboard puts the caret in the draft', async () => {
    const editing = () => e2e.run(`return !!document.activeElement?.isContentEditable
      && !!document.getElementById('note-document')?.contains(document.activeElement);`);
    await e2e.run('document.activeElement?.blur(); return true;');
    assert.equal(await editing(), false);
    await pressOnWorkspace(e2e, 'ctrl+shift+e');
    await waitOn('the draft taking the writing', editing);
  });

  await check('the finalised note, chosen in the version picker, is copied as formatted text', async () => {
    await click('#finalise-note');
    await waitOn('the finalised note', async () => (await noteState()).state?.includes('Finalised v1'));
    await pickVersion('1');
    const formatted = await copyFromMenu('copy-formatted', 'Note copied as formatted text.');
    assert.ok(formatted.targets.includes('text/html'), JSON.stringify(formatted));
    assert.ok(!formatted.text.includes('Draft'), formatted.text);
    for (const part of [subjective, plan]) {
      assert.ok(formatted.text.includes(part), formatted.text);
      assert.ok(formatted.html.includes(part), formatted.html);
    }
    assert.ok(formatted.html.startsWith('<'), formatted.html);
    await pickVersion('');
  });

  await check('the export dialog refuses a short password beside its field; a dismissed chooser writes nothing', async () => {
    await click('#export-pdf');
    await waitOn('the export dialog', exportOpen);
    await click('#export-protect');
    await type('#export-password', 'short');
    await click('#export-save');
    await waitOn('the password refusal', async () => (await text('#export-password-error'))
      === 'Use a password of 8 to 128 characters without control characters.');
    await screenshot('export-short-password');
    await clear('#export-password');
    await type('#export-password', password);
    await click('#export-save');
    const id = await dialogWindow(e2e, 'Export progress note');
    await xdotool(e2e.state.display, ['windowfocus', '--sync', id]);
    await xdotool(e2e.state.display, ['key', 'Escape']);
    await waitOn('the export dialog to close', async () => !(await exportOpen()));
    assert.deepEqual(readdirSync(chosen), []);
    assert.ok(!(await toasts()).includes('PDF saved.'));
  });

  // The offered name is the kind of document alone: no client's name in the folder's listing.
  const offered = 'Progress note';
  const first = join(chosen, `${offered}.pdf`);
  await check('the note is exported with a password that it opens with, and only with', async () => {
    await click('#export-pdf');
    await waitOn('the export dialog', exportOpen);
    assert.equal(await e2e.run(`return document.getElementById('export-protect').checked;`), false);
    await click('#export-protect');
    await type('#export-password', password);
    await click('#export-save');
    await answerSaveDialog(e2e, 'Export progress note', null, { shot: 'display-save-dialog' });
    await waitOn('the export to be reported', async () => !(await exportOpen()) && (await toasts()).includes('PDF saved.'), 60000);
    assert.deepEqual(readdirSync(chosen), [`${offered}.pdf`]);
    assert.equal(statSync(first).mode & 0o777, 0o600);
    assert.notEqual(run('qpdf', '--check', first).status, 0);
    const checked = run('qpdf', '--check', `--password=${password}`, first);
    assert.equal(checked.status, 0, checked.stdout + checked.stderr);
    assert.ok(run('qpdf', '--show-encryption', `--password=${password}`, first).stdout.includes('AESv3'));
    assert.notEqual(run('pdftotext', first, '-').status, 0);
    const pdf = run('pdftotext', '-upw', password, first, '-');
    assert.equal(pdf.status, 0, pdf.stderr);
    for (const part of ['Robin Notes', 'RN-7', 'Finalised v1', subjective, plan]) {
      assert.ok(pdf.stdout.includes(part), pdf.stdout);
    }
    // Its dates read as the page writes them in the desktop's locale (en-GB here), not as ISO days: the
    // session's date and the day it was finalised.
    const longToday = new Intl.DateTimeFormat('en-GB', { dateStyle: 'long' }).format(new Date());
    assert.ok(pdf.stdout.includes(`${longToday} \u00b7 Follow-up`), pdf.stdout);
    assert.ok(pdf.stdout.includes(`Finalised v1 \u00b7 ${longToday}`), pdf.stdout);
    assert.doesNotMatch(pdf.stdout, /\d{4}-\d{2}-\d{2}/);
    const output = process.env.TALVORIN_TEST_OUTPUT;
    if (output) run('pdftoppm', '-png', '-r', '70', '-f', '1', '-l', '1', `-upw`, password, first, join(output, 'exported-pdf-page'));
    await screenshot('exported');
  });

  await check('version 1 exported without a password over the first replaces it after the dialog asked', async () => {
    const before = statSync(first);
    await pickVersion('1');
    await click('#export-pdf');
    await waitOn('the export dialog', exportOpen);
    await click('#export-save');
    // The dialog offers the first export's name in its folder, so keeping it saves over that file.
    await answerReplacingSaveDialog(e2e, 'Export progress note', null, { shot: 'display-replace-question' });
    await waitOn('the export dialog to close', async () => !(await exportOpen()), 60000);
    assert.deepEqual(readdirSync(chosen), [`${offered}.pdf`]);
    const after = statSync(first);
    assert.equal(after.ino, before.ino, 'the chosen file itself is written');
    assert.equal(after.mode & 0o777, 0o600);
    assert.equal(after.nlink, 1);
    assert.ok(run('qpdf', '--check', first).stdout.includes('File is not encrypted'));
    const pdf = run('pdftotext', first, '-').stdout;
    for (const part of ['Finalised v1', subjective, plan]) assert.ok(pdf.includes(part), pdf);
    const { rows } = await ok('list_activity_log', { input: {} });
    const counts = (event) => rows.filter((row) => row.event === event && row.objectId === session.id).length;
    assert.equal(counts('note_exported'), 2);
    assert.equal(counts('note_copied'), 3);
    assert.deepEqual(await e2e.page.log(), []);
  });

  await check('on My notes, the save, copy and finalise shortcuts typed on the keyboard do what the buttons do', async () => {
    const only = await e2e.page.newNotesOnlySession();
    await click('#tab-notes');
    await type('#clinician-notes', recap);
    assert.equal(await text('#notes-status'), 'Unsaved changes');
    await pressOnWorkspace(e2e, 'ctrl+s');
    await waitOn('the notes to be saved', async () => (await text('#notes-status'))?.startsWith('Saved'));
    assert.equal((await ok('get_session', { input: { id: only } })).notes, recap);

    await waitOn('the earlier notices to go', async () => (await toasts()).length === 0);
    await pressOnWorkspace(e2e, 'ctrl+shift+c');
    await waitOn('the copy', async () => (await toasts()).includes('Note copied as formatted text.'));
    const read = run(readClipboard);
    assert.equal(read.status, 0, read.stderr);
    const copied = JSON.parse(read.stdout);
    assert.ok(copied.targets.includes('text/html'), JSON.stringify(copied));
    assert.ok(copied.text.includes(recap), copied.text);

    const status = () => e2e.run(`return document.getElementById('screen')?.dataset.status;`);
    await pressOnWorkspace(e2e, 'ctrl+shift+m');
    await waitOn('the finalised note', async () => (await status()) === 'Completed');
    assert.deepEqual((await ok('list_note_versions', { input: { id: only } })).map((v) => v.version), [1]);
    await pressOnWorkspace(e2e, 'ctrl+shift+m');
    await waitOn('the amended note', async () => !!(await e2e.run(`return document.getElementById('finalise-notes');`)));
    assert.equal((await ok('get_session', { input: { id: only } })).noteStatus.kind, 'draft');
    await screenshot('notes-shortcuts');
    assert.deepEqual(await e2e.page.log(), []);
  });
} catch (error) {
  await e2e.finish(error);
}
await e2e.finish();
