// End-to-end: the real `talvorin --automation`, signed in through the test identity provider, with a
// scripted engine put in the real worker's place (no model weights exist here). Two sessions are
// recorded from the test microphone and transcribed, each with the clinician speaking first and the
// client for over a minute. On each session's screen the clinician then reviews the speakers on the
// voice card (the first voice is you), declines the offer to learn the client's voice in one session
// and confirms it in the other, where a "Learning client voice" job stores the client's voice and the
// client's status follows. The commands behind the card are checked for their refusals too.
import assert from 'node:assert/strict';

import { E2E, finalTranscriptionAnswers, plantSpeechModels, scriptedEngine, waitFor, grantedConsents } from './app_session.mjs';

const frame = (type, body = {}) => ({ type, ...body });
const oneHot = (i) => Array.from({ length: 192 }, (_, j) => (j === i ? 1 : 0));
// Three voice vectors from the voice model the request names.
const embedded = { modelFingerprint: '$modelFingerprint', vectors: [oneHot(1), oneHot(2), oneHot(3)], loadMs: 1,
  embeddingMs: 1 };
// The clinician from 0.5 s to 5.5 s, the client from 6.5 s to 69 s: just over the minute of speech an
// offer needs, since every second of it is recorded in real time.
const words = [['Welcome', 0.5, 1.0, 0], ['back', 1.1, 5.5, 0], ['It', 6.5, 7.5, 1], ['helped', 7.6, 35.0, 1],
  ['a', 35.1, 36.0, 1], ['lot', 36.1, 69.0, 1]];
const { requests } = scriptedEngine({
  answers: {
    ...finalTranscriptionAnswers(words),
    beginLive: { reply: [frame('error', { message: 'not in this test' })] },
    'voice.embed': { reply: [frame('voiceEmbedded', { spans: 3, payload: embedded })] },
  },
});

const e2e = await E2E.start({ provider: true, sound: true });
const check = (name, body) => e2e.check(name, body);
const ok = (...a) => e2e.ok(...a);
const { click, keepLog, waitOn, waitScreen, screenshot } = e2e.page;
const changed = { code: 'conflict', message: 'The voice profile changed. Reload it before continuing.' };

const today = () => {
  const now = new Date();
  return [now.getFullYear(), now.getMonth() + 1, now.getDate()].map((n) => String(n).padStart(2, '0')).join('-');
};
// The voice card as the page shows it.
const card = () => e2e.run(`const card = document.getElementById('voice-review');
  return card ? { checked: card.dataset.checked === 'true', offer: card.dataset.offer === 'true',
    tracks: [...card.querySelectorAll('.voice-tracks-done li')].map((li) => ({ id: li.dataset.speakerId,
      person: li.dataset.person, name: li.querySelector('.grow')?.textContent ?? null })),
    error: card.querySelector('.field-error')?.textContent ?? null } : null;`);
async function openSession(id) {
  await click('a[href="/sessions"]');
  await waitScreen('sessions');
  await click(`.session-row[data-session="${id}"] a`);
  await waitScreen('session');
  await waitOn('the voice card', async () => (await card()) !== null, 30000);
}
// Says on the card that the first voice is the clinician's, and saves.
async function reviewOnCard(view) {
  const [clinician] = view.tracks;
  await waitOn('the review form', async () => (await card())?.checked === false);
  await click(`#voice-choice-${clinician.speakerId} option[value="therapist"]`);
  await screenshot('voice-review-form');
  await click('#save-voice-review');
  await waitOn('the reviewed speakers', async () => {
    const shown = await card();
    return shown?.checked && shown.tracks.find((t) => t.id === clinician.speakerId)?.person === 'therapist';
  });
}
const ended = (job) => job && ['Completed', 'Failed', 'Cancelled'].includes(job.status);

