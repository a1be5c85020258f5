// Client documents and session briefs on the real application, signed in through the test identity
// provider; the scripted engine answers in the real worker's place, the document worker is the real
// one. A notes-only session's recap is drafted into a note and finalised on the session page, then,
// through the page's commands:
// - a referral is refused without its reason, then drafted from the finalised note, with its client
//   line, recipient, reason and signature around the model's cited body;
// - the draft is edited and saved through the store, exported as a PDF protected with a password
//   (checked with qpdf and pdftotext, with and without it) and copied as rich and plain text, read
//   back by another program as a pasting application would;
// - the client's preparation brief is written, then found as the client's current brief until the
//   client's records change;
// - the draft is deleted;
// - a draft and a brief stopped while the model writes answer "The assistant request stopped.", and a
//   warm-up of the assistant stopped by the sign-out answers "Assistant warming stopped.".
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';

import { E2E, answerSaveDialog, documentsFolder, draftingAnswers, engineFrame as frame, modelDownloadsFailAtOnce,
  requirePrograms, scriptedEngine, sourcedAnswer as answer, summaryModel, waitFor } from './app_session.mjs';

requirePrograms('xdotool', 'qpdf', 'pdftotext');
const readClipboard = process.env.TALVORIN_READ_CLIPBOARD;
const recap = 'Slept better this week. Agreed to keep a sleep diary.';
const note = {
  kind: 'draft',
  subjective: [{ text: 'The client slept better this week.', cite: ['R1'] }],
  objective: [{ text: 'The client was calm and engaged.', cite: ['R1'] }],
  assessment: [{ text: 'Sleep is improving with the new routine.', cite: ['R1'] }],
  plan: [{ text: 'Keep a sleep diary.', cite: ['R2'] }],
};
const body = 'The client reports sleeping better this week.';
const agreed = 'The client agreed to keep a sleep diary.';

const paragraph = (id, text) => ({ kind: 'paragraph', source_ids: [id], text });
// The records are numbered as they are supplied: the note (S1), then its four sections (S2 to S5) and
// their bundle; a brief's agreed follow-up is the plan's own text, so it keeps the plan's number (S5).
// A stopped generation ends its worker: the next request starts the next run. A warm-up is held until
// it is asked to stop, and then answers as the worker does.
const writing = { reply: [frame('chat.progress', { stage: 'generating', completedTokens: 0, totalTokens: 0 })] };
const engine = scriptedEngine({
  answers: { ...draftingAnswers(note), loadSummaryModel: { reply: [frame('summaryModelLoaded')] },
    cancelRequest: { reply: [frame('chatWarmCancelled', { id: '$targetId' })] } },
  runs: [[answer([paragraph('S2', body)]), answer([paragraph('S5', agreed), paragraph('S2', 'The client slept better.')]),
    writing], [writing], [{ reply: [] }]],
});
const summary = summaryModel(engine);

modelDownloadsFailAtOnce();
const e2e = await E2E.start({ provider: true });
const check = (name, test) => e2e.check(name, test);
const ok = (...a) => e2e.ok(...a);
const { click, type, keepLog, waitOn, text } = e2e.page;
const run = (program, ...args) => spawnSync(program, args, { encoding: 'utf8', env: { ...process.env, DISPLAY: e2e.state.display } });
const password = 'referral-pass-9';
// The save dialog offers this folder and the draft's name, so the export types no key that the name
// field's completions could change.
const chosen = join(e2e.folder, 'letters');
mkdirSync(chosen, { mode: 0o700 });
documentsFolder(e2e, chosen);
const requestId = () => crypto.randomUUID();
const lines = (document) => document.content.map((p) => (p.content ?? []).map((t) => t.text).join(''));

