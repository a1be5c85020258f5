// End-to-end: the clinician sets up their voice from the settings page of the real `talvorin
// --automation`, signed in through the test identity provider, with the real speech worker beside it
// and its models downloaded from the test's own model hub, checked and prepared as on a clinician's
// machine (written by a test tool in the hosted files' layouts: a random-weight speaker model, Silero's
// voice activity from the pinned weights, and the other rows' models). Each passage the page shows is spoken by espeak-ng
// into the test microphone, recorded and stopped; the worker then finds the speech of each passage and
// embeds it, and the voice profile is stored. The random weights prove the flow and its shapes, not who
// spoke, so the test build holds that speaker model to the measured check. A second setup cancelled
// leaves the stored voice alone.
import assert from 'node:assert/strict';

import { E2E, requirePrograms, spokenMicrophone, waitFor } from './app_session.mjs';
import { serveTestModels } from './model_hub.mjs';
import { TAKE_SECONDS, voiceSetupPage } from './voice_setup_page.mjs';

requirePrograms('espeak-ng', 'pactl', 'paplay');
const models = await serveTestModels();
const e2e = await E2E.start({ provider: true, sound: true, env: { TALVORIN_TEST_VOICE_CHECK_ANY_MODEL: '1' } });
const check = (name, body) => e2e.check(name, body);
const ok = (...a) => e2e.ok(...a);
const { click, keepLog, text, waitOn, waitScreen, screenshot } = e2e.page;

// The setup card as the page shows it (or null), and the stored voice's state.
const { setupCard, profileState } = voiceSetupPage(e2e);

// Speaks passage `index` as the page shows it while it records, stops, and waits for it to be kept.
async function readPassage(index) {
  await waitOn(`passage ${index + 1} shown`, async () => (await setupCard())?.shown === index);
  const { passage } = await setupCard();
  await click('#voice-record');
  await waitOn(`passage ${index + 1} recording`, async () => (await setupCard()).phase === 'recording', 60000);
  await microphone.say(passage);
  await waitOn(`passage ${index + 1} recorded for ${TAKE_SECONDS} s`, async () => (await setupCard()).seconds >= TAKE_SECONDS,
    60000);
  if (index === 0) await screenshot('voice-setup-recording');
  await click('#voice-stop');
  await waitOn(`passage ${index + 1} kept`, async () => {
    const card = await setupCard();
    return card.phase === 'recorded' && card.kept === index + 1;
  }, 60000);
}

let microphone;
try {
  microphone = spokenMicrophone(e2e);
  await e2e.openApp();
  await waitScreen('sign-in');
  await e2e.page.signIn();
  await keepLog();
  await e2e.listen('voice-enrollment');

  await check('the voice section asks for voice setup once the speaker models are ready', async () => {
    await waitFor('voice recognition to be available', async () => (await ok('model_status')).capabilities.voiceRecognition,
      480000);
    await click('a[href="/settings"]');
    await waitScreen('settings');
    await click('#settings-voice');
    await waitOn('the voice profile', async () => (await profileState()) === 'required');
  });

  await check('three passages spoken into the microphone are recorded', async () => {
    await click('#voice-begin');
    for (let i = 0; i < 3; i += 1) await readPassage(i);
    const statuses = await e2e.events('voice-enrollment');
    const ids = new Set(statuses.map((s) => s.enrollmentId));
    assert.equal(ids.size, 1, JSON.stringify([...ids]));
    for (let i = 0; i < 3; i += 1) {
      const longest = Math.max(...statuses.filter((s) => s.phase === 'recording' && s.clipIndex === i).map((s) => s.seconds));
      assert.ok(longest >= TAKE_SECONDS, `passage ${i + 1} reached ${longest} s`);
    }
    await screenshot('voice-setup-all-read');
  });

  await check('the worker checks the three passages and the voice profile is stored', async () => {
    await click('#voice-finish');
    // Every passage's speech found and embedded by a random-weight model on a CPU shared with other tests.
    const outcome = await waitOn('the voice check to end', async () => {
      const refused = (await setupCard())?.error ?? await text('#voice-profile-error');
      if (refused) return { refused };
      return (await profileState()) === 'enrolled' ? { stored: true } : null;
    }, 600000);
    assert.deepEqual(outcome, { stored: true });
    const stages = (await e2e.events('voice-enrollment')).filter((s) => s.phase === 'checking').map((s) => s.message);
    assert.ok(stages.includes('Comparing your three passages…'), JSON.stringify(stages));
    const settings = await ok('get_voice_settings');
    assert.equal(settings.therapist, 'enrolled');
    assert.equal(settings.therapistSamples, 2);
    assert.ok(settings.therapistRevision >= 1, JSON.stringify(settings));
    assert.equal(await ok('get_voice_setup_state'), 'enrolled');
    assert.equal(await ok('get_voice_enrollment'), null);
    assert.match(await text('#voice-profile-summary'), /\(2 samples\)/);
    await screenshot('voice-enrolled');
  });

  await check('a second setup cancelled leaves the stored voice', async () => {
    const before = await ok('get_voice_settings');
    await click('#voice-begin');
    await waitOn('the first passage', async () => (await setupCard())?.shown === 0);
    await click('#voice-cancel');
    await waitOn('the voice profile again', async () => (await profileState()) === 'enrolled');
    assert.deepEqual(await ok('get_voice_settings'), before);
    assert.equal(await ok('get_voice_enrollment'), null);
    assert.deepEqual(await e2e.page.log(), [], 'the page logged no errors');
  });

  await models.stop();
  await e2e.finish();
} catch (error) {
  await models.stop();
  await e2e.finish(error);
}
