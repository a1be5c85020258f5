// The voice section's state: the readers of the voice replies and the setup's status event, which
// passages are kept as statuses arrive, and the setup driven against a scripted desktop (begin,
// takes, listening, the check and its refusals, cancelling, a reload mid-setup, the settings).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import * as v from 'valibot';
import { installFakeDesktop } from './fake_desktop.js';

const kept = new Map();
globalThis.sessionStorage = { getItem: (k) => kept.get(k) ?? null, setItem: (k, value) => kept.set(k, String(value)),
  removeItem: (k) => kept.delete(k) };
const fake = installFakeDesktop({});
const { PASSAGES, createVoiceSetup, keptAfter } = await import('../../ui/src/stores/voice-setup.js');
const { EnrollmentId, EnrollmentSaved, EnrollmentSnapshot, EnrollmentStatus, VoiceSettings, VoiceSetupState } = await import('../../ui/src/stores/voice-setup.js');

const ID = '3f6d1c2a-8b7e-4c1d-9a2b-5e4f3d2c1b0a';
const GEN = ['0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d', '1c2d3e4f-5061-4b7c-8d9e-0f1a2b3c4d5e', '2d3e4f50-6172-4c8d-9e0f-1a2b3c4d5e6f',
  '3e4f5061-7283-4d9e-8f1a-2b3c4d5e6f70'];
const status = (clipIndex, phase, over = {}) => ({ enrollmentId: ID, generation: GEN[clipIndex], clipIndex, phase, level: 0,
  seconds: 0, message: null, ...over });
const settings = (over = {}) => ({ revision: 4, clientVoiceRecognition: true, therapist: 'required', therapistRevision: null,
  therapistSamples: 0, ...over });
const refusal = (code, message) => () => { throw { code, message }; };
const STALE = 'This voice setup has ended. Begin again to continue.';
const INCOMPLETE = 'Read and stop all three passages before checking your voice.';
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const sent = (cmd) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args.input);

function reset(replies = {}) {
  for (const key of Object.keys(fake.replies)) delete fake.replies[key];
  Object.assign(fake.replies, { get_voice_settings: settings(), get_voice_setup_state: 'required', get_voice_enrollment: null, ...replies });
  fake.calls.length = 0;
  kept.clear();
}
// A take of `index` as the desktop reports it: the reply, then the events to the stop.
async function take(setup, index) {
  fake.replies.record_voice_enrollment = () => status(index, 'recording');
  fake.replies.stop_voice_enrollment = () => status(index, 'recorded', { seconds: 7.5 });
  await setup.record(index);
  fake.emit('voice-enrollment', status(index, 'recording', { level: 0.3, seconds: 3 }));
  fake.emit('voice-enrollment', status(index, 'stopping', { seconds: 7.5 }));
  await setup.stop();
  fake.emit('voice-enrollment', status(index, 'recorded', { seconds: 7.5 }));
}

test('readers take the voice replies as the desktop writes them and refuse what drifted', () => {
  const cases = [
    [EnrollmentStatus, status(0, 'recording', { level: 0.42, seconds: 3.25 }), true],
    [EnrollmentStatus, status(0, 'checking', { generation: null, message: 'Checking passage 2 of 3…' }), true],
    [EnrollmentStatus, status(2, 'retry', { message: 'The microphone disconnected. Read this passage again.' }), true],
    [EnrollmentStatus, status(3, 'recorded'), false],
    [EnrollmentStatus, status(0, 'paused'), false],
    [EnrollmentStatus, status(0, 'recording', { level: -0.1 }), false],
    [EnrollmentStatus, status(0, 'recording', { enrollmentId: 'not-an-id' }), false],
    [EnrollmentStatus, { ...status(0, 'recording'), message: undefined }, false],
    [EnrollmentSnapshot, null, true],
    [EnrollmentSaved, { enrollmentId: ID, profileRevision: 3 }, true],
    [EnrollmentSaved, { enrollmentId: ID, profileRevision: -1 }, false],
    [VoiceSettings, settings(), true],
    [VoiceSettings, settings({ therapist: 'enrolled', therapistRevision: 2, therapistSamples: 2 }), true],
    [VoiceSettings, settings({ therapist: 'done' }), false],
    [VoiceSettings, settings({ therapistRevision: undefined }), false],
    [VoiceSetupState, 'skipped', true],
    [VoiceSetupState, 'Skipped', false],
    [EnrollmentId, ID, true],
    [EnrollmentId, '', false],
  ];
  for (const [reader, value, accepted] of cases) {
    assert.equal(v.safeParse(reader, value).success, accepted, JSON.stringify(value));
  }
});

test('the passages are the three texts to read, in order', () => {
  assert.equal(PASSAGES.length, 3);
  assert.match(PASSAGES[0], /^The window is open this morning/);
  assert.match(PASSAGES[1], /blue notebook on the top shelf\. This afternoon I’ll take it down/);
  assert.match(PASSAGES[2], /tell me where you’d like to begin today\.$/);
});

