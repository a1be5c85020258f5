// End-to-end: the real `talvorin --automation`, signed in through the test identity provider, with the
// real speech worker beside it and its models installed by a test tool (a tiny random-weight
// recogniser, a random-weight speaker model, Silero's voice activity from the pinned weights):
// - a recording started from the new-session page with the test microphone shows the worker's live
//   words on the recording view while it runs, its confirmed words only ever growing; it is finished
//   from the page and the final transcription follows with the transcript;
// - a dictation from the same microphone sends the worker's words as text events whose segments
//   are closed once and never reopened, and its stop closes what was still tentative.
// The words are noise from random weights, so the test checks the flow and the shapes, not the words.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';

import { E2E, realSpeechEngines, waitFor } from './app_session.mjs';

const engines = realSpeechEngines();
const e2e = await E2E.start({ provider: true, sound: true });
const check = (name, body) => e2e.check(name, body);
const ok = (...a) => e2e.ok(...a);
const { click, keepLog, waitOn, waitScreen, screenshot } = e2e.page;

// The live feed as the page keeps it: a snapshot, then deltas on the last revision read.
function applyLive(state, update) {
  if (update.kind === 'snapshot') return { revision: update.revision, lines: update.transcript.lines };
  assert.equal(update.baseRevision, state.revision, JSON.stringify(update));
  assert.ok(update.fromLine <= state.lines.length, JSON.stringify(update));
  return { revision: update.revision, lines: [...state.lines.slice(0, update.fromLine), ...update.lines] };
}

const confirmedText = (state) => state.lines.filter((l) => l.confirmed).map((l) => l.text).join(' ');

// Confirmed lines are never withdrawn: each keeps its id and start, only the last may grow, and the
// provisional lines all come after them.
function assertAppendOnly(before, after) {
  const kept = before.lines.filter((l) => l.confirmed);
  const now = after.lines.filter((l) => l.confirmed);
  assert.ok(now.length >= kept.length, `confirmed lines withdrawn: ${JSON.stringify([before, after])}`);
  kept.forEach((line, i) => {
    assert.equal(now[i].id, line.id);
    assert.equal(now[i].startSeconds, line.startSeconds);
    if (i < kept.length - 1) assert.equal(now[i].text, line.text);
    else assert.ok(now[i].text.startsWith(line.text), `${JSON.stringify(line)} became ${JSON.stringify(now[i])}`);
  });
  const firstPending = after.lines.findIndex((l) => !l.confirmed);
  if (firstPending >= 0) assert.ok(after.lines.slice(firstPending).every((l) => !l.confirmed), JSON.stringify(after));
}

