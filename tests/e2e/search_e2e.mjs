// End-to-end: the real `talvorin --automation`, signed in through the test identity provider, with a
// scripted engine in the real worker's place for speech and the real worker behind it for the
// search models (random-weight embedder and reranker installed by a test tool):
// - a recorded session is transcribed; its words become searchable: `search` finds the passage with the
//   matched word marked, grouped under the client and the session;
// - the real embedder indexes the passage and embeds the query, the real reranker scores the candidates:
//   `search_rerank` answers the same request reranked; `search_is_current` follows newer searches and
//   `cancel_search`;
// - on the page, as a clinician would: the top bar's search opens the overlay, a typed word finds the
//   passage (marked, under its client and session), a result opens the session at that transcript
//   line with the player there; the shortcut opens it again, a word found nowhere says so, Esc closes;
// - archiving the session takes its words out of every search at once;
// - while a recording runs the index waits, and the jobs panel shows it as "Queued · recording in progress";
//   while a transcription holds the engine the index job shows its place in the queue, then catches up.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { copyFileSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';

import { E2E, finalTranscriptionAnswers, plantSpeechModels, scriptedEngine, users, waitFor, grantedConsents } from './app_session.mjs';

const frame = (type, body = {}) => ({ type, ...body });
const words = [['I', 0.1, 0.3, 0], ['keep', 0.35, 0.6, 0], ['having', 0.65, 0.9, 0], ['nightmares', 0.95, 1.5, 0],
  ['Tell', 1.8, 2.0, 1], ['me', 2.05, 2.2, 1], ['more', 2.25, 2.5, 1]];
const realWorker = { forward: process.env.TALVORIN_SPEECH_WORKER };
// While this path is a named pipe, the engine holds a final transcription until the test writes to it.
const gateDir = mkdtempSync(join(tmpdir(), 'talvorin-gate-'));
process.on('exit', () => rmSync(gateDir, { recursive: true, force: true }));
const gate = join(gateDir, 'transcription');
const answers = finalTranscriptionAnswers(words);
const engine = scriptedEngine({
  answers: {
    ...answers,
    audioEnd: { ...answers.audioEnd, gate },
    beginLive: { reply: [frame('error', { message: 'not in this test' })] },
    'knowledge.embed': realWorker,
    'knowledge.rerank': realWorker,
    // The real worker answers a cancelRequest with nothing; the request it names has its reply.
    cancelRequest: {},
  },
});
// The application reads a model table of this test's own: the search models' entries describe the
// files planted below.
const givenTable = process.env.TALVORIN_MODEL_MANIFEST;
const tableDir = mkdtempSync(join(tmpdir(), 'talvorin-models-'));
process.on('exit', () => rmSync(tableDir, { recursive: true, force: true }));
const table = join(tableDir, 'models.json');
copyFileSync(givenTable, table);
process.env.TALVORIN_MODEL_MANIFEST = table;

const e2e = await E2E.start({ provider: true, sound: true });
const check = (name, body) => e2e.check(name, body);
const ok = (...a) => e2e.ok(...a);
const { click, type, clear, keepLog, waitOn, waitScreen, screenshot } = e2e.page;

// Keys pressed as a person would, through the driver's input actions.
const KEY = { control: '\uE009', escape: '\uE00C' };
async function press(...chord) {
  const down = chord.map((value) => ({ type: 'keyDown', value }));
  const up = [...chord].reverse().map((value) => ({ type: 'keyUp', value }));
  await e2e.request('POST', `/session/${e2e.session}/actions`, { actions: [{ type: 'key', id: 'keys', actions: [...down, ...up] }] });
  await e2e.request('DELETE', `/session/${e2e.session}/actions`);
}
const overlay = () => e2e.run(`const d = document.getElementById('search-overlay');
  return d ? { open: d.open, status: d.dataset.status, phase: document.getElementById('search-results')?.dataset.phase ?? null,
    refining: document.getElementById('search-status')?.dataset.refining ?? null,
    clients: [...d.querySelectorAll('.search-client')].map((c) => c.dataset.clientId),
    sessions: [...d.querySelectorAll('.search-session')].map((c) => c.dataset.sessionId),
    marks: [...d.querySelectorAll('.search-excerpt mark')].map((m) => m.textContent),
    empty: document.getElementById('search-empty')?.textContent ?? null } : null;`);

