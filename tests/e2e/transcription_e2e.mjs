// End-to-end: the real `talvorin --automation`, signed in through the test identity provider, with a
// scripted engine put in the real worker's place (no model weights exist here):
// - records a few seconds from the test sound server's microphone and finishes; the recording's
//   transcription job ends with the transcript readable through `get_transcript`, its words from the
//   engine and its speakers attributed;
// - dictates from the same microphone into an editor: the status and text events reach the page, a
//   second start is refused, and the stop waits for the last words;
// - with every model prepared, openings prepare nothing and start no worker; once the speech receipt
//   names an older model revision, the next start prepares again, once.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { E2E, finalTranscriptionAnswers, plantSpeechModels, scriptedEngine, waitFor, grantedConsents } from './app_session.mjs';

const frame = (type, body = {}) => ({ type, ...body });
const words = [['Thanks', 0.1, 0.4, 0], ['for', 0.45, 0.6, 0], ['coming', 0.65, 1.0, 0], ['Glad', 1.2, 1.4, 1],
  ['to', 1.45, 1.55, 1], ['be', 1.6, 1.8, 1]];
const transcriptionAnswers = finalTranscriptionAnswers(words);
// A preparation at start asks for each scope in turn; each is answered as prepared.
transcriptionAnswers.prepare.reply[0].scope = '$scope';
const { requests, starts } = scriptedEngine({
  answers: {
    ...transcriptionAnswers,
    // The live transcript is not what this test is about: its session is refused at once, so the
    // recording's audio is transcribed by the final run alone.
    beginLive: { reply: [frame('error', { message: 'not in this test' })] },
    'dictation.start': { reply: [frame('dictationReady', { generation: '$generation' })] },
    'dictation.audio': { reply: [frame('dictationText', { generation: '$generation',
      events: [{ segment: 0, kind: 'partial', text: 'Dear colleague' }], stopped: false })] },
    'dictation.flush': { reply: [frame('dictationText', { generation: '$generation', events: [], stopped: false })] },
    'dictation.stop': { reply: [frame('dictationText', { generation: '$generation',
      events: [{ segment: 0, kind: 'final', text: 'Dear colleague, thank you.' }], stopped: true })] },
  },
});

const e2e = await E2E.start({ provider: true, sound: true });
const check = (name, body) => e2e.check(name, body);
const ok = (...a) => e2e.ok(...a);

const today = () => {
  const now = new Date();
  return [now.getFullYear(), now.getMonth() + 1, now.getDate()].map((n) => String(n).padStart(2, '0')).join('-');
};

// The jobs that prepare the on-device models, among `jobs`.
const preparations = (jobs) => jobs.filter((job) => job.label === 'Prepare on-device models');