test('the passages kept follow the statuses: a take discards its passage and the later ones, an ended one keeps it', () => {
  const cases = [
    // kept before, previous status, status, kept after
    [0, null, status(0, 'starting'), 0],
    [0, null, status(1, 'recorded'), 2],  // first seen after a reload
    [0, null, status(2, 'retry'), 2],
    [0, null, status(1, 'playing'), 2],
    [0, status(0, 'stopping'), status(0, 'recorded'), 1],
    [1, status(0, 'recorded'), status(1, 'starting'), 1],
    [3, status(2, 'recorded'), status(0, 'starting'), 0],
    [3, status(2, 'recorded'), status(1, 'retry', { message: 'x' }), 1],
    [3, status(2, 'playing'), status(2, 'recorded'), 3],
    [2, status(2, 'retry'), status(2, 'playing'), 2],
    [2, status(2, 'playing'), status(2, 'recorded'), 2],  // a playback after a failed take keeps nothing new
    [3, status(2, 'recorded'), status(0, 'checking', { generation: null }), 3],
  ];
  for (const [before, previous, next, after] of cases) {
    assert.equal(keptAfter(before, previous, next), after, `${previous?.phase} -> ${next.phase} ${next.clipIndex}`);
  }
});

test('three passages are read, one listened to, and the check stores the voice', async () => {
  reset({ begin_voice_enrollment: ID, listen_voice_enrollment: null });
  const setup = createVoiceSetup();
  await setup.load();
  assert.equal(setup.get().settings.therapist, 'required');
  await setup.begin();
  assert.deepEqual(setup.get().run, { id: ID, status: null, kept: 0, shown: 0, listening: null });
  assert.equal(kept.get('talvorin.voiceSetup'), ID);

  await take(setup, 0);
  assert.equal(setup.get().run.kept, 1);
  assert.equal(setup.get().run.shown, 1, 'the next passage is shown once a take is kept');
  assert.deepEqual(sent('record_voice_enrollment'), [{ enrollmentId: ID, clipIndex: 0 }]);
  assert.deepEqual(sent('stop_voice_enrollment'), [{ enrollmentId: ID, generation: GEN[0] }]);

  setup.show(0);
  await setup.listen(0);
  assert.deepEqual(sent('listen_voice_enrollment'), [{ enrollmentId: ID, clipIndex: 0 }]);
  fake.emit('voice-enrollment', status(0, 'playing'));
  assert.equal(setup.get().run.listening, 0);
  fake.emit('voice-enrollment', status(0, 'recorded'));
  assert.equal(setup.get().run.listening, null);
  assert.equal(setup.get().run.kept, 1);
  setup.show(2);
  assert.equal(setup.get().run.shown, 0, 'a passage after the next one to read cannot be shown');
  setup.show(1);

  await take(setup, 1);
  await take(setup, 2);
  assert.equal(setup.get().run.kept, 3);
  assert.equal(setup.get().run.shown, 2);

  let finish;
  fake.replies.finish_voice_enrollment = () => new Promise((resolve) => { finish = resolve; });
  fake.replies.get_voice_settings = settings({ therapist: 'enrolled', therapistRevision: 1, therapistSamples: 2 });
  const done = setup.finish();
  await settle();
  fake.emit('voice-enrollment', status(0, 'checking', { generation: null, message: 'Checking passage 2 of 3…' }));
  assert.equal(setup.get().run.status.message, 'Checking passage 2 of 3…');
  assert.equal(setup.get().busy, 'finish');
  finish({ enrollmentId: ID, profileRevision: 1 });
  assert.equal(await done, true);
  assert.equal(setup.get().run, null);
  assert.equal(setup.get().settings.therapist, 'enrolled');
  assert.equal(kept.has('talvorin.voiceSetup'), false);
  setup.detach();
});

test('a reply overtaken by an event does not undo it', async () => {
  reset({ begin_voice_enrollment: ID });
  const setup = createVoiceSetup();
  await setup.load();
  await setup.begin();
  fake.replies.record_voice_enrollment = () => {
    fake.emit('voice-enrollment', status(0, 'retry', { message: 'The microphone disconnected. Read this passage again.' }));
    return status(0, 'recording');
  };
  await setup.record(0);
  assert.equal(setup.get().run.status.phase, 'retry');
  setup.detach();
});

test('a check that fails ends the setup with its sentence; one refused before it starts keeps the setup', async () => {
  reset({ begin_voice_enrollment: ID });
  const setup = createVoiceSetup();
  await setup.load();
  await setup.begin();
  for (const index of [0, 1, 2]) await take(setup, index);

  fake.replies.finish_voice_enrollment = refusal('conflict', INCOMPLETE);
  fake.replies.get_voice_enrollment = status(2, 'recorded');
  await setup.finish();
  assert.equal(setup.get().run?.id, ID);
  assert.equal(setup.get().error.message, INCOMPLETE);

  const tooShort = 'Read a little longer so we have six seconds of speech.';
  fake.replies.finish_voice_enrollment = refusal('validation', tooShort);
  fake.replies.get_voice_enrollment = null;
  await setup.finish();
  assert.equal(setup.get().run, null);
  assert.equal(setup.get().ended.message, tooShort);
  assert.equal(setup.get().error, null);
  setup.detach();
});

