// End-to-end: the real `talvorin --automation`, signed in through the test identity provider, answers the
// page's voice commands: the clinician's voice setup state and its skipping (recorded in the activity log),
// the voice settings with their revision, a voice setup that cannot begin before the on-device models are
// ready, a stale setup, forgetting a voice that is not stored, and a client's voice status in the client drawer.
import assert from 'node:assert/strict';

import { E2E, users, waitFor } from './app_session.mjs';

const e2e = await E2E.start({ provider: true });
const check = (name, body) => e2e.check(name, body);
const ok = (...a) => e2e.ok(...a);
const changed = { code: 'conflict', message: 'The voice profile changed. Reload it before continuing.' };
// A click as the person makes it, retried until the element takes it (the page may still be settling).
const { click } = e2e.page;
let revision;

try {
  await e2e.openApp();
  await e2e.signIn(users.alex);

  await check('a new workspace asks for voice setup and reads its voice settings', async () => {
    assert.equal(await ok('get_voice_setup_state'), 'required');
    const settings = await ok('get_voice_settings');
    revision = settings.revision;
    assert.ok(revision >= 1);
    assert.deepEqual(settings, { revision, clientVoiceRecognition: true, therapist: 'required', therapistRevision: null,
      therapistSamples: 0 });
    assert.equal(await ok('get_voice_enrollment'), null);
  });

  await check('voice setup waits for the on-device models, and an ended setup is stale', async () => {
    assert.deepEqual(await e2e.invoke('begin_voice_enrollment'),
      { error: { code: 'model_unavailable', message: 'Available when the on-device models are ready.' } });
    const stale = { error: { code: 'conflict', message: 'This voice setup has ended. Begin again to continue.' } };
    assert.deepEqual(await e2e.invoke('skip_voice_enrollment', { input: { enrollmentId: 'not-a-setup' } }), stale);
    assert.deepEqual(await e2e.invoke('skip_voice_enrollment',
      { input: { enrollmentId: '00000000-0000-4000-8000-000000000000' } }), stale);
    assert.ok('error' in await e2e.invoke('skip_voice_enrollment', { input: { enrollmentId: 'x', extra: 1 } }));
    assert.deepEqual(await e2e.invoke('finish_voice_enrollment', { input: { enrollmentId: 'not-a-setup' } }), stale);
    assert.deepEqual(await e2e.invoke('stop_voice_enrollment', { input: { enrollmentId: 'not-a-setup', generation: 'x' } }),
      stale);
    assert.deepEqual(await e2e.invoke('record_voice_enrollment', { input: { enrollmentId: 'not-a-setup', clipIndex: 0 } }),
      { error: { code: 'model_unavailable', message: 'Available when the on-device models are ready.' } });
  });

  await check('skipping voice setup is kept and recorded in the activity log', async () => {
    assert.equal(await ok('skip_voice_setup'), 'skipped');
    assert.equal(await ok('get_voice_setup_state'), 'skipped');
    assert.equal((await ok('get_voice_settings')).therapist, 'skipped');
    const log = await ok('list_activity_log', { input: {} });
    assert.ok(log.rows.some((row) => row.event === 'voice_setup_skipped'), JSON.stringify(log.rows.slice(0, 3)));
  });

  await check('client voice recognition is switched under the settings revision', async () => {
    assert.equal((await ok('get_voice_settings')).revision, revision);  // skipping moved no revision
    const off = await ok('save_voice_settings', { input: { expectedRevision: revision, clientVoiceRecognition: false } });
    assert.deepEqual(off, { revision: revision + 1, clientVoiceRecognition: false, therapist: 'skipped',
      therapistRevision: null, therapistSamples: 0 });
    assert.deepEqual(await e2e.invoke('save_voice_settings',
      { input: { expectedRevision: revision, clientVoiceRecognition: true } }), { error: changed });
    const on = await ok('save_voice_settings', { input: { expectedRevision: revision + 1, clientVoiceRecognition: true } });
    revision += 2;
    assert.equal(on.revision, revision);
    assert.equal((await ok('get_voice_settings')).clientVoiceRecognition, true);
  });

  await check('forgetting a voice that is not stored changes nothing', async () => {
    assert.deepEqual(await e2e.invoke('forget_voice_profile', { input: { expectedProfileRevision: 1 } }), { error: changed });
    assert.deepEqual(await e2e.invoke('forget_voice_profile', { input: { clientId: null, expectedProfileRevision: 1 } }),
      { error: changed });
    assert.equal((await ok('get_voice_settings')).revision, revision);
  });

  await check("a client's voice status is read by the command and shown in the client drawer", async () => {
    const client = await ok('create_client', { input: { name: 'Robin Example', reference: '', pronouns: '', email: '',
      phone: '', focus: '', notes: '', recordingPreference: 'Allowed' } });
    assert.deepEqual(await ok('get_client_voice_status', { input: { id: client.id } }),
      { profileRevision: null, samples: 0, recognised: false });
    assert.deepEqual(await e2e.invoke('get_client_voice_status', { input: { id: 'abc' } }),
      { error: { code: 'validation', message: 'Choose an available client.' } });
    await e2e.run('location.reload(); return true;');
    await waitFor('the workspace page', () => e2e.run(`return !!window.__TALVORIN_INTERNALS__ &&
      !['sign-in', undefined].includes(document.getElementById('screen')?.dataset.screen);`));
    await click('a[href="/clients"]');
    await click('.client-row');
    await waitFor('the voice status in the drawer', () => e2e.run(
      `return document.querySelector('.drawer')?.textContent.includes('No voice profile for this client.') ?? false;`));
    await e2e.screenshot('client-voice-status');
  });

  await e2e.finish();
} catch (error) {
  await e2e.finish(error);
}