try {
  plantSpeechModels(e2e);
  await e2e.openApp();
  await e2e.signIn();
  await e2e.listen('recording-changed');

  let client;
  let microphone;
  const sessions = [];
  await check('two sessions are recorded for over a minute and transcribed', async () => {
    await waitFor('transcription to be available', async () => (await ok('model_status')).capabilities.transcription,
      60000);
    client = await ok('create_client', { input: { name: 'Robin Example', reference: '', pronouns: '', email: '',
      phone: '', focus: '', notes: '', recordingPreference: 'Allowed' } });
    microphone = await waitFor('the test microphone', async () =>
      (await ok('list_microphones')).find((m) => m.name === e2e.microphone), 30000);
    for (let i = 0; i < 2; i += 1) {
      const session = await ok('start_recording', { input: {
        clientId: client.id, type: 'Follow-up', date: today(), deviceId: microphone.id, consents: grantedConsents(client.id) } });
      await e2e.waitForEvent('recording-changed', (p) => p.recording.sessionId === session.id &&
        p.recording.phase === 'Recording' && p.recording.durationSeconds >= 72, 150000);
      await ok('finish_recording');
      const job = await waitFor('the transcription job to end', async () => {
        const found = (await ok('list_jobs')).find((j) => j.kind?.type === 'transcription' &&
          j.kind?.sessionId === session.id);
        return ended(found) ? found : undefined;
      }, 120000);
      assert.equal(job.status, 'Completed', JSON.stringify(job));
      sessions.push(session.id);
    }
  });

  let view;
  await check("a transcribed session's speakers are read, and nobody is named without an enrolled voice", async () => {
    view = await ok('get_session_voice', { input: { id: sessions[0] } });
    assert.equal(view.version.sessionId, sessions[0]);
    assert.equal(view.tracks.length, 2, JSON.stringify(view));
    const [clinician, speaker] = view.tracks;
    assert.equal(clinician.person, null);
    assert.equal(clinician.suggestedPerson, null);
    assert.equal(clinician.lineCount >= 1, true, JSON.stringify(clinician));
    assert.ok(speaker.talkSeconds > 60, JSON.stringify(speaker));
    assert.equal(view.clientOffer, null);
    // No voice check ran: there is no stored voice to compare with.
    assert.ok(!(await ok('list_jobs')).some((j) => j.kind?.type === 'voice_recognition'));
    assert.deepEqual(await e2e.invoke('get_session_voice', { input: { id: 'abc' } }),
      { error: { code: 'validation', message: 'Choose an available session.' } });
    assert.ok('error' in await e2e.invoke('review_voice_speakers', { input: { version: view.version, rows: [],
      extra: 1 } }));
  });

  await check('the clinician reviews the speakers on the voice card and is offered the client voice', async () => {
    // Signed in by command: the page opens the workspace when it is loaded again.
    await e2e.run('location.reload(); return true;');
    await waitScreen('dashboard', 120000);
    await keepLog();
    for (const id of sessions) {
      const current = await ok('get_session_voice', { input: { id } });
      await openSession(id);
      await reviewOnCard(current);
      await waitOn('the offer to learn the voice', async () => (await card())?.offer === true);
      if (id === sessions[0]) {
        await screenshot('voice-reviewed-with-offer');
        await e2e.run(`document.documentElement.dataset.theme = 'dark'; return true;`);
        await screenshot('voice-reviewed-with-offer-dark');
        await e2e.run(`delete document.documentElement.dataset.theme; return true;`);
      }
      const reviewed = await ok('get_session_voice', { input: { id } });
      assert.equal(reviewed.checked, true);
      assert.equal(reviewed.tracks[0].person, 'therapist');
      assert.equal(reviewed.tracks[0].method, 'confirmed');
      assert.equal(reviewed.version.speakerRevision, current.version.speakerRevision + 1);
      assert.equal(reviewed.clientOffer?.speakerId, current.tracks[1].speakerId, JSON.stringify(reviewed));
      assert.equal(reviewed.clientOffer.clientName, 'Robin Example');
      // The session's own speakers follow: the first voice is the clinician's own.
      assert.equal((await ok('get_session', { input: { id } })).selfSpeakerId, current.tracks[0].speakerId);
      if (id === sessions[0]) view = reviewed;
      // The old version no longer counts.
      assert.deepEqual(await e2e.invoke('review_voice_speakers', { input: { version: current.version,
        rows: [{ speakerId: current.tracks[0].speakerId, person: 'therapist' }] } }), { error: changed });
    }
    const log = await ok('list_activity_log', { input: {} });
    assert.ok(log.rows.some((row) => row.event === 'transcript_corrected'), JSON.stringify(log.rows.slice(0, 3)));
  });

  await check("declining the client's voice on the card hides the offer in that session", async () => {
    await openSession(sessions[0]);
    await waitOn('the offer', async () => (await card())?.offer === true);
    await click('#decline-client-voice');
    await waitOn('the offer to go', async () => (await card())?.offer === false);
    assert.equal((await ok('get_session_voice', { input: { id: sessions[0] } })).clientOffer, null);
    await screenshot('voice-offer-declined');
    assert.deepEqual(await e2e.invoke('dismiss_client_voice', { input: { version: view.version,
      neverForClient: false } }), { error: changed });
  });

  await check("confirming the client's voice learns it in a job and the client is recognised", async () => {
    const offered = await ok('get_session_voice', { input: { id: sessions[1] } });
    const offer = offered.clientOffer;
    assert.ok(offer, JSON.stringify(offered));
    assert.deepEqual(await e2e.invoke('confirm_client_voice', { input: { version: offered.version,
      speakerId: offer.speakerId, consentGranted: false, expectedConsentSequence: offer.consentSequence } }),
    { error: { code: 'validation', message: "Confirm the client's voice recognition consent before continuing." } });
    await openSession(sessions[1]);
    await waitOn('the offer', async () => (await card())?.offer === true);
    // The offered voice can be heard first: the player goes to its preview and plays.
    await click('#listen-client-voice');
    await waitOn('the preview to play', async () => e2e.run(`const p = document.getElementById('player');
      return p.dataset.playing === 'true' && Number(p.dataset.time) >= ${offer.previewStartSeconds} - 0.5;`));
    await click('#play');
    await waitOn('the preview to pause', async () => e2e.run(`return document.getElementById('player').dataset.playing === 'false';`));
    // Learning waits for the client's consent to be confirmed.
    assert.equal(await e2e.run(`return document.getElementById('learn-client-voice').disabled;`), true);
    await click('#client-voice-consent');
    await screenshot('client-voice-offer');
    await click('#learn-client-voice');
    // The card marks the client before it has read the client's name back: wait for both.
    await waitOn('the client to be named', async () => {
      const track = (await card())?.tracks.find((t) => t.id === offer.speakerId);
      return track?.person === 'client' && track.name === 'Robin Example' && !(await card()).offer;
    }, 60000);
    const shown = await card();
    assert.equal(shown.error, null);
    assert.equal(shown.tracks.find((t) => t.id === offer.speakerId).name, 'Robin Example');
    const confirmed = await ok('get_session_voice', { input: { id: sessions[1] } });
    assert.equal(confirmed.tracks[1].person, 'client');
    assert.equal(confirmed.tracks[1].name, 'Robin Example');
    assert.equal(confirmed.clientOffer, null);
    const job = (await ok('list_jobs')).find((j) => j.kind?.type === 'voice_learning');
    assert.equal(job?.status, 'Completed', JSON.stringify(job));
    assert.equal(job.label, 'Learning client voice');
    assert.equal(job.detail, 'Client voice saved.');
    const embeds = requests().filter((r) => r.type === 'voice.embed');
    assert.equal(embeds.length, 1, JSON.stringify(requests().map((r) => r.type)));
    const status = await ok('get_client_voice_status', { input: { id: client.id } });
    assert.equal(status.samples, 3, JSON.stringify(status));
    assert.equal(status.recognised, true);
    await screenshot('client-voice-learned');
  });

  await check('the page logged no errors', async () => {
    assert.deepEqual(await e2e.page.log(), []);
  });

  await e2e.finish();
} catch (error) {
  await e2e.finish(error);
}
