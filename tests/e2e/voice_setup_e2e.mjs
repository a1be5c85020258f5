// End-to-end: the clinician sets up their voice from the settings page of the real `talvorin
// --automation`, signed in through the test identity provider, with a scripted engine in the real
// worker's place (no model weights exist here) and the test microphone of a private sound server.
// A setup begun and cancelled; the three passages read in order, one listened back and stopped, the
// page reloaded in between; the check on the engine storing the voice profile; client voice
// recognition switched off and refused once over a stale revision; the profile forgotten behind its
// confirmation; voice setup skipped.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { E2E, plantSpeechModels, scriptedEngine, waitFor } from './app_session.mjs';
import { TAKE_SECONDS, voiceSetupPage } from './voice_setup_page.mjs';

const frame = (type, body = {}) => ({ type, ...body });
const same = Array.from({ length: 192 }, (_, j) => (j === 5 ? 1 : 0));
// Each passage heard as one voice speaking from 0.1 s to 6.9 s (a take runs for at least 7 s), and
// the three spans as one voice. The comparison waits while `gate` is a named pipe, until the test
// writes to it.
const gateDir = mkdtempSync(join(tmpdir(), 'talvorin-voice-gate-'));
process.on('exit', () => rmSync(gateDir, { recursive: true, force: true }));
const gate = join(gateDir, 'comparison');
const { requests } = scriptedEngine({
  answers: {
    'voice.diarize': { reply: [frame('voiceDiarized', { speakerTurns: [{ channel: 0, start: 0.1, end: 6.9 }], loadMs: 1,
      diarizeMs: 1 })] },
    'voice.embed': { gate, reply: [frame('voiceEmbedded', { spans: 3, payload: { modelFingerprint: '$modelFingerprint',
      vectors: [same, same, same], loadMs: 1, embeddingMs: 1 } })] },
  },
});

// The test model table's speaker model has no measured thresholds: a test build may check a voice
// setup by the real model's (the scripted vectors are chosen to pass or fail them plainly).
const e2e = await E2E.start({ provider: true, sound: true, env: { TALVORIN_TEST_VOICE_CHECK_ANY_MODEL: '1' } });
const check = (name, body) => e2e.check(name, body);
const ok = (...a) => e2e.ok(...a);
const { click, keepLog, text, waitOn, waitScreen, screenshot } = e2e.page;

// The setup card as the page shows it (or null), and the stored voice's state.
const { setupCard, profileState } = voiceSetupPage(e2e);
async function openVoiceSettings() {
  await click('a[href="/settings"]');
  await waitScreen('settings');
  await click('#settings-voice');
  await waitOn('the voice section', () => e2e.run(`return document.querySelector('#screen[data-section="voice"]') !== null &&
    (document.getElementById('voice-profile') ?? document.getElementById('voice-setup')) !== null;`));
}
// Reads passage `index` aloud for long enough, stops, and waits for it to be kept.
async function readPassage(index, opening) {
  await waitOn(`passage ${index + 1} shown`, async () => (await setupCard())?.shown === index);
  assert.match((await setupCard()).passage, opening);
  await click('#voice-record');
  await waitOn(`passage ${index + 1} recording for ${TAKE_SECONDS} s`, async () => {
    const card = await setupCard();
    return card.phase === 'recording' && card.seconds >= TAKE_SECONDS;
  }, 60000);
  if (index === 0) await screenshot('voice-setup-recording');
  await click('#voice-stop');
  await waitOn(`passage ${index + 1} kept`, async () => {
    const card = await setupCard();
    return card.phase === 'recorded' && card.kept === index + 1;
  });
}

