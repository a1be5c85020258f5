// End-to-end: the real `talvorin --automation`, signed in through the test identity provider, with a
// scripted engine put in the real worker's place (no model weights exist here). A session is recorded
// from the test microphone for over a minute and transcribed, the clinician speaking first and the
// client after. Once the speakers are reviewed the clinician confirms the client's voice, and while the
// engine still holds the "Learning client voice" job, the client's voice-recognition consent is
// withdrawn: the withdrawal returns only once the job has stopped, nothing of the session's voice is
// stored or learned from it afterwards, and the activity log records the withdrawal.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { E2E, finalTranscriptionAnswers, grantedConsents, plantSpeechModels, releaseGate, scriptedEngine, waitFor }
  from './app_session.mjs';

const frame = (type, body = {}) => ({ type, ...body });
const oneHot = (i) => Array.from({ length: 192 }, (_, j) => (j === i ? 1 : 0));
// The clinician from 0.5 s to 5.5 s, the client from 6.5 s to 69 s: just over the minute of speech an
// offer to learn the client's voice needs.
const words = [['Welcome', 0.5, 1.0, 0], ['back', 1.1, 5.5, 0], ['It', 6.5, 7.5, 1], ['helped', 7.6, 35.0, 1],
  ['a', 35.1, 36.0, 1], ['lot', 36.1, 69.0, 1]];
// The voice vectors wait while `gate` is a named pipe: the learning job stays under way meanwhile.
const gateDir = mkdtempSync(join(tmpdir(), 'talvorin-voice-gate-'));
process.on('exit', () => rmSync(gateDir, { recursive: true, force: true }));
const gate = join(gateDir, 'embedding');
const { requests } = scriptedEngine({
  answers: {
    ...finalTranscriptionAnswers(words),
    beginLive: { reply: [frame('error', { message: 'not in this test' })] },
    'voice.embed': { gate, reply: [frame('voiceEmbedded', { spans: 3, payload: { modelFingerprint: '$modelFingerprint',
      vectors: [oneHot(1), oneHot(2), oneHot(3)], loadMs: 1, embeddingMs: 1 } })] },
  },
});

const e2e = await E2E.start({ provider: true, sound: true });
const check = (name, body) => e2e.check(name, body);
const ok = (...a) => e2e.ok(...a);
const changed = { code: 'conflict', message: 'The voice profile changed. Reload it before continuing.' };
const embeds = () => requests().filter((r) => r.type === 'voice.embed').length;
const learningJob = async (sessionId) =>
  (await ok('list_jobs')).find((j) => j.kind?.type === 'voice_learning' && j.kind?.sessionId === sessionId);

try {
  plantSpeechModels(e2e);
  await e2e.openApp();
  await e2e.signIn();

  let client;
  let session;
  let offered;
  await check('a session recorded for over a minute is transcribed and its client voice offered', async () => {
    await waitFor('transcription to be available', async () => (await ok('model_status')).capabilities.transcription,
      60000);
    client = await e2e.createClient('Robin Example');
    session = await e2e.recordSession(client, { seconds: 72, timeoutMs: 180000 });
    const view = await ok('get_session_voice', { input: { id: session.id } });
    assert.equal(view.tracks.length, 2, JSON.stringify(view));
    await ok('review_voice_speakers', { input: { version: view.version,
      rows: [{ speakerId: view.tracks[0].speakerId, person: 'therapist' }] } });
    offered = await ok('get_session_voice', { input: { id: session.id } });
    assert.equal(offered.clientOffer?.speakerId, view.tracks[1].speakerId, JSON.stringify(offered));
  });

  await check("withdrawing the client's voice recognition stops the learning job under way", async () => {
    const offer = offered.clientOffer;
    execFileSync('mkfifo', ['-m', '600', gate]);
    await e2e.startCommand('learn', 'confirm_client_voice', { input: { version: offered.version,
      speakerId: offer.speakerId, consentGranted: true, expectedConsentSequence: offer.consentSequence } });
    await waitFor('the engine to hold the voice vectors', async () => embeds() === 1 &&
      ['Queued', 'Running', 'Waiting'].includes((await learningJob(session.id))?.status), 60000);

    const before = await ok('get_session_consent', { input: { id: session.id } });
    const withdrawn = await ok('set_session_consent', { input: { sessionId: session.id,
      expectedRevision: before.revision, changes: [{ participant: { kind: 'client', clientId: client.id },
        scope: 'voiceRecognition', decision: 'withdrawn' }] } });
    assert.ok(withdrawn.revision > before.revision);
    // The reply waits for the voice work to end: the job has stopped by now, its engine request unanswered.
    const job = await learningJob(session.id);
    assert.equal(job?.status, 'Cancelled', JSON.stringify(job));
    assert.equal(job.detail, 'Voice learning stopped.');
    assert.deepEqual((await e2e.outcome('learn')).error,
      { code: 'cancelled', message: 'Voice learning stopped.' });
    releaseGate(gate);
  });

  await check("the session's voice is neither stored nor learned afterwards, and the log says so", async () => {
    assert.deepEqual(await ok('get_client_voice_status', { input: { id: client.id } }),
      { profileRevision: null, samples: 0, recognised: false });
    const after = await ok('get_session_voice', { input: { id: session.id } });
    assert.equal(after.clientOffer, null, JSON.stringify(after));
    // The old offer no longer holds, and the engine is not asked again.
    assert.deepEqual(await e2e.invoke('confirm_client_voice', { input: { version: after.version,
      speakerId: offered.clientOffer.speakerId, consentGranted: true,
      expectedConsentSequence: offered.clientOffer.consentSequence } }), { error: changed });
    assert.equal(embeds(), 1);
    assert.equal((await learningJob(session.id)).status, 'Cancelled');
    const log = await ok('list_activity_log', { input: {} });
    assert.ok(log.rows.some((row) => row.event === 'consent_withdrawn'), JSON.stringify(log.rows.slice(0, 3)));
    assert.ok(!log.rows.some((row) => row.event === 'voice_profile_enrolled'), JSON.stringify(log.rows.slice(0, 3)));
  });

  await e2e.finish();
} catch (error) {
  releaseGate(gate);
  await e2e.finish(error);
}