const today = () => {
  const now = new Date();
  return [now.getFullYear(), now.getMonth() + 1, now.getDate()].map((n) => String(n).padStart(2, '0')).join('-');
};
const search = (query) => ok('search', { input: { query, requestId: randomUUID() } });
const matches = (reply) => reply.groups.flatMap((g) => g.sessions.flatMap((s) => s.matches));

// A recorded session of the client, once its transcript is stored; `during` runs while it records.
const recordSession = (client, during) => e2e.recordSession(client, { during });

try {
  plantSpeechModels(e2e);
  execFileSync(process.env.TALVORIN_PLANT_SEARCH_MODELS, [join(e2e.dataDir, 'models'), table],
    { env: { ...process.env, TALVORIN_MODEL_MANIFEST: givenTable } });
  await e2e.openApp();
  // Signed in on the page, so the overlay below is the shell's.
  e2e.useAccount(users.alex);
  await click('#sign-in');
  await waitScreen('dashboard', 120000);

  let client;
  let session;
  await check('a recorded session is transcribed', async () => {
    await waitFor('transcription to be available', async () => (await ok('model_status')).capabilities.transcription,
      60000);
    client = await e2e.createClient('Robin Example');
    await e2e.listen('recording-changed');
    session = await recordSession(client);
  });

  await check('the transcript is found by its words, grouped by client and session', async () => {
    const reply = await waitFor('the passage to be indexed', async () => {
      const found = await search('nightmares');
      return matches(found).length > 0 ? found : undefined;
    }, 60000);
    assert.ok(['lexical', 'unavailable', 'hybrid', 'hybridWithoutRerank', 'reranked'].includes(reply.phase));
    assert.equal(reply.parsed.freeText, 'nightmares');
    assert.equal(reply.groups.length, 1);
    assert.equal(reply.groups[0].clientId, client.id);
    assert.equal(reply.groups[0].clientName, 'Robin Example');
    assert.equal(reply.groups[0].sessions[0].sessionId, session.id);
    assert.equal(reply.groups[0].sessions[0].title, 'Follow-up');
    const [match] = matches(reply);
    assert.equal(match.kind, 'transcript');
    assert.equal(match.source.kind, 'transcript');
    const { text, highlights } = match.excerpt;
    assert.ok(text.includes('nightmares'), text);
    assert.equal(text.slice(highlights[0].start, highlights[0].end), 'nightmares');
    assert.equal(typeof match.startSeconds, 'number');
    await e2e.screenshot('search');
  });

  await check('the refined answer, currency and cancelling', async () => {
    const requestId = randomUUID();
    await ok('search', { input: { query: 'nightmares', requestId } });
    assert.equal(await ok('search_is_current', { input: { requestId } }), true);
    const refined = await ok('search_rerank', { input: { requestId } });
    assert.equal(refined.requestId, requestId);
    assert.ok(['hybridWithoutRerank', 'reranked', 'unavailable'].includes(refined.phase), refined.phase);
    // Semantic retrieval has no floor: once the passages are embedded, the other turn comes too.
    assert.ok(matches(refined).some((m) => m.excerpt.text.includes('nightmares')));

    const newer = randomUUID();
    await ok('search', { input: { query: 'more', requestId: newer } });
    assert.equal(await ok('search_is_current', { input: { requestId } }), false);
    assert.equal(await ok('cancel_search'), null);
    assert.equal(await ok('search_is_current', { input: { requestId: newer } }), false);
    assert.deepEqual(await e2e.invoke('search_rerank', { input: { requestId: newer } }),
      { error: { code: 'cancelled', message: 'Start a new search to see current results.' } });
    assert.deepEqual(await e2e.invoke('search', { input: { query: 'x', requestId: 'nope' } }),
      { error: { code: 'validation', message: 'Start a new search before continuing.' } });
  });

  await check('the overlay finds a word and opens its transcript line', async () => {
    const [found] = matches(await search('nightmares'));
    const { source: { lineIds: [lineId] }, startSeconds } = found;
    await keepLog();
    await click('#search-open');
    await waitOn('the search overlay', async () => (await overlay())?.open);
    await screenshot('search-open');
    await type('#search-input', 'nightmares');
    const shown = await waitOn('the results', async () => {
      const state = await overlay();
      return state.status === 'ready' && state.refining === 'false' ? state : undefined;
    });
    assert.deepEqual(shown.clients, [client.id]);
    assert.deepEqual(shown.sessions, [session.id]);
    assert.deepEqual(shown.marks, ['nightmares']);
    assert.ok(['hybridWithoutRerank', 'reranked', 'unavailable'].includes(shown.phase), shown.phase);
    await screenshot('search-results');

    // The session opens at the line found, with the player there.
    const opened = async (lineId, seconds) => waitOn(`the transcript at ${seconds} s`, async () => {
      const at = await e2e.run(`
        const line = document.querySelector('.t-line.t-target');
        const player = document.getElementById('player');
        return line && player ? { line: line.dataset.lineId, time: Number(player.dataset.time),
          tab: document.querySelector('[role=tab][aria-selected=true]')?.id, open: document.getElementById('search-overlay').open } : null;`);
      return at && at.line === lineId && Math.abs(at.time - seconds) < 0.05 ? at : undefined;
    });
    await click('.search-match');
    await waitScreen('session');
    const target = await opened(lineId, startSeconds);
    assert.equal(target.tab, 'tab-transcript');
    assert.equal(target.open, false);
    await screenshot('search-jumped');

    // From the session page, the shortcut opens an empty overlay; another line of the same session.
    const [other] = matches(await search('more'));
    assert.notEqual(other.source.lineIds[0], lineId);
    await press(KEY.control, 'k');
    await waitOn('the overlay again, empty', async () => {
      const state = await overlay();
      return state?.open && state.status === 'idle';
    });
    await type('#search-input', 'more');
    await waitOn('the other result', async () => (await overlay())?.marks.includes('more'));
    await click('.search-match');
    await opened(other.source.lineIds[0], other.startSeconds);
    await screenshot('search-jumped-again');

    await press(KEY.control, 'k');
    await waitOn('the overlay, empty', async () => (await overlay())?.open);
    // Every embedded passage is a semantic candidate for any words, so nothing is found only where
    // nothing was recorded: yesterday.
    await type('#search-input', 'zebra yesterday');
    const none = await waitOn('no results', async () => (await overlay())?.empty);
    assert.ok(none.includes('No results') && none.includes('“zebra”'), none);
    await screenshot('search-none');
    await clear('#search-input');
    await press(KEY.escape);
    await waitOn('the overlay to close', async () => !(await overlay()).open);
    // With words still in the box, Esc closes the search too (not only clears the box).
    await press(KEY.control, 'k');
    await waitOn('the overlay, empty', async () => (await overlay())?.open);
    await type('#search-input', 'zebra');
    await screenshot('search-before-escape');
    await press(KEY.escape);
    await waitOn('the overlay to close with words in the box', async () => !(await overlay()).open);
    await screenshot('search-closed-by-escape');
    assert.deepEqual(await e2e.page.log(), []);
  });

  await check('an archived session is no longer found', async () => {
    await ok('archive_session', { input: { id: session.id } });
    assert.deepEqual(matches(await search('nightmares')), []);
  });
  await check('the real embedder and reranker refine the search', async () => {
    // Two passages to score: the archived session comes back while a second one is recorded. The
    // index waits for the recording, and the jobs panel says so.
    const second = await recordSession(client, async () => {
      await ok('restore_session', { input: { id: session.id } });
      await click('#jobs-button');
      const line = await waitOn('the search index job to wait for the recording', async () => e2e.run(`
        const row = [...document.querySelectorAll('.jobs-panel .job')]
          .find((r) => r.querySelector('strong')?.textContent === 'Update search index');
        return row?.querySelector('.job-meta span')?.textContent ?? null;`).then((t) =>
        t === 'Queued · recording in progress' ? t : undefined));
      assert.equal(line, 'Queued · recording in progress');
      const job = (await ok('list_jobs')).find((j) => j.label === 'Update search index' && j.status === 'Queued');
      assert.equal(job?.stage, 'Queued · recording in progress');
      await screenshot('search-index-waits-for-recording');
      await press(KEY.escape);
      await waitOn('the jobs panel to close', async () => !(await e2e.run(`return !!document.querySelector('.jobs-panel');`)));
    });
    const refined = await waitFor('both passages to be embedded and the search reranked', async () => {
      const requestId = randomUUID();
      await ok('search', { input: { query: 'nightmares', requestId } });
      const reply = await ok('search_rerank', { input: { requestId } });
      const found = reply.groups.flatMap((g) => g.sessions.map((x) => x.sessionId));
      return reply.phase === 'reranked' && found.includes(session.id) && found.includes(second.id) ? reply : undefined;
    }, 120000, 1000);
    // Both passages with the word; the vectors of random weights may bring the other turns as well.
    assert.equal(refined.groups.length, 1);
    assert.ok(matches(refined).every((m) => m.kind === 'transcript'));
    assert.equal(matches(refined).filter((m) => m.excerpt.text.includes('nightmares')).length, 2);
    // The indexing showed as its job and ended with everything indexed.
    await waitFor('the search index job to end', async () => (await ok('list_jobs')).some((job) =>
      job.label === 'Update search index' && job.status === 'Completed' && job.detail === 'Search index is up to date.'),
    60000);
    const asked = engine.requests().map((r) => r.type);
    assert.ok(asked.includes('knowledge.embed') && asked.includes('knowledge.rerank'), asked.join(' '));
    await e2e.screenshot('search-reranked');
  });

  await check('the index waits its turn behind a transcription, then catches up', async () => {
    const indexJobs = async () => (await ok('list_jobs')).filter((job) => job.label === 'Update search index');
    const done = (jobs) => jobs.filter((job) => job.status === 'Completed').length;
    // The first session's passages leave the index, to come back while the engine is busy.
    const before = done(await indexJobs());
    await ok('archive_session', { input: { id: session.id } });
    await waitFor('the archived session to leave the index', async () => done(await indexJobs()) > before &&
      (await indexJobs()).every((job) => job.status === 'Completed' || job.status === 'Cancelled'));

    // A third recording's transcription holds the engine.
    execFileSync('mkfifo', ['-m', '600', gate]);
    const transcribing = () => engine.requests().filter((r) => r.type === 'audioEnd').length;
    const heard = transcribing();
    const microphone = (await ok('list_microphones')).find((m) => m.name === e2e.microphone);
    const third = await ok('start_recording', { input: {
      clientId: client.id, type: 'Follow-up', date: today(), deviceId: microphone.id, consents: grantedConsents(client.id) } });
    await e2e.waitForEvent('recording-changed', (p) => p.recording.sessionId === third.id &&
      p.recording.phase === 'Recording' && p.recording.durationSeconds >= 2);
    await ok('finish_recording');
    await waitFor('the transcription to hold the engine', async () => transcribing() > heard);

    // Restored, the session's passages must be embedded again: the job shows its place in the queue.
    const ended = done(await indexJobs());
    await ok('restore_session', { input: { id: session.id } });
    await click('#jobs-button');
    const line = await waitOn('the search index job to queue behind the transcription', async () => e2e.run(`
      const row = [...document.querySelectorAll('.jobs-panel .job')]
        .find((r) => r.querySelector('strong')?.textContent === 'Update search index');
      return row?.querySelector('.job-meta span')?.textContent ?? null;`).then((t) =>
      /^Queued · \d+ · Waiting for on-device processing\.$/.test(t ?? '') ? t : undefined));
    assert.match(line, /^Queued · \d+/);
    await screenshot('search-index-queued-behind-transcription');

    // The transcription ends; the index catches up and finds the session again.
    writeFileSync(gate, 'go');
    rmSync(gate);
    await waitFor('the third transcript', async () => (await ok('get_session', { input: { id: third.id } }))
      .transcriptReady, 120000);
    await waitOn('the search index job to end up to date', async () => e2e.run(`
      return ![...document.querySelectorAll('.jobs-panel .job strong')].some((s) => s.textContent === 'Update search index');`),
    120000);
    const jobs = await indexJobs();
    assert.ok(done(jobs) > ended);
    assert.ok(jobs.every((job) => ['Completed', 'Cancelled'].includes(job.status)));
    assert.ok(jobs.some((job) => job.detail === 'Search index is up to date.'));
    assert.ok(matches(await search('nightmares')).some((m) => m.excerpt.text.includes('nightmares')));
    await press(KEY.escape);
  });

  await e2e.finish();
} catch (error) {
  await e2e.finish(error);
}