test('a setup the desktop ended is let go, and cancelling one during its check ends it quietly', async () => {
  reset({ begin_voice_enrollment: ID, skip_voice_enrollment: null });
  const setup = createVoiceSetup();
  await setup.load();
  await setup.begin();
  fake.replies.record_voice_enrollment = refusal('conflict', STALE);
  await setup.record(0);
  assert.equal(setup.get().run, null);
  assert.equal(setup.get().ended.message, STALE);

  await setup.begin();
  for (const index of [0, 1, 2]) await take(setup, index);
  assert.equal(setup.get().run.kept, 3);
  let finish;
  fake.replies.finish_voice_enrollment = () => new Promise((_, reject) => { finish = reject; });
  const done = setup.finish();
  await settle();
  const cancelled = setup.cancel();
  finish({ code: 'cancelled', message: 'Voice checking cancelled.' });
  await Promise.all([done, cancelled]);
  assert.deepEqual(sent('skip_voice_enrollment'), [{ enrollmentId: ID }]);
  assert.equal(setup.get().run, null);
  assert.equal(setup.get().ended, null);
  assert.equal(setup.get().error, null);
  assert.equal(setup.get().busy, null);
  fake.emit('voice-enrollment', status(2, 'retry', { message: 'Read this passage again when you are ready.' }));
  assert.equal(setup.get().run, null, 'a late status of the cancelled setup brings it not back');
  setup.detach();
});

test('after a reload the setup under way is taken up again, and one begun with nothing read is let go', async () => {
  reset({ get_voice_enrollment: status(1, 'recorded', { seconds: 8 }) });
  const resumed = createVoiceSetup();
  await resumed.load();
  assert.deepEqual({ ...resumed.get().run, status: undefined }, { id: ID, status: undefined, kept: 2, shown: 2, listening: null });
  resumed.detach();

  reset({ skip_voice_enrollment: null });
  kept.set('talvorin.voiceSetup', ID);
  const fresh = createVoiceSetup();
  await fresh.load();
  assert.equal(fresh.get().run, null);
  assert.deepEqual(sent('skip_voice_enrollment'), [{ enrollmentId: ID }]);
  assert.equal(kept.has('talvorin.voiceSetup'), false);
  fresh.detach();
});

test('settings are saved against their revision, skipping and forgetting send what the desktop expects', async () => {
  reset();
  const setup = createVoiceSetup();
  await setup.load();
  const changed = 'The voice profile changed. Reload it before continuing.';
  fake.replies.save_voice_settings = ({ input }) => (input.expectedRevision === 4
    ? settings({ revision: 5, clientVoiceRecognition: input.clientVoiceRecognition }) : refusal('conflict', changed)());
  assert.equal((await setup.saveSettings(false)).revision, 5);
  assert.deepEqual(sent('save_voice_settings'), [{ expectedRevision: 4, clientVoiceRecognition: false }]);
  assert.equal(await setup.saveSettings(true), undefined);
  assert.equal(setup.get().failed, 'save');
  assert.equal(setup.get().error.message, changed);
  assert.equal(setup.get().settings.clientVoiceRecognition, false);

  fake.replies.skip_voice_setup = 'skipped';
  await setup.skipSetup();
  assert.equal(setup.get().settings.therapist, 'skipped');
  assert.equal(setup.get().error, null);

  fake.replies.get_voice_settings = settings({ revision: 5, therapist: 'enrolled', therapistRevision: 7, therapistSamples: 2 });
  await setup.reload();
  fake.replies.forget_voice_profile = settings({ revision: 5, therapist: 'required' });
  await setup.forget();
  assert.deepEqual(sent('forget_voice_profile'), [{ clientId: null, expectedProfileRevision: 7 }]);
  assert.equal(setup.get().settings.therapist, 'required');
  setup.detach();
});

test('opening voice settings reads the setup state, which decides whether setup is still asked for', async () => {
  for (const [saved, state] of [['required', 'skipped'], ['required', 'enrolled'], ['skipped', 'required']]) {
    reset({ get_voice_settings: settings({ therapist: saved }), get_voice_setup_state: state });
    const setup = createVoiceSetup();
    await setup.load();
    assert.equal(fake.calls.filter((c) => c.cmd === 'get_voice_setup_state').length, 1);
    assert.equal(setup.get().settings.therapist, state, `${saved} -> ${state}`);
    setup.detach();
  }
  reset({ get_voice_setup_state: 'unknown' });
  const setup = createVoiceSetup();
  await setup.load();
  assert.equal(setup.get().loadError.code, 'drift');
  setup.detach();
});