try {
  plantSpeechModels(e2e, { voice: true });
  await e2e.openApp();
  await waitScreen('sign-in');
  await e2e.page.signIn();
  await keepLog();

  await check('the voice section asks for voice setup once the models are ready', async () => {
    await waitFor('voice recognition to be available', async () => (await ok('model_status')).capabilities.voiceRecognition,
      60000);
    await openVoiceSettings();
    assert.equal(await profileState(), 'required');
    assert.equal(await text('#voice-profile-state'), 'Not set up');
    await screenshot('voice-required');
  });

  await check('a setup begun and cancelled leaves nothing behind', async () => {
    await click('#voice-begin');
    await waitOn('the first passage', async () => (await setupCard())?.shown === 0);
    assert.equal((await setupCard()).kept, 0);
    assert.equal(await e2e.run(`return document.getElementById('voice-finish').disabled;`), true);
    await screenshot('voice-setup-begun');
    await click('#voice-cancel');
    await waitOn('the voice profile again', async () => (await profileState()) === 'required');
    assert.equal(await ok('get_voice_enrollment'), null);
  });

  await check('voice setup is skipped from the page, and still offered', async () => {
    await click('#voice-skip-setup');
    await waitOn('setup skipped', async () => (await profileState()) === 'skipped');
    assert.equal(await ok('get_voice_setup_state'), 'skipped');
    assert.equal(await text('#voice-profile-state'), 'Skipped');
    await screenshot('voice-skipped');
  });

  await check('three passages are read in order, one listened back, across a reload of the page', async () => {
    await click('#voice-begin');
    await readPassage(0, /^The window is open this morning/);
    await screenshot('voice-setup-first-kept');

    // Back to the first passage to hear it; stopping the playback keeps it.
    await click('#voice-step-0');
    await waitOn('the first passage shown again', async () => (await setupCard()).shown === 0);
    await click('#voice-listen');
    await waitOn('the passage playing', async () => (await setupCard()).phase === 'playing');
    await screenshot('voice-setup-listening');
    await click('#voice-listen-stop');
    await waitOn('the playback stopped', async () => (await setupCard()).phase === 'recorded');
    assert.equal((await setupCard()).kept, 1);
    await click('#voice-next');

    await readPassage(1, /^Yesterday I put a blue notebook on the top shelf/);
    await e2e.run('location.reload(); return true;');
    await waitOn('the workspace page after the reload', () => e2e.run(`return !!window.__TALVORIN_INTERNALS__ &&
      !['sign-in', undefined].includes(document.getElementById('screen')?.dataset.screen);`));
    await keepLog();
    await openVoiceSettings();
    await waitOn('the setup taken up again', async () => {
      const card = await setupCard();
      return card?.kept === 2 && card.shown === 2;
    });
    await readPassage(2, /^Let’s take a moment to get comfortable/);
    await screenshot('voice-setup-all-read');
  });

  await check('the check of the three passages stores the voice profile', async () => {
    const before = requests().length;
    execFileSync('mkfifo', ['-m', '600', gate]);
    await click('#voice-finish');
    // Progress is sent at most every quarter second: the stage shown may be an earlier one.
    await waitOn('the comparison under way', async () => requests().slice(before).some((r) => r.type === 'voice.embed') &&
      /^Checking the first passage…|Checking passage [1-3] of 3…|Comparing your three passages…$/
        .test(await text('#voice-checking') ?? ''), 60000)
      .catch(async (error) => {
        throw new Error(`${error.message}; checking: ${await text('#voice-checking')}; card ${JSON.stringify(await setupCard())}; ` +
          `profile ${await profileState()}; asked ${requests().slice(before).map((r) => r.type).join(' ')}`);
      });
    await screenshot('voice-setup-checking');
    writeFileSync(gate, 'go');
    rmSync(gate);
    await waitOn('the voice profile stored', async () => (await profileState()) === 'enrolled', 60000);
    const sent = requests().slice(before).map((r) => r.type);
    assert.deepEqual(sent.filter((t) => t.startsWith('voice.')), ['voice.diarize', 'voice.diarize', 'voice.diarize',
      'voice.embed']);
    const settings = await ok('get_voice_settings');
    assert.equal(settings.therapist, 'enrolled');
    assert.equal(settings.therapistSamples, 2);
    assert.ok(settings.therapistRevision >= 1);
    assert.match(await text('#voice-profile-summary'), /\(2 samples\)/);
    assert.equal(await ok('get_voice_setup_state'), 'enrolled');
    await screenshot('voice-enrolled');
  });

  await check('client voice recognition is switched off, and a stale revision is refused with its sentence', async () => {
    const box = () => e2e.run(`return document.getElementById('voice-client-recognition').checked;`);
    const { revision } = await ok('get_voice_settings');
    await click('#voice-client-recognition');
    await waitOn('the setting saved', async () => (await ok('get_voice_settings')).revision === revision + 1);
    assert.equal((await ok('get_voice_settings')).clientVoiceRecognition, false);
    assert.equal(await box(), false);
    // Switched on again elsewhere meanwhile: the page's revision is stale.
    await ok('save_voice_settings', { input: { expectedRevision: revision + 1, clientVoiceRecognition: true } });
    await click('#voice-client-recognition');
    await waitOn('the refusal', async () => (await text('#voice-settings-error'))?.includes(
      'The voice profile changed. Reload it before continuing.') ?? false);
    assert.equal(await box(), false, 'a refused change leaves the box as last saved on this page');
    await screenshot('voice-settings-stale');
    await click('#voice-settings-error-reload');
    await waitOn('the setting read again', async () => (await text('#voice-settings-error')) === null && await box());
    await click('#voice-client-recognition');
    await waitOn('recognition off', async () => (await ok('get_voice_settings')).revision === revision + 3);
    assert.equal((await ok('get_voice_settings')).clientVoiceRecognition, false);
  });

  await check('the voice profile is forgotten behind its confirmation', async () => {
    await click('#voice-forget');
    await waitOn('the confirmation', () => e2e.run(`return document.querySelector('dialog[open] #voice-forget-confirm') !== null;`));
    await screenshot('voice-forget-confirm');
    await click('#voice-forget-confirm');
    // A forgotten voice counts as setup skipped: it is not asked for again.
    await waitOn('the profile forgotten', async () => (await profileState()) === 'skipped');
    const settings = await ok('get_voice_settings');
    assert.equal(settings.therapist, 'skipped');
    assert.equal(settings.therapistRevision, null);
    assert.equal(settings.therapistSamples, 0);
    await screenshot('voice-forgotten');
    assert.deepEqual(await e2e.page.log(), [], 'the page logged no errors');
  });

  await e2e.finish();
} catch (error) {
  await e2e.finish(error);
}