try {
  engines.plant(e2e);
  await e2e.openApp();
  await keepLog();
  await e2e.signIn();

  let microphone;
  await check('the models are ready and a client is there to record', async () => {
    await waitFor('transcription to be available', async () => (await ok('model_status')).capabilities.transcription,
      60000);
    await ok('create_client', { input: { name: 'Robin Example', reference: '', pronouns: '', email: '', phone: '',
      focus: '', notes: '', recordingPreference: 'Allowed' } });
    microphone = await waitFor('the test microphone', async () =>
      (await ok('list_microphones')).find((m) => m.name === e2e.microphone), 30000);
    await e2e.run('location.reload(); return true;');
    await waitScreen('dashboard', 120000);
  });

  let sessionId;
  await check('a recording shows the real worker\'s live words as they come, confirmed words only growing', async () => {
    await click('#nav-new-session');
    await waitScreen('new-session');
    await waitOn('the test microphone', () => e2e.run(`return [...document.querySelectorAll('#microphone option')]
      .some((o) => o.value === arguments[0]);`, [microphone.id]), 30000);
    await click(`#microphone option[value="${microphone.id}"]`);
    for (const who of ['therapist', 'client']) {
      for (const scope of ['recording', 'transcriptionAndAnalysis']) await click(`#consent-${who}-${scope}`);
    }
    await waitOn('ready to record', () => e2e.run(`return !document.getElementById('start-recording').disabled;`));
    await click('#start-recording');
    await waitScreen('recording');
    sessionId = (await ok('get_recording')).sessionId;
    assert.ok(sessionId);

    // Read the feed as the page does until several commits of confirmed words have come in; every
    // state read is kept and checked against the one before it afterwards.
    const states = [];
    let state;
    let fault;
    await waitFor('confirmed live words to grow three times', async () => {
      const read = await e2e.invoke('get_live_transcript', { input: { id: sessionId,
        ...(state ? { afterRevision: state.revision } : {}) } });
      if (read.error) {
        if (read.error.message !== 'Live transcript is not ready yet.') fault = new Error(JSON.stringify(read.error));
        return fault;
      }
      try {
        state = applyLive(state, read.value);
      } catch (error) {
        fault = error;
        return fault;
      }
      states.push(state);
      return new Set(states.map(confirmedText).filter(Boolean)).size >= 3;
    }, 180000, 250);
    if (fault) throw fault;
    states.forEach((s, i) => i === 0 || assertAppendOnly(states[i - 1], s));
    for (const line of state.lines) {
      assert.match(line.id, /^live-\d+$/);
      assert.ok(line.startSeconds >= 0 && line.text.trim().length > 0, JSON.stringify(line));
    }

    // The recording view shows them. A worker that falls too far behind under load ends the live
    // feed early, and the final transcription takes over: the badge then says so.
    const badge = await waitOn('the live badge', async () => {
      const text = await e2e.page.text('.live-head .badge');
      return ['Live', 'Stopped'].includes(text) ? text : undefined;
    }, 60000);
    assert.ok(['Live', 'Stopped'].includes(badge), badge);
    const shown = await waitOn('the confirmed live lines on the page', async () => {
      const lines = await e2e.run(`return [...document.querySelectorAll('.live-line:not(.pending) p')]
        .map((p) => p.textContent);`);
      return lines.join(' ').startsWith(confirmedText(state)) && lines.length ? lines : null;
    }, 30000);
    assert.ok(shown.length > 0);
    await screenshot('live-words');
    // Hidden, the panel is not "Live" and says nothing of a draft; shown again, it is.
    if (badge === 'Live') {
      await click('#live-switch');
      await waitOn('the hidden badge', async () => (await e2e.page.text('.live-head .badge')) === 'Hidden');
      assert.equal(await e2e.run(`return document.querySelector('.live-foot') === null;`), true);
      await screenshot('live-hidden');
      await click('#live-switch');
      await waitOn('the live badge again', async () => ['Live', 'Stopped'].includes(await e2e.page.text('.live-head .badge')));
    }
  });

  await check('the recording finished from the page is transcribed', async () => {
    await e2e.listen('jobs-changed');
    await click('#finish-recording');
    await waitScreen('session', 120000);
    const ended = (jobs) => jobs.find((j) => j.kind?.type === 'transcription' && j.kind?.sessionId === sessionId &&
      ['Completed', 'Failed', 'Cancelled'].includes(j.status));
    const last = await e2e.waitForEvent('jobs-changed', (p) => ended(p.jobs), 300000);
    const job = ended(last.jobs);
    assert.equal(job.status, 'Completed', JSON.stringify(job));
    assert.equal(job.detail, 'Transcript ready.');

    const session = await ok('get_session', { input: { id: sessionId } });
    assert.equal(session.transcriptReady, true);
    const transcript = await ok('get_transcript', { input: { id: sessionId } });
    assert.ok(transcript.lines.length > 0, JSON.stringify(transcript));
    const speakers = new Set(session.speakers.map((s) => s.id));
    for (const line of transcript.lines) {
      assert.ok(line.startSeconds >= 0 && line.endSeconds >= line.startSeconds &&
        line.endSeconds <= session.durationSeconds + 1e-6, JSON.stringify(line));
      assert.ok(speakers.has(line.speaker), JSON.stringify(line));
    }
    await screenshot('transcribed');
  });

  await check('a dictation on the real worker closes each segment once, and its stop closes the rest', async () => {
    await e2e.listen('dictation-status');
    await e2e.listen('dictation-text');
    const editorId = randomUUID();
    // The start waits for the recogniser to be prepared, longer than one script may run.
    await e2e.startCommand('dictate', 'start_dictation', { input: { editorId } });
    const start = await waitFor('the dictation to start', () => e2e.run('return window.__e2ePending?.dictate;'), 180000);
    assert.ok(start.value, JSON.stringify(start));
    const started = start.value;
    assert.equal(started.editorId, editorId);
    assert.equal(started.recognizerReady, true, JSON.stringify(started));
    assert.equal(started.deviceName, e2e.microphone);
    const ours = async () => (await e2e.events('dictation-text')).filter((t) => t.generation === started.generation);
    await waitFor('dictated words closed into two segments', async () =>
      (await ours()).filter((t) => t.kind === 'final').length >= 2, 180000, 250);

    // The stop waits for the worker to finish the audio it holds, which can outlast one script.
    await e2e.startCommand('undictate', 'stop_dictation', { input: { generation: started.generation } });
    const stop = await waitFor('the dictation to stop', () => e2e.run('return window.__e2ePending?.undictate;'), 180000);
    assert.ok(stop.value, JSON.stringify(stop));
    const stopped = stop.value;
    assert.equal(stopped.phase, 'stopped');
    assert.equal(stopped.error, null);
    await e2e.waitForEvent('dictation-status', (s) => s.generation === started.generation && s.phase === 'stopped');
    const texts = await ours();
    assert.deepEqual(texts.map((t) => t.sequence), texts.map((_, i) => i));
    const closed = new Set();
    let open = 0;
    for (const t of texts) {
      assert.equal(t.editorId, editorId);
      assert.ok(['partial', 'final'].includes(t.kind), JSON.stringify(t));
      assert.ok(!closed.has(t.segment), `segment ${t.segment} came back after it was closed: ${JSON.stringify(texts)}`);
      assert.ok(t.segment >= open, JSON.stringify(texts));
      open = t.segment;
      if (t.kind === 'final') {
        assert.ok(t.text.trim().length > 0, JSON.stringify(t));
        closed.add(t.segment);
      }
    }
    // Nothing is left tentative: the last text with words is a closing one.
    const lastWords = texts.filter((t) => t.text.trim()).at(-1);
    assert.equal(lastWords.kind, 'final', JSON.stringify(texts.slice(-4)));
    assert.equal((await ok('get_dictation')).phase, 'stopped');
  });

  await check('the page logged no errors', async () => {
    assert.deepEqual(await e2e.page.log(), []);
  });
  await e2e.finish();
} catch (error) {
  await e2e.finish(error);
}
