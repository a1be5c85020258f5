// End-to-end: what a lock stops, on the real `talvorin --automation` signed in through the test
// identity provider, with a PIN set after the computer account password (a PAM service of the
// test's own) and the test microphone of a private sound server. A lock during a recording is
// refused and the recording goes on into the open vault and finishes whole; a recording started
// at the same moment as a lock, many times in both orders, is either refused or kept whole with
// the lock refused, never recorded into a workspace the lock closed; a lock during voice setup
// ends the setup.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { E2E, LOCK_BUSY as BUSY, accountPasswordService, answerPasswordDialog, plantSpeechModels, scriptedEngine, today,
  waitFor } from './app_session.mjs';

const PIN = '24681357';
const ACCOUNT_PASSWORD = 'correct-horse-4417';
const FINISH_FIRST = 'Finish the recording before locking Talvorin.';
// The moments, in milliseconds after the first command, at which the second of a race starts.
const RACES = [0, 0, 2, 5, 10, 20, 40, 80, 160, 320];

const own = mkdtempSync(join(tmpdir(), 'talvorin-lock-drain-'));
process.on('exit', () => rmSync(own, { recursive: true, force: true }));
process.env.TALVORIN_TEST_PAM_CONFIG_DIR = accountPasswordService(own, ACCOUNT_PASSWORD);
// Voice setup needs the voice models ready; the scripted engine stands in for the real one.
scriptedEngine({ answers: {} });

const e2e = await E2E.start({ provider: true, sound: true, env: { TALVORIN_TEST_VOICE_CHECK_ANY_MODEL: '1' } });
const check = (name, body) => e2e.check(name, body);
const ok = (...a) => e2e.ok(...a);
const lockStatus = () => ok('app_lock_status');

let client;
let microphone;
// Recording consent only: no transcription runs on the stand-in engine.
const recordingConsents = (clientId) => [{ kind: 'therapist' }, { kind: 'client', clientId }]
  .map((participant) => ({ participant, scope: 'recording', decision: 'granted' }));
const startInput = () => ({ input: { clientId: client.id, type: 'Follow-up', date: today(), deviceId: microphone.id,
  consents: recordingConsents(client.id) } });

// The recording as the page reads it, once `matches` holds.
const recordingWhen = (what, matches) => waitFor(what, async () => {
  const recording = await ok('get_recording');
  return matches(recording) ? recording : null;
}, 60000, 200);

// Unlocks with the PIN and waits for the workspace to take commands again.
async function unlock() {
  assert.equal((await e2e.invoke('unlock_with_secret', { input: { secret: PIN } })).value, null);
  await waitFor('the workspace to take commands', async () => !(await e2e.invoke('list_clients')).error, 30000, 250);
}

// Finishes the recording of `session` once it holds two seconds of audio, and checks that the
// stored session holds all of it.
async function finishWhole(session) {
  const heard = await recordingWhen('two seconds of audio', (r) => r.sessionId === session.id &&
    r.phase === 'Recording' && r.durationSeconds >= 2);
  const finished = await ok('finish_recording');
  assert.equal(finished.id, session.id);
  assert.equal(finished.status, 'Audio ready');
  assert.ok(finished.durationSeconds >= heard.durationSeconds - 0.5, JSON.stringify({ finished, heard }));
  const playback = await ok('get_playback_info', { input: { id: session.id } });
  assert.ok(playback.durationSeconds >= heard.durationSeconds - 0.5, JSON.stringify(playback));
  return finished;
}

