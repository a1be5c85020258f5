// End-to-end: the jobs a lock pauses, on the real `talvorin --automation` signed in through the test
// identity provider, with a PIN set after the computer account password (a PAM service of the test's
// own), the test microphone and a scripted engine in the real worker's place. A session recorded for
// over a minute is locked while the engine holds its transcription, then while it holds the learning
// of the client's voice; after each unlock the job ends with its sentence: the transcription resumes
// and completes, and the voice learning, which a lock cannot resume, fails asking to confirm the
// client's voice again. Nothing stays "Paused · workspace locked".
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { E2E, accountPasswordService, answerPasswordDialog, finalTranscriptionAnswers, plantSpeechModels,
  releaseGate, scriptedEngine, waitFor } from './app_session.mjs';

const PIN = '24681357';
const ACCOUNT_PASSWORD = 'correct-horse-4417';
const PAUSED = 'Paused · workspace locked';
const frame = (type, body = {}) => ({ type, ...body });
const oneHot = (i) => Array.from({ length: 192 }, (_, j) => (j === i ? 1 : 0));
// The clinician from 0.5 s to 5.5 s, the client from 6.5 s to 69 s: just over the minute of speech an
// offer to learn the client's voice needs.
const words = [['Welcome', 0.5, 1.0, 0], ['back', 1.1, 5.5, 0], ['It', 6.5, 7.5, 1], ['helped', 7.6, 35.0, 1],
  ['a', 35.1, 36.0, 1], ['lot', 36.1, 69.0, 1]];

const own = mkdtempSync(join(tmpdir(), 'talvorin-lock-jobs-'));
process.on('exit', () => rmSync(own, { recursive: true, force: true }));
process.env.TALVORIN_TEST_PAM_CONFIG_DIR = accountPasswordService(own, ACCOUNT_PASSWORD);
// An answer waits while its gate is a named pipe: the job stays under way meanwhile.
const transcriptionGate = join(own, 'transcription');
const embeddingGate = join(own, 'embedding');
const answers = finalTranscriptionAnswers(words);
const { requests } = scriptedEngine({
  answers: {
    ...answers,
    audioEnd: { ...answers.audioEnd, gate: transcriptionGate },
    beginLive: { reply: [frame('error', { message: 'not in this test' })] },
    'voice.embed': { gate: embeddingGate, reply: [frame('voiceEmbedded', { spans: 3, payload: {
      modelFingerprint: '$modelFingerprint', vectors: [oneHot(1), oneHot(2), oneHot(3)], loadMs: 1, embeddingMs: 1 } })] },
  },
});

const e2e = await E2E.start({ provider: true, sound: true });
const check = (name, body) => e2e.check(name, body);
const ok = (...a) => e2e.ok(...a);
const asked = (type) => requests().filter((r) => r.type === type).length;
const jobOf = async (type, sessionId) =>
  (await ok('list_jobs')).find((j) => j.kind?.type === type && j.kind?.sessionId === sessionId);
const jobWhen = (what, type, sessionId, matches) => waitFor(what, async () => {
  const job = await jobOf(type, sessionId);
  return job && matches(job) ? job : null;
}, 60000, 200);

// Locks while the engine holds a job's request, lets the engine answer from now on and unlocks with
// the PIN.
async function lockAndUnlock(gate) {
  assert.equal((await e2e.invoke('lock_now')).value, null);
  await waitFor('the lock to show', async () => (await ok('app_lock_status')).locked, 30000, 200);
  releaseGate(gate);
  assert.equal((await e2e.invoke('unlock_with_secret', { input: { secret: PIN } })).value, null);
  await waitFor('the workspace to take commands', async () => !(await e2e.invoke('list_clients')).error, 30000, 250);
}

try {
  plantSpeechModels(e2e);
  await e2e.openApp();
  await e2e.signIn();

  let client;
  let session;
  await check('a PIN is set once the computer account password is confirmed', async () => {
    await e2e.startCommand('set', 'set_app_lock', { input: { method: 'pin', newSecret: PIN, currentSecret: null,
      biometric: false, idleMinutes: 15 } });
    await answerPasswordDialog(e2e, ACCOUNT_PASSWORD);
    const outcome = await e2e.outcome('set');
    assert.equal(outcome.error, undefined, JSON.stringify(outcome.error));
    await waitFor('transcription to be available', async () => (await ok('model_status')).capabilities.transcription,
      60000);
    client = await e2e.createClient('Robin Example');
  });

  await check('a transcription paused by a lock resumes at the unlock and completes', async () => {
    execFileSync('mkfifo', ['-m', '600', transcriptionGate]);
    session = await e2e.recordSession(client, { seconds: 72, timeoutMs: 180000, ready: () => true });
    const running = await jobWhen('the engine to hold the transcription', 'transcription', session.id,
      (j) => asked('audioEnd') === 1 && ['Queued', 'Running', 'Waiting'].includes(j.status));
    assert.notEqual(running.detail, PAUSED);
    await lockAndUnlock(transcriptionGate);
    const done = await jobWhen('the transcription to end', 'transcription', session.id,
      (j) => ['Completed', 'Failed', 'Cancelled'].includes(j.status));
    assert.equal(done.status, 'Completed', JSON.stringify(done));
    assert.ok(asked('audioEnd') >= 2, 'the resumed transcription asked the engine again');
    const transcribed = await waitFor('the transcript', async () => {
      const current = await ok('get_session', { input: { id: session.id } });
      return current.transcriptReady ? current : null;
    }, 60000, 250);
    assert.ok(transcribed.transcriptReady);
  });

  await check("a voice learning paused by a lock fails at the unlock, asking to confirm the client's voice again",
    async () => {
      const view = await ok('get_session_voice', { input: { id: session.id } });
      assert.equal(view.tracks.length, 2, JSON.stringify(view));
      await ok('review_voice_speakers', { input: { version: view.version,
        rows: [{ speakerId: view.tracks[0].speakerId, person: 'therapist' }] } });
      const offered = await ok('get_session_voice', { input: { id: session.id } });
      const offer = offered.clientOffer;
      assert.ok(offer, JSON.stringify(offered));
      execFileSync('mkfifo', ['-m', '600', embeddingGate]);
      await e2e.startCommand('learn', 'confirm_client_voice', { input: { version: offered.version,
        speakerId: offer.speakerId, consentGranted: true, expectedConsentSequence: offer.consentSequence } });
      await jobWhen('the engine to hold the voice vectors', 'voice_learning', session.id,
        (j) => asked('voice.embed') === 1 && ['Queued', 'Running', 'Waiting'].includes(j.status));
      await lockAndUnlock(embeddingGate);
      assert.ok((await e2e.outcome('learn')).error, 'the learning the lock stopped is not acknowledged');
      const failed = await jobWhen('the voice learning to end', 'voice_learning', session.id,
        (j) => j.status !== 'Paused');
      assert.deepEqual([failed.status, failed.detail], ['Failed', "Confirm the client's voice again."],
        JSON.stringify(failed));
      assert.deepEqual(await ok('get_client_voice_status', { input: { id: client.id } }),
        { profileRevision: null, samples: 0, recognised: false });
      assert.deepEqual((await ok('list_jobs')).filter((j) => j.detail === PAUSED).map((j) => j.id), [],
        'jobs still paused by the lock');
    });

  await e2e.finish();
} catch (error) {
  releaseGate(transcriptionGate);
  releaseGate(embeddingGate);
  await e2e.finish(error);
}
