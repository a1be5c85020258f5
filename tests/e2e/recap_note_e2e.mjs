// End-to-end: a notes-only session's note drafted from the clinician's recap on the real
// `talvorin --automation`, signed in through the test identity provider and driven on the page as a
// clinician would; the scripted engine drafts in the real worker's place, the summary model planted
// with its real tokenizer. On the "Summary and treatment" tab of a notes-only session:
// - with no recap written, "Draft note from recap" shows the refusal and no job is listed; its link
//   leads to "My notes";
// - once the recap is saved there, the button drafts the note in SOAP: the job's stages reach the
//   page through `jobs-changed` until it completes, the stored draft cites the recap's sentences and
//   the page shows it, each cited statement opening its recap sentence.
// Every state is saved as a screenshot in the test output.
import assert from 'node:assert/strict';
import { E2E, draftingAnswers, recapNote, scriptedEngine, summaryModel, waitFor } from './app_session.mjs';

const { recap, draft } = recapNote;
const engine = scriptedEngine({ answers: draftingAnswers(draft) });
const summary = summaryModel(engine);

const e2e = await E2E.start({ provider: true });
const check = (name, body) => e2e.check(name, body);
const ok = (...a) => e2e.ok(...a);
const { click, type, keepLog, waitOn, screenshot, text } = e2e.page;
const RECAP_JOB = 'Draft note from recap';
const recapJobs = async () => (await ok('list_jobs')).filter((j) => j.label === RECAP_JOB);
const noteState = () => e2e.run(`return { state: document.getElementById('note-state')?.textContent ?? null,
  editable: document.getElementById('note-document')?.getAttribute('contenteditable') ?? null,
  start: !!document.getElementById('draft-from-recap'), missing: !!document.getElementById('recap-missing'),
  cited: document.querySelectorAll('#note-document .mark-evidence').length,
  text: document.getElementById('note-document')?.textContent ?? null };`);
const texts = (node) => (node.type === 'text' ? [node] : (node.content ?? []).flatMap(texts));

try {
  summary.plant(e2e);
  await e2e.openApp();
  await keepLog();
  await e2e.page.signIn();
  await e2e.listen('jobs-changed');

  let session;
  await check('a notes-only session without a recap is refused with the way to write one', async () => {
    await waitFor('drafting to be available', async () => (await ok('model_status')).capabilities.summary, 60000);
    await e2e.page.addClient('Robin Example');
    session = { id: await e2e.page.newNotesOnlySession() };
    assert.equal((await ok('get_session', { input: { id: session.id } })).captureMode, 'NotesOnly');
    await click('#tab-summary');
    await waitOn('the recap drafting form', async () => {
      const state = await noteState();
      return state.start && state.missing;
    });
    await screenshot('recap-empty');
    await click('#draft-from-recap');
    await waitOn('the refusal', async () => (await text('#note-start-error')) === 'Write a short recap before drafting a note.');
    assert.deepEqual(await recapJobs(), []);
    await screenshot('recap-refused');
    await click('#open-recap');
    await waitOn('My notes', async () => (await e2e.run(`return document.getElementById('tab-notes')?.getAttribute('aria-selected');`)) === 'true');
  });

  await check('the recap is saved and drafted into a SOAP note from the page, the job followed to its end', async () => {
    await type('#clinician-notes', recap);
    await click('#save-notes');
    await waitOn('the recap to be saved', async () => (await text('#notes-status'))?.startsWith('Saved'));
    await click('#tab-summary');
    await waitOn('the form without the missing-recap hint', async () => {
      const state = await noteState();
      return state.start && !state.missing;
    });
    await e2e.page.choose('#note-format', 'soap');
    await click('#draft-from-recap');

    const done = await e2e.waitForEvent('jobs-changed', ({ jobs }) => jobs.some((j) => j.label === RECAP_JOB
      && ['Completed', 'Failed', 'Cancelled'].includes(j.status)), 120000);
    const ended = done.jobs.find((j) => j.label === RECAP_JOB);
    assert.equal(ended.status, 'Completed', `${ended.detail} ${ended.error}`);
    assert.deepEqual(ended.kind, { ...ended.kind, type: 'summary', sessionId: session.id });
    // The job's earlier states reached the page before its end.
    const seen = (await e2e.events('jobs-changed')).flatMap(({ jobs }) => jobs.filter((j) => j.id === ended.id));
    assert.ok(seen.some((j) => j.status !== 'Completed'), JSON.stringify(seen));
    assert.equal((await recapJobs()).length, 1);

    const generate = engine.requests().find((r) => r.type === 'generateSummary');
    assert.ok(generate, 'the engine was asked to draft');

    const stored = await ok('get_summary', { input: { id: session.id } });
    assert.equal(stored.kind, 'draft');
    assert.equal(stored.draft.sourceKind, 'ClinicianRecap');
    assert.equal(stored.draft.format.id, 'soap');
    const cited = texts(stored.draft.document).filter((n) => n.marks?.some((m) => m.type === 'evidence'));
    assert.deepEqual(cited.map((n) => n.marks.find((m) => m.type === 'evidence').attrs.sources),
      [[{ kind: 'recapSentence', index: 1 }], [{ kind: 'recapSentence', index: 0 }]]);

    const shown = await waitOn('the draft on the page', async () => {
      const state = await noteState();
      return state.state?.includes('Draft') && state.cited === 2 ? state : undefined;
    }, 60000);
    assert.equal(shown.editable, 'true');
    for (const phrase of ['Subjective', 'sleeping a little better', 'Plan', 'Rearrange the appointment.']) {
      assert.ok(shown.text.includes(phrase), phrase);
    }
    await screenshot('recap-draft');
  });

  await check('a cited statement opens the recap sentence it came from', async () => {
    await click('#note-document .mark-evidence');
    const row = await waitOn('the recap sentence', async () => e2e.run(
      `return document.querySelector('#sources-panel .source-row.chosen')?.textContent ?? null;`));
    assert.equal(row.trim(), 'Sleeping a little better since starting the diary.');
    assert.equal(await text('#sources-panel .badge'), '1 sentence');
    await screenshot('recap-sources');
    assert.deepEqual(await e2e.page.log(), []);
  });
  await e2e.finish();
} catch (error) {
  await e2e.finish(error);
}