try {
  plantSpeechModels(e2e, { voice: true });
  await e2e.openApp();
  await e2e.signIn();

  await check('a PIN is set once the computer account password is confirmed', async () => {
    await e2e.startCommand('set', 'set_app_lock', { input: { method: 'pin', newSecret: PIN, currentSecret: null,
      biometric: false, idleMinutes: 15 } });
    await answerPasswordDialog(e2e, ACCOUNT_PASSWORD);
    const outcome = await e2e.outcome('set');
    assert.equal(outcome.error, undefined, JSON.stringify(outcome.error));
    assert.equal((await lockStatus()).method, 'pin');
    client = await e2e.createClient('Robin Example');
    microphone = await waitFor('the test microphone', async () =>
      (await ok('list_microphones')).find((m) => m.name === e2e.microphone), 30000);
  });

  await check('a lock during a recording is refused, the vault stays open and the recording finishes whole', async () => {
    const session = await ok('start_recording', startInput());
    const before = await recordingWhen('saved audio', (r) => r.sessionId === session.id && r.savedAt !== null);
    assert.deepEqual(await e2e.invoke('lock_now'), { error: { code: 'conflict', message: FINISH_FIRST } });
    const status = await lockStatus();
    assert.equal(status.locked, false);
    assert.equal(status.recordingBlocksLock, true);
    assert.ok((await ok('list_clients')).clients.some((c) => c.id === client.id));
    // The recording goes on: more audio is saved after the refusal.
    await recordingWhen('more saved audio after the refusal', (r) => r.sessionId === session.id &&
      r.phase === 'Recording' && r.durationSeconds >= before.durationSeconds + 2 && r.savedAt !== before.savedAt);
    await finishWhole(session);
    assert.equal((await ok('get_session', { input: { id: session.id } })).status, 'Audio ready');
  });

  await check('a recording started together with a lock is refused or kept whole, never recorded into a closed vault',
    async () => {
      const seen = { locked: 0, recorded: 0, busy: 0 };
      const kept = [];
      for (let i = 0; i < RACES.length * 2 + seen.busy; i += 1) {
        const lockFirst = i % 2 === 1;
        const offsetMs = RACES[Math.floor(i / 2) % RACES.length];
        // Both commands start from one script of the page, the second `offsetMs` after the first;
        // the application runs each on a thread of its own. The offsets sweep the moments at which
        // the second meets the first; the outcome is checked the same whatever they meet.
        const [a, b] = lockFirst ? [['lock_now', {}], ['start_recording', startInput()]]
          : [['start_recording', startInput()], ['lock_now', {}]];
        await e2e.run(`const [a, b, offset] = arguments;
          window.__e2ePending = window.__e2ePending ?? {};
          delete window.__e2ePending.first;
          delete window.__e2ePending.second;
          const start = (key, [command, args]) => window.__TALVORIN_INTERNALS__.invoke(command, args)
            .then((value) => { window.__e2ePending[key] = { value }; }, (error) => { window.__e2ePending[key] = { error }; });
          start('first', a);
          setTimeout(() => start('second', b), offset);
          return true;`, [a, b, offsetMs]);
        const first = await e2e.outcome('first');
        const second = await e2e.outcome('second');
        const [lock, recording] = lockFirst ? [first, second] : [second, first];
        const what = JSON.stringify({ i, lockFirst, offsetMs, lock, recording });
        // Another request of the app lock held it (nothing of this race): the race runs again.
        const busy = lock.error?.message === BUSY;
        if (recording.value) {
          assert.notEqual(lock.value, null, `a lock acknowledged beside a recording: ${what}`);
          if (!busy) assert.equal(lock.error?.message, FINISH_FIRST, what);
          assert.equal((await lockStatus()).locked, false, what);
          kept.push(await finishWhole(recording.value));
        } else {
          assert.ok(recording.error, what);
          // The refusal names the lock that came first, never a cancel the clinician did not ask for.
          assert.notEqual(recording.error.message, 'Microphone access cancelled.', what);
          assert.equal(lock.value, null, what);
          await waitFor('the lock to show', async () => (await lockStatus()).locked, 30000, 200);
          await unlock();
          assert.equal((await ok('get_recording')).phase, 'Idle', what);
        }
        const outcome = busy ? 'busy' : recording.value ? 'recorded' : 'locked';
        seen[outcome] += 1;
        console.log(`e2e: race ${i} (${lockFirst ? 'lock' : 'recording'} first, ${offsetMs} ms): ${outcome}` +
          `${recording.error ? `, the recording refused with "${recording.error.message}"` : ''}`);
        assert.ok(seen.busy <= RACES.length, 'the app lock stayed busy');
      }
      console.log(`e2e: ${seen.locked} locked with the recording refused, ${seen.recorded} recorded with the lock refused`);
      // Every recording acknowledged is in the workspace, whole; none was cut off.
      const sessions = await ok('list_sessions');
      for (const finished of kept) {
        const listed = sessions.find((s) => s.id === finished.id);
        assert.equal(listed?.status, 'Audio ready', JSON.stringify(listed));
      }
      assert.deepEqual(sessions.filter((s) => s.status !== 'Audio ready').map((s) => s.status), []);
    });

  await check('a lock during voice setup ends the setup and frees the microphone', async () => {
    await waitFor('voice recognition to be available', async () => (await ok('model_status')).capabilities.voiceRecognition,
      60000);
    const enrollmentId = await ok('begin_voice_enrollment');
    await ok('record_voice_enrollment', { input: { enrollmentId, clipIndex: 0 } });
    await waitFor('the first passage recording', async () => {
      const status = await ok('get_voice_enrollment');
      return status?.phase === 'recording' && status.seconds > 0;
    }, 60000, 200);
    assert.equal((await e2e.invoke('lock_now')).value, null);
    await waitFor('the lock to show', async () => (await lockStatus()).locked, 30000, 200);
    await unlock();
    assert.equal(await ok('get_voice_enrollment'), null);
    assert.deepEqual(await e2e.invoke('record_voice_enrollment', { input: { enrollmentId, clipIndex: 0 } }),
      { error: { code: 'conflict', message: 'This voice setup has ended. Begin again to continue.' } });
    // The microphone the setup held takes a recording again.
    await finishWhole(await ok('start_recording', startInput()));
  });

  await e2e.finish();
} catch (error) {
  await e2e.finish(error);
}
