// End-to-end: the real `talvorin --automation`, signed in through the test identity provider, with a
// scripted engine in the real worker's place and the summary model's real tokenizer planted:
// - a recorded session is transcribed and its client's speaker named;
// - `start_summary` lists a "Create summary" job, `jobs-changed` reports it completed and
//   `get_summary` shows the draft citing the transcript;
// - `save_summary_edits`, `finalise_note`, `amend_note`, another edit and a second `finalise_note`
//   keep both versions, which `list_note_versions` lists; on the session page the version picker
//   shows each version's own text;
// - `search` finds a word only the note holds as a match of its section in the latest version;
// - a session whose speakers were never reviewed (no voice stored, every speaker unassigned) is
//   drafted with whichever speaker the clinician chose as the client;
// - the draft named its session as the conversation to keep, and signing out has the worker that
//   drafted drop its language model.
// Each road step is one `check` and leaves `road` ready for the next, so later steps (an export of
// the finalised note, say) can be appended after them.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';

import { E2E, draftingAnswers, finalTranscriptionAnswers, modelDownloadsFailAtOnce, plantSpeechModels, scriptedEngine,
  summaryModel, waitFor } from './app_session.mjs';

const frame = (type, body = {}) => ({ type, ...body });
const words = [['I', 0.1, 0.3, 0], ['keep', 0.35, 0.6, 0], ['having', 0.65, 0.9, 0], ['nightmares', 0.95, 1.5, 0],
  ['Tell', 1.8, 2.0, 1], ['me', 2.05, 2.2, 1], ['more', 2.25, 2.5, 1]];
const draft = {
  kind: 'draft',
  subjective: [{ text: 'The client reported recurring nightmares.', cite: ['L1'] }],
  objective: [],
  assessment: [],
  plan: [{ text: 'Explore the nightmares further next session.', cite: ['L2'] }],
};
const engine = scriptedEngine({
  answers: {
    ...finalTranscriptionAnswers(words),
    beginLive: { reply: [frame('error', { message: 'not in this test' })] },
    ...draftingAnswers(draft),
  },
});
const summary = summaryModel(engine);

modelDownloadsFailAtOnce();
const e2e = await E2E.start({ provider: true, sound: true });
const check = (name, body) => e2e.check(name, body);
const ok = (...a) => e2e.ok(...a);

const { click, keepLog, waitOn, screenshot } = e2e.page;
const textNodes = (node) => [...(node.type === 'text' ? [node] : []), ...(node.content ?? []).flatMap(textNodes)];
const text = (node) => (node.text ?? '') + (node.content ?? []).map(text).join(' ');

// What the road has reached: the session, its client's speaker, the draft and the note's versions.
const road = {};

