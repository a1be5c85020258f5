// A session's note copied and exported on the real application, signed in through the test
// identity provider: a notes-only session's notes are saved and copied as a draft, then
// finalised; the finalised note is copied in both flavours (read back from the clipboard by
// another program, as a pasting application would) and exported as a PDF into a folder chosen in
// the folder dialog, once protected with a password (checked with qpdf and pdftotext, with and
// without it) and once without, beside the first under " (2)". A dismissed chooser writes
// nothing; a second export while the chooser is open is refused.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';

import { E2E, answerFolderDialog, dialogWindow, requirePrograms, users, xdotool } from './app_session.mjs';

requirePrograms('xdotool', 'qpdf', 'pdftotext');
const readClipboard = process.env.TALVORIN_READ_CLIPBOARD;
const e2e = await E2E.start({ provider: true });
const check = (name, body) => e2e.check(name, body);
const ok = (...a) => e2e.ok(...a);
const { waitScreen, click, screenshot } = e2e.page;

const today = () => new Date().toISOString().slice(0, 10);
const run = (program, ...args) => spawnSync(program, args, { encoding: 'utf8', env: { ...process.env, DISPLAY: e2e.state.display } });
const refusal = (reply) => reply.error?.message;
const password = 'sl\u00E9ep-diary-7';
const notes = 'Slept better this week. Plan: keep a sleep diary.';
const chosen = join(e2e.folder, 'notes');
mkdirSync(chosen, { mode: 0o700 });

try {
  await e2e.openApp();
  await waitScreen('sign-in');
  e2e.useAccount(users.alex);
  await click('#sign-in');
  await waitScreen('dashboard', 120000);
  await e2e.page.keepLog();
  let session;

  await check('a client has a notes-only session whose notes are saved and copied as a draft', async () => {
    const client = await ok('create_client', { input: { name: 'Robin Notes', reference: 'RN-7', pronouns: '', email: '',
      phone: '', focus: '', notes: '', recordingPreference: 'Allowed' } });
    session = await ok('create_notes_session', { input: { clientId: client.id, type: 'Check-in', date: today() } });
    session = await ok('save_clinician_notes', { input: { sessionId: session.id, notes,
      expectedRevision: session.revision } });
    assert.equal(await ok('copy_note', { input: { sessionId: session.id, version: null, format: 'text' } }), null);
    const plain = JSON.parse(run(readClipboard).stdout);
    assert.ok(!plain.targets.includes('text/html'), JSON.stringify(plain));
    assert.equal(plain.html, null);
    assert.equal(plain.text, `Draft \u2014 not finalised\n\n${notes}`);
  });

  await check('the finalised note is copied in both flavours and read back by another program', async () => {
    session = (await ok('finalise_note', { input: { sessionId: session.id, expectedRevision: session.revision } }))
      .session;
    assert.equal(await ok('copy_note', { input: { sessionId: session.id, version: 1, format: 'formatted' } }), null);
    const formatted = JSON.parse(run(readClipboard).stdout);
    assert.ok(formatted.targets.includes('text/html'), JSON.stringify(formatted));
    assert.equal(formatted.text, notes);
    assert.ok(formatted.html.includes(notes) && formatted.html.startsWith('<'), formatted.html);
    assert.equal(refusal(await e2e.invoke('copy_note', { input: { sessionId: session.id, version: 2, format: 'text' } })),
      'This note version is unavailable.');
  });

  await check('a dismissed chooser writes nothing and a second export waits for the open one', async () => {
    await e2e.startCommand('dismissed', 'export_note_pdf', { input: { sessionId: session.id, password } });
    const id = await dialogWindow(e2e, 'Export progress note');
    assert.equal(refusal(await e2e.invoke('export_note_pdf', { input: { sessionId: session.id } })),
      'A PDF is already being exported. Finish or cancel it first.');
    await xdotool(e2e.state.display, ['windowfocus', '--sync', id]);
    await xdotool(e2e.state.display, ['key', 'Escape']);
    assert.deepEqual(await e2e.outcome('dismissed'), { value: 'cancelled' });
    assert.deepEqual(readdirSync(chosen), []);
    assert.equal(refusal(await e2e.invoke('export_note_pdf', { input: { sessionId: session.id, password: 'short' } })),
      'Use a password of 8 to 128 characters without control characters.');
  });

  const first = join(chosen, 'Progress note.pdf');
  await check('the note is exported with a password that it opens with, and only with', async () => {
    await e2e.startCommand('protected', 'export_note_pdf', { input: { sessionId: session.id, password } });
    await answerFolderDialog(e2e, 'Export progress note', chosen);
    assert.deepEqual(await e2e.outcome('protected'), { value: 'saved' });
    assert.deepEqual(readdirSync(chosen), ['Progress note.pdf']);
    assert.equal(statSync(first).mode & 0o777, 0o600);
    assert.notEqual(run('qpdf', '--check', first).status, 0);
    const checked = run('qpdf', '--check', `--password=${password}`, first);
    assert.equal(checked.status, 0, checked.stdout + checked.stderr);
    assert.ok(run('qpdf', '--show-encryption', `--password=${password}`, first).stdout.includes('AESv3'));
    assert.notEqual(run('pdftotext', first, '-').status, 0);
    const text = run('pdftotext', '-upw', password, first, '-');
    assert.equal(text.status, 0, text.stderr);
    for (const part of ['Robin Notes', 'RN-7', 'Session notes', 'Finalised v1', notes]) {
      assert.ok(text.stdout.includes(part), text.stdout);
    }
    await screenshot('exported');
  });

  await check('an export without a password lands beside the first and replaces nothing', async () => {
    const before = statSync(first).mtimeMs;
    await e2e.startCommand('plain', 'export_note_pdf', { input: { sessionId: session.id, version: 1 } });
    await answerFolderDialog(e2e, 'Export progress note', chosen);
    assert.deepEqual(await e2e.outcome('plain'), { value: 'saved' });
    assert.deepEqual(readdirSync(chosen).sort(), ['Progress note (2).pdf', 'Progress note.pdf']);
    assert.equal(statSync(first).mtimeMs, before);
    const second = join(chosen, 'Progress note (2).pdf');
    assert.ok(run('qpdf', '--check', second).stdout.includes('File is not encrypted'));
    assert.ok(run('pdftotext', second, '-').stdout.includes(notes));
    const { rows } = await ok('list_activity_log', { input: {} });
    const counts = (event) => rows.filter((row) => row.event === event && row.objectId === session.id).length;
    assert.equal(counts('note_exported'), 2);
    assert.equal(counts('note_copied'), 2);
    assert.deepEqual(await e2e.page.log(), []);
  });
} catch (error) {
  await e2e.finish(error);
}
await e2e.finish();
