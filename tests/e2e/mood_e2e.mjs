// End-to-end: the real `talvorin --automation`, signed in through the test identity provider, with a
// scripted engine in the real worker's place for speech and the real worker behind it for the emotion
// model (random weights in the published files, written by a test tool and served by the test's own
// model hub):
// - the application downloads the emotion files from the hub, checks their sizes and digests, and
//   prepares mood analysis: the real worker converts the model and warms it up;
// - a recorded session is transcribed and its client's speaker named as the client;
// - `start_mood_analysis` refuses a missing speaker and `get_mood_analysis` a malformed id with their sentences;
// - from the session's mood tab the clinician chooses the client and analyses the mood: the job runs
//   ("Analyse mood") to its end, the real worker scores one window per client line in one batch, and
//   `get_mood_analysis` and the tab show the stored analysis (the tone over the session and the emotions' shares);
// - in a session whose speakers were never reviewed, the speaker chosen is analysed as the client.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { E2E, finalTranscriptionAnswers, plantSpeechModels, scriptedEngine, waitFor, grantedConsents } from './app_session.mjs';
import { serveTestModels } from './model_hub.mjs';

const frame = (type, body = {}) => ({ type, ...body });
const turns = [
  [0, 0.1, 'How have the nights been'],
  [1, 1.2, 'I still wake at three'],
  [0, 2.4, 'And then'],
  [1, 3.0, 'I lie there thinking about work'],
  [0, 4.6, 'What helps'],
  [1, 5.2, 'Walking the dog helps a lot'],
  [0, 6.8, 'Good'],
  [1, 7.4, 'I feel a bit more hopeful now'],
];
const clientLines = turns.filter(([channel]) => channel === 1).length;
const words = turns.flatMap(([channel, start, text]) =>
  text.split(' ').map((word, i) => [word, start + i * 0.12, start + i * 0.12 + 0.1, channel]));
const answers = finalTranscriptionAnswers(words);
answers.audioEnd.reply.at(-1).speakerTurns = turns.map(([channel, start, text]) =>
  ({ channel, start, end: start + (text.split(' ').length - 1) * 0.12 + 0.1 }));
const LABELS = ['admiration', 'amusement', 'anger', 'annoyance', 'approval', 'caring', 'confusion', 'curiosity',
  'desire', 'disappointment', 'disapproval', 'disgust', 'embarrassment', 'excitement', 'fear', 'gratitude', 'grief',
  'joy', 'love', 'nervousness', 'optimism', 'pride', 'realization', 'relief', 'remorse', 'sadness', 'surprise',
  'neutral'];
const realWorker = { forward: process.env.TALVORIN_SPEECH_WORKER };
answers.prepareEmotion = realWorker;
answers.loadEmotion = realWorker;
answers.classifyEmotion = realWorker;
// The hub first: it points the application at its own table, and the scripted engine then takes the
// worker's place again.
const models = await serveTestModels();
const emotionRow = JSON.parse(readFileSync(models.table, 'utf8')).models.find((m) => m.id === 'roberta-go-emotions');
const engine = scriptedEngine({ answers: { ...answers, beginLive: { reply: [frame('error', { message: 'not in this test' })] } } });

const e2e = await E2E.start({ provider: true, sound: true });
const check = (name, body) => e2e.check(name, body);
const ok = (...a) => e2e.ok(...a);
const { click, text, keepLog, waitOn, waitScreen, screenshot } = e2e.page;
const today = () => new Date().toISOString().slice(0, 10);

