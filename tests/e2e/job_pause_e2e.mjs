// Pausing a job from the jobs panel, on the real `talvorin --automation` under WebDriver: a notes-only
// session's recap is drafted into a note while the scripted engine holds the drafting request open;
// the person opens the jobs panel, pauses the drafting, sees it paused with Resume offered, and
// resumes it. Jobs that cannot pause offer no Pause.
import assert from 'node:assert/strict';

import { E2E, scriptedEngine, summaryModel, waitFor } from './app_session.mjs';

const frame = (type, body = {}) => ({ type, ...body });
// The drafting request gets its first progress and then no answer: it runs until it is stopped.
const engine = scriptedEngine({ answers: {
  loadSummaryModel: { reply: [frame('summaryModelLoaded')] },
  generateSummary: { reply: [frame('progress', { stage: 'writing_draft', completedTokens: 1, totalTokens: 400 })], action: 'hold' },
} });
const summary = summaryModel(engine);

const e2e = await E2E.start({ provider: true });
const { click, type, keepLog, waitOn, text } = e2e.page;
// The drafting job's row in the jobs panel, found by its job id.
let jobId = null;
const job = (field) => e2e.run(`const row = document.querySelector('.jobs-panel .job[data-job="' + arguments[0] + '"]');
  return row ? ${field} : null;`, [jobId]);
try {
  summary.plant(e2e);
  await e2e.openApp();
  await keepLog();
  await e2e.page.signIn();

  await e2e.check('a running drafting job offers Pause in the jobs panel', async () => {
    await waitFor('drafting to be available', async () => (await e2e.ok('model_status')).capabilities.summary, 60000);
    await e2e.page.addClient('Robin Notes');
    await e2e.page.newNotesOnlySession();
    await click('#tab-notes');
    await type('#clinician-notes', 'Slept better this week. Agreed to keep a sleep diary.');
    await click('#save-notes');
    await waitOn('the recap to be saved', async () => (await text('#notes-status'))?.startsWith('Saved'));
    await click('#tab-summary');
    await e2e.page.choose('#note-format', 'soap');
    await click('#draft-from-recap');
    jobId = await waitFor('the drafting job', async () => (await e2e.ok('list_jobs')).find((j) => j.kind.type === 'summary')?.id, 60000);
    await click('#jobs-button');
    await waitOn('the drafting job with Pause', async () => (await job("!!row.querySelector('.job-pause')")) === true, 120000);
    await e2e.page.screenshot('job-running');
  });

  await e2e.check('Pause stops the drafting; it stays listed as paused with Resume', async () => {
    await click(`.jobs-panel .job[data-job="${jobId}"] .job-pause`);
    await waitOn('the paused job', async () => (await job("row.querySelector('.job-retry')?.textContent ?? ''")) === 'Resume', 120000);
    assert.equal(await job("!!row.querySelector('.job-pause')"), false);
    const listed = (await e2e.ok('list_jobs')).find((j) => j.id === jobId);
    assert.equal(listed.status, 'Paused');
    assert.equal(listed.detail, 'Paused · Resume restarts this processing job.');
    await e2e.page.screenshot('job-paused');
  });

  await e2e.check('Resume starts the drafting again', async () => {
    await click(`.jobs-panel .job[data-job="${jobId}"] .job-retry`);
    await waitOn('the job running again', async () => (await job("!!row.querySelector('.job-pause')")) === true, 120000);
    assert.deepEqual(await e2e.page.log(), []);
  });
} catch (error) {
  await e2e.finish(error);
}
await e2e.finish();