try {
  // The speech models look installed and prepared; the scripted engine answers for them.
  plantSpeechModels(e2e);
  await e2e.openApp();
  await e2e.signIn();

  let client;
  let microphone;
  let transcribed;
  await check('the transcription models are ready and the test microphone is allowed', async () => {
    await waitFor('transcription to be available', async () => (await ok('model_status')).capabilities.transcription,
      60000);
    client = await ok('create_client', { input: { name: 'Robin Example', reference: '', pronouns: '', email: '',
      phone: '', focus: '', notes: '', recordingPreference: 'Allowed' } });
    microphone = await waitFor('the test microphone', async () =>
      (await ok('list_microphones')).find((m) => m.name === e2e.microphone), 30000);
  });

  await check('with every model prepared, ten openings prepare nothing and start no worker', async () => {
    for (let i = 0; i < 10; i += 1) {
      const opened = await ok('bootstrap_workspace');
      assert.equal(opened.vault.state, 'ready');
      assert.equal(opened.modelStatus.capabilities.transcription, true, JSON.stringify(opened.modelStatus));
      assert.deepEqual(preparations(opened.jobs), []);
    }
    assert.equal(starts(), 0);
  });

  await check('a finished recording is transcribed by a job that ends with the transcript', async () => {
    await e2e.listen('recording-changed');
    const session = await ok('start_recording', { input: {
      clientId: client.id, type: 'Follow-up', date: today(), deviceId: microphone.id, consents: grantedConsents(client.id) } });
    await e2e.waitForEvent('recording-changed', (p) => p.recording.sessionId === session.id &&
      p.recording.phase === 'Recording' && p.recording.durationSeconds >= 2);
    const finished = await ok('finish_recording');
    assert.equal(finished.id, session.id);

    const job = await waitFor('the transcription job to end', async () => {
      const found = (await ok('list_jobs')).find((j) => j.kind?.sessionId === session.id ||
        JSON.stringify(j).includes(session.id));
      return found && ['Completed', 'Failed', 'Cancelled'].includes(found.status) ? found : undefined;
    }, 120000);
    assert.equal(job.status, 'Completed', JSON.stringify(job));
    assert.equal(job.label, 'Transcribe conversation');
    assert.equal(job.detail, 'Transcript ready.');

    const transcript = await ok('get_transcript', { input: { id: session.id } });
    const text = transcript.lines.map((line) => line.text).join(' ');
    assert.equal(text, 'Thanks for coming Glad to be', JSON.stringify(transcript));
    assert.ok(new Set(transcript.lines.map((line) => line.speaker)).size >= 2, JSON.stringify(transcript.lines));
    assert.equal((await ok('get_session', { input: { id: session.id } })).transcriptReady, true);
    transcribed = session.id;

    // The engine was sent the recording's audio from its start, as 16 kHz samples, and ended it.
    const sent = requests();
    const begin = sent.find((r) => r.type === 'transcribeBegin');
    assert.ok(begin, JSON.stringify(sent.map((r) => r.type)));
    assert.equal(begin.concurrent, true);
    const chunks = sent.filter((r) => r.type === 'audioChunk' && r.id === begin.id);
    const total = chunks.reduce((sum, r) => sum + r.samples, 0);
    assert.equal(sent.find((r) => r.type === 'audioEnd' && r.id === begin.id).totalSamples, total);
    assert.ok(total >= 2 * 16000, `only ${total} samples were sent`);
    await e2e.screenshot('transcribed');
  });

  await check('a dictation sends its text to the editor and its stop waits for the last words', async () => {
    assert.equal(await ok('get_dictation'), null);
    await e2e.listen('dictation-status');
    await e2e.listen('dictation-text');
    const editorId = randomUUID();
    const started = await ok('start_dictation', { input: { editorId } });
    assert.equal(started.editorId, editorId);
    assert.equal(started.phase, 'listening', JSON.stringify(started));
    assert.equal(started.recognizerReady, true);
    assert.equal(started.deviceName, e2e.microphone);
    assert.deepEqual(await e2e.invoke('start_dictation', { input: { editorId: randomUUID() } }),
      { error: { code: 'conflict', message: 'Finish the current dictation first.' } });
    await e2e.waitForEvent('dictation-text', (t) => t.generation === started.generation && t.text === 'Dear colleague');

    assert.deepEqual(await e2e.invoke('stop_dictation', { input: { generation: 'x' } }),
      { error: { code: 'validation', message: 'Choose the editor again before dictating.' } });
    const stopped = await ok('stop_dictation', { input: { generation: started.generation } });
    assert.equal(stopped.phase, 'stopped');
    assert.equal(stopped.error, null);
    const last = await e2e.waitForEvent('dictation-text', (t) => t.generation === started.generation &&
      t.kind === 'final');
    assert.equal(last.text, 'Dear colleague, thank you.');
    assert.equal(last.editorId, editorId);
    // Text reaches the page in the order it was accepted, the final words last.
    const texts = (await e2e.events('dictation-text')).filter((t) => t.generation === started.generation);
    assert.deepEqual(texts.map((t) => t.sequence), texts.map((_, i) => i));
    assert.equal(texts.at(-1).kind, 'final');
    await e2e.waitForEvent('dictation-status', (s) => s.generation === started.generation && s.phase === 'stopped');
    assert.equal((await ok('get_dictation')).phase, 'stopped');
    assert.deepEqual(await e2e.invoke('stop_dictation', { input: { generation: started.generation } }),
      { error: { code: 'conflict', message: 'This dictation has already stopped.' } });
  });
  await check('a changed model revision makes the next start prepare again, once', async () => {
    // The check the openings started has long had its turn: it found nothing to repair.
    assert.deepEqual(preparations(await ok('list_jobs')), []);
    const receipt = join(e2e.dataDir, 'models', 'prepared.json');
    const current = JSON.parse(readFileSync(receipt, 'utf8'));
    // A model update: the receipt names the revision the models were prepared from before it.
    writeFileSync(receipt, JSON.stringify({ ...current, parakeetRevision: 'an-older-revision' }));
    const preparedBefore = requests().filter((request) => request.type === 'prepare').length;
    await e2e.killApp();
    await e2e.openApp();
    assert.equal((await ok('bootstrap_workspace')).vault.state, 'ready');
    // The preparation writes the receipt again, for the models as they are.
    await waitFor('the models to be prepared again', () =>
      JSON.parse(readFileSync(receipt, 'utf8')).parakeetRevision === current.parakeetRevision, 60000);
    // The run goes on to models this test does not serve; its one preparation job is all there is.
    const first = preparations(await ok('list_jobs')).map((job) => job.id);
    assert.equal(first.length, 1);
    for (let i = 0; i < 10; i += 1) {
      const opened = await ok('bootstrap_workspace');
      assert.equal(opened.modelStatus.capabilities.transcription, true, JSON.stringify(opened.modelStatus));
      assert.deepEqual(preparations(opened.jobs).map((job) => job.id), first, JSON.stringify(opened.jobs));
    }
    // One preparation: each scope was asked for once since the restart.
    const scopes = requests().filter((request) => request.type === 'prepare').slice(preparedBefore)
      .map((request) => request.scope);
    assert.ok(scopes.length > 0);
    assert.deepEqual(scopes, [...new Set(scopes)]);
  });

  await check('with a transcript but no summary or mood model, their actions are off and say why before they are pressed', async () => {
    const { click, text, waitOn, waitScreen, screenshot } = e2e.page;
    const pending = /^Available when the on-device models are ready\./;
    const off = (css) => e2e.run('return document.querySelector(arguments[0])?.disabled ?? null;', [css]);
    // Signed in through the commands: the page opens the workspace as it does on a start.
    await e2e.run('location.reload(); return true;');
    await waitScreen('dashboard', 120000);
    for (const shade of ['Light', 'Dark']) {
      await e2e.page.appearance(shade);
      await e2e.page.openSession(transcribed);
      await click('#tab-summary');
      await waitOn('Create summary', async () => (await off('#create-summary')) !== null);
      assert.equal(await off('#create-summary'), true);
      assert.match(await text('#summary-blocked'), pending);
      assert.equal(await e2e.run(`return document.getElementById('create-summary').getAttribute('aria-describedby');`), 'summary-blocked');
      await screenshot(`summary-needs-model-${shade.toLowerCase()}`);
      await click('#tab-mood');
      await waitOn('Analyse mood', async () => (await off('#start-mood-analysis')) !== null);
      assert.equal(await off('#start-mood-analysis'), true);
      assert.match(await text('#mood-blocked'), pending);
      await screenshot(`mood-needs-model-${shade.toLowerCase()}`);
    }
    await e2e.page.appearance('Light');
    await click('a[href="/dashboard"]');
    await waitScreen('dashboard');
  });
  await e2e.finish();
} catch (error) {
  await e2e.finish(error);
}
