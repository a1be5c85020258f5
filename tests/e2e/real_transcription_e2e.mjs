// End-to-end: the real `talvorin --automation`, signed in through the test identity provider, with the
// real speech worker beside it and its models downloaded from the test's own model hub, checked and
// prepared as on a clinician's machine (written by a test tool in the hosted files' layouts: a tiny
// random-weight recogniser, a random-weight vocabulary model, a random-weight speaker model, Silero's
// voice activity from the pinned weights, and the other rows' models): with an approved term in the vocabulary, a
// two-voice recording made with espeak-ng is imported through the file dialog and the final
// transcription that follows runs on the worker's engines, vocabulary checking included. The words are noise from
// random weights, so the test checks their structure: the job completes through ordered progress, the
// stored transcript's lines lie inside the audio with speakers assigned, and the session page shows them.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';

import { answerFileDialog, E2E, grantedConsents, requirePrograms, waitFor } from './app_session.mjs';
import { serveTestModels } from './model_hub.mjs';

requirePrograms('xdotool', 'ffmpeg', 'espeak-ng');
const models = await serveTestModels();
const e2e = await E2E.start({ provider: true });
const check = (name, body) => e2e.check(name, body);
const ok = (...a) => e2e.ok(...a);
const { click, keepLog, waitOn, waitScreen, screenshot } = e2e.page;
const today = () => new Date().toISOString().slice(0, 10);

function run(program, ...args) {
  const done = spawnSync(program, args, { encoding: 'utf8' });
  if (done.status !== 0) throw new Error(`${program}: ${done.stderr}`);
}

// Two voices taking turns, a short pause after each line.
const lines = [['en-us', 'Thanks for coming in today. How have the last two weeks been?'],
  ['en-us+f3', 'Better, mostly. I slept well most nights and walked every morning.'],
  ['en-us', 'That is good to hear. What made the difference?'],
  ['en-us+f3', 'Getting outside early, I think, and talking to my sister again.']];
const parts = lines.map(([voice, text], i) => {
  const file = join(e2e.folder, `line-${i}.wav`);
  run('espeak-ng', '-v', voice, '-w', file, text);
  return file;
});
const recording = join(e2e.folder, 'Two voices.wav');
run('ffmpeg', '-nostdin', '-loglevel', 'error', '-y', ...parts.flatMap((p) => ['-i', p]), '-filter_complex',
  `${parts.map((_, i) => `[${i}]apad=pad_dur=0.7[p${i}]`).join(';')};${parts.map((_, i) => `[p${i}]`).join('')}` +
  `concat=n=${parts.length}:v=0:a=1`, '-ar', '16000', '-ac', '1', recording);

const transcriptLines = () => e2e.run(`return [...document.querySelectorAll('.t-line')].map((l) => ({
  id: l.dataset.lineId, start: Number(l.dataset.start), text: l.querySelector('.t-text')?.textContent ?? null,
  speaker: l.querySelector('.chip')?.textContent ?? null }));`);

try {
  await e2e.openApp();
  await keepLog();
  await e2e.signIn();
  await e2e.listen('jobs-changed');

  let session;
  let duration;
  await check('an imported recording is transcribed by the real worker through ordered progress', async () => {
    await waitFor('transcription to be available', async () => (await ok('model_status')).capabilities.transcription,
      480000);
    await ok('create_vocabulary_term', { input: { term: 'Sertraline', aliases: ['Zoloft'] } });
    const client = await ok('create_client', { input: { name: 'Robin Example', reference: '', pronouns: '', email: '',
      phone: '', focus: '', notes: '', recordingPreference: 'Allowed' } });
    await e2e.startCommand('pick', 'pick_audio');
    await answerFileDialog(e2e, 'Choose audio recording', recording);
    const picked = await e2e.outcome('pick');
    assert.ok(picked.value, JSON.stringify(picked));
    duration = picked.value.durationSeconds;
    assert.ok(duration > 10, `${duration} s`);
    session = await ok('create_session', { input: { clientId: client.id, audioToken: picked.value.token,
      type: 'Follow-up', date: today(), consents: grantedConsents(client.id) } });

    const ended = (jobs) => jobs.find((j) => j.kind?.type === 'transcription' && j.kind?.sessionId === session.id &&
      ['Completed', 'Failed', 'Cancelled'].includes(j.status));
    const last = await e2e.waitForEvent('jobs-changed', (p) => ended(p.jobs), 300000);
    const job = ended(last.jobs);
    assert.equal(job.status, 'Completed', JSON.stringify(job));
    assert.equal(job.label, 'Transcribe conversation');
    assert.equal(job.detail, 'Transcript ready.');

    // The job's states as the page heard them: it ran before it completed, its progress never fell back.
    const seen = (await e2e.events('jobs-changed')).map((p) => p.jobs.find((j) => j.id === job.id)).filter(Boolean);
    const statuses = seen.map((j) => j.status).filter((s, i, all) => s !== all[i - 1]);
    assert.ok(statuses.includes('Running'), JSON.stringify(statuses));
    assert.equal(statuses.at(-1), 'Completed', JSON.stringify(statuses));
    assert.ok(statuses.indexOf('Running') < statuses.indexOf('Completed'), JSON.stringify(statuses));
    const progress = seen.map((j) => j.progress).filter((p) => typeof p === 'number');
    assert.ok(progress.length > 0, JSON.stringify(seen.slice(-3)));
    progress.forEach((p, i) => assert.ok(i === 0 || p >= progress[i - 1], `progress fell back: ${progress}`));
  });

  let transcript;
  await check('the stored transcript lies inside the audio with its speakers assigned', async () => {
    transcript = await ok('get_transcript', { input: { id: session.id } });
    assert.ok(transcript.lines.length > 0, JSON.stringify(transcript));
    const read = await ok('get_session', { input: { id: session.id } });
    assert.equal(read.transcriptReady, true);
    const speakers = new Set(read.speakers.map((s) => s.id));
    for (const line of transcript.lines) {
      assert.ok(line.startSeconds >= 0 && line.endSeconds >= line.startSeconds && line.endSeconds <= duration + 1e-6,
        JSON.stringify(line));
      assert.ok(line.text.trim().length > 0, JSON.stringify(line));
      assert.ok(speakers.has(line.speaker), `${JSON.stringify(line)} of ${JSON.stringify(read.speakers)}`);
    }
    const starts = transcript.lines.map((l) => l.startSeconds);
    assert.deepEqual(starts, [...starts].sort((a, b) => a - b));
  });

  await check('the session page shows the transcript lines', async () => {
    await e2e.run('location.reload(); return true;');
    await waitScreen('dashboard', 120000);
    await click('a[href="/sessions"]');
    await waitScreen('sessions');
    await click(`.session-row[data-session="${session.id}"] a`);
    await waitScreen('session');
    await waitOn('the transcript', async () => (await transcriptLines()).length === transcript.lines.length, 60000);
    const shown = await transcriptLines();
    assert.deepEqual(shown.map((l) => l.text), transcript.lines.map((l) => l.text));
    assert.ok(shown.every((l) => l.speaker), JSON.stringify(shown));
    await screenshot('real-transcript');
    assert.deepEqual(await e2e.page.log(), []);
  });
  await models.stop();
  await e2e.finish();
} catch (error) {
  await models.stop();
  await e2e.finish(error);
}