try {
  summary.plant(e2e);
  await e2e.openApp();
  await keepLog();
  await e2e.page.signIn();

  let session;
  let client;
  await check('a notes-only session\'s recap is drafted into a note and finalised', async () => {
    await waitFor('drafting to be available', async () => (await ok('model_status')).capabilities.summary, 60000);
    await e2e.page.addClient('Robin Notes', { reference: 'RN-7' });
    session = await e2e.page.newNotesOnlySession();
    await click('#tab-notes');
    await type('#clinician-notes', recap);
    await click('#save-notes');
    await waitOn('the recap to be saved', async () => (await text('#notes-status'))?.startsWith('Saved'));
    await click('#tab-summary');
    await e2e.page.choose('#note-format', 'soap');
    await click('#draft-from-recap');
    await waitOn('the draft', async () => (await text('#note-state'))?.includes('Draft'), 120000);
    await click('#finalise-note');
    await waitOn('the finalised note', async () => (await text('#note-state'))?.includes('Finalised v1'));
    client = (await ok('get_session', { input: { id: session } })).clientId;
  });

  let chat;
  let draft;
  const referral = (fields = {}) => ({ input: { requestId: requestId(), chatId: chat.id, sessionId: session,
    sourceNoteVersion: 1, kind: 'referral', recipient: { name: 'Dr Lee', organization: '', address: '' }, ...fields } });
  await check('a referral needs its reason, then is drafted from the finalised note with its citations', async () => {
    chat = await ok('assistant_new_chat', { input: { incognito: false } });
    await e2e.listen('assistant-tool-step');
    const refused = await e2e.invoke('assistant_draft', referral());
    assert.equal(refused.error?.message, 'Enter the reason for referral.');
    const version0 = await e2e.invoke('assistant_draft', referral({ sourceNoteVersion: 0, referralReason: 'x' }));
    assert.equal(version0.error?.message, 'Choose a saved finalised note version.');
    draft = await ok('assistant_draft', referral({ referralReason: 'Ongoing insomnia' }));
    const shown = lines(draft.document);
    assert.equal(shown[0], 'Referral letter');
    assert.match(shown[1], /^Robin Notes · \d{4}-\d{2}-\d{2} \[S1\]$/);
    assert.equal(shown[2], 'Dr Lee');
    assert.equal(shown[3], 'Reason for referral: Ongoing insomnia');
    assert.equal(shown[4], `${body} [S2]`);
    assert.equal(shown.length, 6, JSON.stringify(shown));
    assert.deepEqual(draft.citations.map((c) => c.part), ['summary', 'record']);
    assert.equal(draft.createdAt, draft.updatedAt);
    const listed = await ok('assistant_list_drafts');
    assert.deepEqual(listed.map((d) => [d.id, d.kind, d.clientName]), [[draft.id, 'referral', 'Robin Notes']]);
  });

  const edited = 'Please see the client at your earliest convenience.';
  await check('the draft is edited and saved through the store', async () => {
    const document = structuredClone(draft.document);
    document.content.push({ type: 'paragraph', content: [{ type: 'text', text: edited }] });
    assert.equal(await ok('assistant_save_draft', { input: { id: draft.id, document } }), null);
    const stored = await ok('assistant_get_draft', { input: { id: draft.id } });
    assert.ok(lines(stored.document).includes(edited));
    assert.deepEqual(stored.citations, draft.citations);
    assert.equal(stored.createdAt, draft.createdAt);
    assert.equal(stored.recipient.name, 'Dr Lee');
  });

  await check('the draft is exported as a PDF that opens with its password, and only with it', async () => {
    const exporting = e2e.invoke('assistant_export_draft_pdf', { input: { id: draft.id, password } });
    await answerSaveDialog(e2e, 'Export assistant draft');
    assert.deepEqual(await exporting, { value: 'saved' });
    assert.deepEqual(readdirSync(chosen), ['Assistant draft.pdf']);
    const file = join(chosen, 'Assistant draft.pdf');
    assert.equal(statSync(file).mode & 0o777, 0o600);
    assert.notEqual(run('qpdf', '--check', file).status, 0);
    const checked = run('qpdf', '--check', `--password=${password}`, file);
    assert.equal(checked.status, 0, checked.stdout + checked.stderr);
    assert.notEqual(run('pdftotext', file, '-').status, 0);
    const pdf = run('pdftotext', '-upw', password, file, '-');
    assert.equal(pdf.status, 0, pdf.stderr);
    const flat = pdf.stdout.replace(/\s+/g, ' ');
    for (const part of ['Referral letter', 'Reason for referral: Ongoing insomnia', body, edited]) {
      assert.ok(flat.includes(part), pdf.stdout);
    }
    assert.ok(!flat.includes('[S2]'), pdf.stdout);
  });

  await check('the draft is copied as rich and plain text', async () => {
    assert.equal(await ok('assistant_copy_draft', { input: { id: draft.id } }), null);
    const read = run(readClipboard);
    assert.equal(read.status, 0, read.stderr);
    const pasted = JSON.parse(read.stdout);
    assert.ok(pasted.targets.includes('text/html'), read.stdout);
    for (const part of [body, edited]) {
      assert.ok(pasted.text.includes(part), pasted.text);
      assert.ok(pasted.html.includes(part), pasted.html);
    }
    assert.ok(!pasted.text.includes('[S2]'), pasted.text);
    const { rows } = await ok('list_activity_log', { input: {} });
    assert.equal(rows.filter((row) => row.event === 'assistant_draft_exported').length, 2);
  });

  await check('the client\'s preparation brief is written and is the client\'s current brief', async () => {
    const none = await ok('assistant_latest_prepare', { input: { clientId: client } });
    assert.equal(none.brief, null);
    const request = requestId();
    const prepared = await ok('assistant_prepare', { input: { requestId: request, clientId: client } });
    assert.equal(prepared.title, 'Session prep · Robin Notes');
    const steps = (await e2e.events('assistant-tool-step')).filter((s) => s.requestId === request).map((s) => s.text);
    assert.deepEqual(steps.slice(0, 2), ['Gathering the client\'s records', 'Read 1 note across 1 session']);
    const latest = await ok('assistant_latest_prepare', { input: { clientId: client } });
    assert.equal(latest.stale, false);
    assert.equal(latest.brief.chatId, prepared.id);
    assert.ok(latest.brief.message.text.includes(agreed), latest.brief.message.text);
  });

  await check('the brief stays current until the client\'s records change', async () => {
    assert.equal((await ok('assistant_latest_prepare', { input: { clientId: client } })).stale, false);
    const record = (await ok('list_clients')).clients.find((c) => c.id === client);
    await ok('update_client', { input: { id: client, name: record.name, reference: record.reference,
      pronouns: record.pronouns, email: record.email, phone: record.phone, focus: 'Sleep and worry', notes: record.notes,
      recordingPreference: record.recordingPreference, confirmRecordingAllowed: false,
      expectedRevision: record.revision } });
    const after = await ok('assistant_latest_prepare', { input: { clientId: client } });
    assert.equal(after.stale, true, JSON.stringify(after));
    assert.ok(after.brief, JSON.stringify(after));
  });

  await check('a deleted draft is gone', async () => {
    assert.equal(await ok('assistant_delete_draft', { input: { id: draft.id } }), true);
    assert.equal(await ok('assistant_get_draft', { input: { id: draft.id } }), null);
    assert.deepEqual(await ok('assistant_list_drafts'), []);
    assert.equal(await ok('assistant_delete_draft', { input: { id: draft.id } }), false);
    assert.deepEqual(await e2e.page.log(), []);
  });

  // Started, stopped once the model writes, then its reply.
  const stopped = async (command, input) => {
    await e2e.startCommand(command, command, { input });
    await e2e.waitForEvent('assistant-tool-step', (e) => e.requestId === input.requestId && e.text === 'Generating response',
      120000);
    assert.equal(await ok('assistant_cancel', { input: { requestId: input.requestId } }), null);
    return (await e2e.outcome(command)).error;
  };
  await check('a draft and a brief stopped while the model writes answer the stop and store nothing', async () => {
    const draftStop = await stopped('assistant_draft', referral({ referralReason: 'Ongoing insomnia' }).input);
    assert.deepEqual([draftStop?.code, draftStop?.message], ['cancelled', 'The assistant request stopped.']);
    assert.deepEqual(await ok('assistant_list_drafts'), []);
    const before = (await ok('assistant_latest_prepare', { input: { clientId: client } })).brief.chatId;
    const briefStop = await stopped('assistant_prepare', { requestId: requestId(), clientId: client });
    assert.deepEqual([briefStop?.code, briefStop?.message], ['cancelled', 'The assistant request stopped.']);
    assert.equal((await ok('assistant_latest_prepare', { input: { clientId: client } })).brief.chatId, before);
  });

  await check('a warm-up of the assistant stopped by the sign-out answers its stop', async () => {
    await e2e.startCommand('warm', 'assistant_prewarm');
    await waitFor('the warm-up to reach the engine', () => engine.requests().some((r) => r.type === 'warmChat'), 60000);
    assert.deepEqual(await e2e.signOut(), { value: { status: 'signedOut' } });
    const warm = await e2e.outcome('warm');
    assert.deepEqual([warm.error?.code, warm.error?.message], ['cancelled', 'Assistant warming stopped.']);
  });
} catch (error) {
  await e2e.finish(error);
}
await e2e.finish();