try {
  plantSpeechModels(e2e);
  await e2e.openApp();
  await keepLog();
  await e2e.signIn();

  let session;
  let client;
  await check('a recorded session is transcribed and its client named', async () => {
    await waitFor('transcription and mood analysis to be available', async () => {
      const status = await ok('model_status');
      return status.capabilities.transcription && status.capabilities.moodAnalysis;
    }, 60000);
    assert.deepEqual(engine.requests().filter((r) => r.type === 'prepareEmotion').map((r) => r.computeUnits),
      ['cpuOnly']);
    // Every emotion file came from the hub and was installed, checked, as it was served.
    const { repository, revision, files } = emotionRow.sources[0];
    const fetched = new Set(models.hub.requests.map((r) => r.path));
    const ready = join(e2e.dataDir, 'models', emotionRow.id, revision);
    assert.equal(JSON.parse(readFileSync(join(ready, 'verified.json'), 'utf8')).modelId, emotionRow.id);
    for (const file of files) {
      assert.ok(fetched.has(`/${repository}/resolve/${revision}/${file.path}`), file.path);
      assert.ok(readFileSync(join(ready, file.path)).equals(
        readFileSync(join(models.served, repository, 'resolve', revision, file.path))), file.path);
    }
    client = await ok('create_client', { input: { name: 'Robin Example', reference: '', pronouns: '', email: '',
      phone: '', focus: '', notes: '', recordingPreference: 'Allowed' } });
    const microphone = await waitFor('the test microphone', async () =>
      (await ok('list_microphones')).find((m) => m.name === e2e.microphone), 30000);
    await e2e.listen('recording-changed');
    session = await ok('start_recording', { input: {
      clientId: client.id, type: 'Follow-up', date: today(), deviceId: microphone.id, consents: grantedConsents(client.id) } });
    await e2e.waitForEvent('recording-changed', (p) => p.recording.sessionId === session.id &&
      p.recording.phase === 'Recording' && p.recording.durationSeconds >= 9);
    await ok('finish_recording');
    session = await waitFor('the transcript', async () => {
      const read = await ok('get_session', { input: { id: session.id } });
      return read.transcriptReady ? read : undefined;
    }, 120000);
    const [therapist, theClient] = session.speakers;
    session = await ok('update_session_speakers', { input: { sessionId: session.id, speakers: [
      { ...therapist, name: 'Me', role: 'Therapist' }, { ...theClient, name: 'Robin', role: 'Client' }] } });
    const transcript = await ok('get_transcript', { input: { id: session.id } });
    assert.equal(transcript.lines.filter((l) => l.speaker === theClient.id).length, clientLines,
      JSON.stringify(transcript.lines));
  });

  await check('the mood commands refuse a missing speaker, unknown keys and a malformed id', async () => {
    assert.deepEqual(await e2e.invoke('start_mood_analysis', { input: { sessionId: session.id, speakerId: '  ' } }),
      { error: { code: 'validation', message: 'Choose a speaker to analyse.' } });
    const unknown = await e2e.invoke('start_mood_analysis', { input: { sessionId: session.id, speakerId: 'x', extra: 1 } });
    assert.match(JSON.stringify(unknown.error), /unknown field `extra`/);
    assert.equal(await ok('get_mood_analysis', { input: { id: session.id } }), null);
    assert.deepEqual(await e2e.invoke('get_mood_analysis', { input: { id: 'nope' } }),
      { error: { code: 'validation', message: 'Session ID is not a valid identifier.' } });
  });

  await check('the mood tab analyses the client and shows the result', async () => {
    await e2e.run('location.reload(); return true;');
    await waitScreen('dashboard', 120000);
    await click('a[href="/sessions"]');
    await waitScreen('sessions');
    await click(`.session-row[data-session="${session.id}"] a`);
    await waitScreen('session');
    await click('#tab-mood');
    await waitOn('the empty mood tab', async () => (await e2e.run(
      `return document.getElementById('mood-tab')?.dataset.state ?? null;`)) === 'empty');
    assert.equal(await e2e.page.value('#mood-speaker'), session.speakers[1].id);
    await screenshot('mood-empty');
    await e2e.listen('jobs-changed');
    await click('#start-mood-analysis');
    const done = await e2e.waitForEvent('jobs-changed', (p) => p.jobs.some((j) => j.kind.type === 'mood_analysis' &&
      j.kind.sessionId === session.id && ['Completed', 'Failed', 'Cancelled'].includes(j.status)), 60000);
    const job = done.jobs.find((j) => j.kind.type === 'mood_analysis');
    assert.equal(job.status, 'Completed', JSON.stringify(job));
    assert.equal(job.label, 'Analyse mood');
    assert.equal(job.detail, 'Mood analysis ready.');
    assert.equal(job.moodSpeakerId, session.speakers[1].id);

    const classify = engine.requests().filter((r) => r.type === 'classifyEmotion');
    assert.deepEqual(classify.map((r) => r.windows), [clientLines]);
    assert.equal(classify[0].payloadBytes, clientLines * 128 * 8);

    const view = await ok('get_mood_analysis', { input: { id: session.id } });
    assert.equal(view.speakerId, session.speakers[1].id);
    assert.equal(view.stale, false);
    assert.equal(view.momentCount, clientLines);
    // Random weights lead each line with some emotion: one of the 28, one point per line.
    assert.equal(view.timeline.length, clientLines);
    assert.ok(view.timeline.every((p) => LABELS.includes(p.label)), JSON.stringify(view.timeline));
    assert.equal(view.groups.length, 28);
    assert.equal(view.legend.length, 28);

    await waitOn('the analysis in the tab', async () => (await e2e.run(
      `return document.getElementById('mood-tab')?.dataset.state ?? null;`)) === 'ready');
    const drawn = await e2e.run(`return {
      bars: [...document.querySelectorAll('#mood-timeline rect')].map((r) => r.dataset.label),
      groups: [...document.querySelectorAll('#mood-groups g')].map((g) => g.dataset.label),
      moments: [...document.querySelectorAll('#mood-moments li')].length };`);
    assert.deepEqual(drawn.bars, view.timeline.map((p) => p.label));
    assert.equal(drawn.groups[0], view.groups[0].label);
    assert.equal(drawn.groups.length, 8);
    assert.ok(drawn.moments >= 1, JSON.stringify(drawn));
    assert.match(await text('#mood-summary'), new RegExp(`${clientLines} lines`));
    assert.match(await text('#start-mood-analysis'), /Analyse again/);
    await screenshot('mood-analysed');
    assert.deepEqual(await e2e.page.log(), []);
  });

  await check("a session whose speakers nobody reviewed analyses the speaker chosen as the client", async () => {
    const unreviewed = await e2e.recordSession(client, { seconds: 9 });
    // No voice is stored, so no voice check ran: nobody has said who is who.
    assert.equal(unreviewed.selfSpeakerId, null);
    assert.ok(unreviewed.speakers.every((s) => s.role === 'Unassigned'), JSON.stringify(unreviewed.speakers));
    const speaker = unreviewed.speakers[1].id;
    await ok('start_mood_analysis', { input: { sessionId: unreviewed.id, speakerId: speaker } });
    const done = await e2e.waitForEvent('jobs-changed', (p) => p.jobs.some((j) => j.kind.type === 'mood_analysis' &&
      j.kind.sessionId === unreviewed.id && ['Completed', 'Failed', 'Cancelled'].includes(j.status)), 60000);
    const job = done.jobs.find((j) => j.kind.type === 'mood_analysis' && j.kind.sessionId === unreviewed.id);
    assert.equal(job.status, 'Completed', JSON.stringify(job));
    const view = await ok('get_mood_analysis', { input: { id: unreviewed.id } });
    assert.equal(view.speakerId, speaker);
    assert.equal(view.momentCount, clientLines);
  });
  await models.stop();
  await e2e.finish();
} catch (error) {
  await models.stop();
  await e2e.finish(error);
}