try {
  summary.plant(e2e);
  plantSpeechModels(e2e);
  await e2e.openApp();
  await keepLog();
  await e2e.page.signIn();
  await e2e.listen('jobs-changed');

  await check('a recorded session is transcribed and its client named', async () => {
    await waitFor('transcription and drafting to be available', async () => {
      const { capabilities } = await ok('model_status');
      return capabilities.transcription && capabilities.summary;
    }, 60000);
    const client = await e2e.createClient('Robin Example');
    const session = await e2e.recordSession(client, { ready: (s) => s.transcriptReady && s.speakers.length >= 2 });
    const speakers = session.speakers.map((s, i) => ({ ...s, role: i === 0 ? 'Client' : 'Therapist' }));
    await ok('update_session_speakers', { input: { sessionId: session.id, speakers } });
    road.session = session;
    road.client = speakers[0].id;
  });

  await check('start_summary drafts the note as a job whose end reaches the page', async () => {
    assert.deepEqual(await ok('get_summary', { input: { id: road.session.id } }), { kind: 'empty' });
    const job = await ok('start_summary', { input: { sessionId: road.session.id, clientSpeakerId: road.client,
      formatId: 'soap' } });
    assert.equal(job.label, 'Create summary');
    assert.equal(job.kind.type, 'summary');
    const done = await e2e.waitForEvent('jobs-changed', ({ jobs }) =>
      jobs.some((j) => j.id === job.id && ['Completed', 'Failed', 'Cancelled'].includes(j.status)), 120000);
    const ended = done.jobs.find((j) => j.id === job.id);
    assert.equal(ended.status, 'Completed', `${ended.detail} ${ended.error}`);
    assert.equal(ended.detail, 'Draft ready for review.');
    const generate = engine.requests().find((r) => r.type === 'generateSummary');
    assert.ok(generate.outputSchema.length > 0);
    assert.equal(generate.maxTokens, 1536);
    assert.equal(generate.seed, 42);
    // The session names the conversation, so a redraft reads only what follows its transcript.
    assert.equal(generate.cacheKey, road.session.id);
  });

  await check('get_summary shows the draft with its sources', async () => {
    const state = await ok('get_summary', { input: { id: road.session.id } });
    assert.equal(state.kind, 'draft');
    assert.equal(state.draft.sourceKind, 'Transcript');
    assert.equal(state.draft.edited, false);
    assert.ok(text(state.draft.document).includes('The client reported recurring nightmares.'));
    road.draft = state.draft;
    await e2e.screenshot('summary-draft');
  });

  await check('the edited draft is saved against its revision', async () => {
    const document = structuredClone(road.draft.document);
    const statement = textNodes(document).find((n) => n.text === 'The client reported recurring nightmares.');
    statement.text = 'The client reported recurring nightmares this month.';
    const saved = await ok('save_summary_edits', { input: { sessionId: road.session.id, document,
      expectedRevision: road.draft.revision } });
    assert.equal(saved.edited, true);
    assert.equal(saved.revision, road.draft.revision + 1);
    assert.deepEqual(await e2e.invoke('save_summary_edits', { input: { sessionId: road.session.id, document,
      expectedRevision: road.draft.revision } }),
    { error: { code: 'conflict', message: 'This draft changed. Open it again before saving.' } });
    road.draft = saved;
  });

  const later = 'Keep a nightmare diary until the next session.';
  await check('finalise, amend, edit and finalise again keep both versions', async () => {
    const first = await ok('finalise_note', { input: { sessionId: road.session.id,
      expectedRevision: road.draft.revision } });
    assert.equal(first.session.status, 'Completed');
    assert.deepEqual(await e2e.invoke('finalise_note', { input: { sessionId: road.session.id,
      expectedRevision: road.draft.revision + 1 } }),
    { error: { code: 'conflict', message: 'Amend the finalised note before editing it.' } });
    const reopened = await ok('amend_note', { input: { sessionId: road.session.id,
      expectedRevision: road.draft.revision + 1 } });
    assert.equal(reopened.status, 'Needs review');
    const state = await ok('get_summary', { input: { id: road.session.id } });
    const document = structuredClone(state.draft.document);
    textNodes(document).find((n) => n.text === 'Explore the nightmares further next session.').text = later;
    const edited = await ok('save_summary_edits', { input: { sessionId: road.session.id, document,
      expectedRevision: state.draft.revision } });
    const second = await ok('finalise_note', { input: { sessionId: road.session.id,
      expectedRevision: edited.revision } });
    assert.equal(second.session.status, 'Completed');

    const versions = await ok('list_note_versions', { input: { id: road.session.id } });
    assert.deepEqual(versions.map((v) => v.version), [2, 1]);
    road.versions = versions;
  });

  await check('the version picker shows each finalised version\'s own text', async () => {
    await e2e.page.openSession(road.session.id);
    await click('#tab-summary');
    const shown = () => e2e.run(`return { state: document.getElementById('note-state')?.textContent ?? null,
      text: document.getElementById('note-document')?.textContent ?? null };`);
    await waitOn('the finalised note', async () => (await shown()).state?.includes('Finalised v2')
      && (await shown()).text?.includes(later));
    await e2e.page.choose('#note-version', '1');
    const first = await waitOn('version 1', async () => {
      const now = await shown();
      return now.text?.includes('Explore the nightmares further next session.') ? now : undefined;
    });
    assert.ok(!first.text.includes(later), first.text);
    assert.ok(first.text.includes('recurring nightmares this month.'), first.text);
    await screenshot('note-version-1');
    await e2e.page.choose('#note-version', '2');
    const second = await waitOn('version 2', async () => {
      const now = await shown();
      return now.text?.includes(later) ? now : undefined;
    });
    assert.ok(!second.text.includes('Explore the nightmares further'), second.text);
    assert.deepEqual(await e2e.page.log(), []);
  });

  await check('a word only in the finalised note is found as a note match', async () => {
    const found = await waitFor('the note to be indexed', async () => {
      const reply = await ok('search', { input: { query: 'recurring', requestId: randomUUID() } });
      const matches = reply.groups.flatMap((g) => g.sessions.flatMap((s) => s.matches.map((m) => ({ ...m,
        sessionId: s.sessionId }))));
      return matches.some((m) => m.source.noteVersion === 2) ? matches : undefined;
    }, 60000);
    assert.ok(found.every((m) => m.sessionId === road.session.id));
    assert.ok(found.every((m) => m.kind === 'note_section'), found.map((m) => m.kind).join(' '));
    const [match] = found;
    assert.deepEqual(match.source, { kind: 'note_section', sectionKey: 'subjective', noteVersion: 2, part: 0 });
    assert.ok(match.excerpt.text.includes('recurring'), match.excerpt.text);
  });

  await check('a session whose speakers nobody reviewed drafts with the speaker chosen as the client', async () => {
    const client = await e2e.createClient('Sam Example');
    const session = await e2e.recordSession(client, { ready: (s) => s.transcriptReady && s.speakers.length >= 2 });
    // No voice is stored, so no voice check ran: nobody has said who is who.
    assert.equal(session.selfSpeakerId, null);
    assert.ok(session.speakers.every((s) => s.role === 'Unassigned'), JSON.stringify(session.speakers));
    assert.ok(!(await ok('list_jobs')).some((j) => j.kind?.type === 'voice_recognition'));
    const job = await ok('start_summary', { input: { sessionId: session.id, clientSpeakerId: session.speakers[0].id,
      formatId: 'soap' } });
    const done = await e2e.waitForEvent('jobs-changed', ({ jobs }) =>
      jobs.some((j) => j.id === job.id && ['Completed', 'Failed', 'Cancelled'].includes(j.status)), 120000);
    const ended = done.jobs.find((j) => j.id === job.id);
    assert.equal(ended.status, 'Completed', `${ended.detail} ${ended.error}`);
    const state = await ok('get_summary', { input: { id: session.id } });
    assert.equal(state.kind, 'draft');
    assert.ok(text(state.draft.document).includes('The client reported recurring nightmares.'));
  });

  await check('signing out drops the language model the drafting worker loaded', async () => {
    const reply = await e2e.signOut();
    assert.ok(reply.value, JSON.stringify(reply.error));
    // The worker that drafted was asked to unload, unless it had already exited when idle.
    const requests = engine.requests();
    const loaded = requests.findLastIndex((r) => r.type === 'loadSummaryModel');
    assert.ok(loaded >= 0);
    const after = requests.slice(loaded + 1).filter((r) => r.run === requests[loaded].run).map((r) => r.type);
    assert.ok(after.includes('unloadSummaryModel') || after.includes('shutdown'), after.join(' '));
  });
  await e2e.finish();
} catch (error) {
  await e2e.finish(error);
}
