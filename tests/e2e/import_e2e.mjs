// End-to-end: the real `talvorin --automation`, signed in through the test identity provider, imports
// recordings made elsewhere. The file is chosen in the native file dialog (answered with xdotool), the
// session is created with the selection token, the import job runs to "Audio is ready." and the page's
// web view reads the audio over the media scheme (its length, the first MiB, a range in the middle). A file that is not audio is refused when chosen, and an import cut off by a killed
// application is failed with its reason at the next start. A finished import hands its session to the
// final transcription, answered by a scripted engine in the real worker's place.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { answerFileDialog, E2E, finalTranscriptionAnswers, plantSpeechModels, requirePrograms, scriptedEngine, users,
  waitFor, grantedConsents } from './app_session.mjs';

requirePrograms('xdotool', 'ffmpeg');
const engine = scriptedEngine({ answers: finalTranscriptionAnswers([['Welcome', 0.2, 0.6, 0], ['back', 0.7, 1.0, 0],
  ['Thank', 1.4, 1.6, 1], ['you', 1.65, 1.9, 1]]) });
const e2e = await E2E.start({ provider: true });
const check = (name, body) => e2e.check(name, body);
const ok = (...a) => e2e.ok(...a);

const today = () => new Date().toISOString().slice(0, 10);
const clientFields = (name) => ({ name, reference: '', pronouns: '', email: '', phone: '', focus: '', notes: '',
  recordingPreference: 'Allowed' });

function ffmpeg(...args) {
  const run = spawnSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', ...args], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`ffmpeg: ${run.stderr}`);
}

const chooseInDialog = (path) => answerFileDialog(e2e, 'Choose audio recording', path);

async function pick(path) {
  await e2e.startCommand('pick', 'pick_audio');
  await chooseInDialog(path);
  return e2e.outcome('pick');
}

// The person's hands on the page.
const { click } = e2e.page;
const screen = () => e2e.run(`const s = document.getElementById('screen');
  return s ? { name: s.dataset.screen, session: s.dataset.session ?? null } : null;`);

const jobOf = async (type, sessionId) =>
  (await ok('list_jobs')).find((job) => job.kind?.type === type && job.kind?.sessionId === sessionId);
const importJob = (sessionId) => jobOf('audio_import', sessionId);
const ended = (what, type, sessionId) => waitFor(what, async () => {
  const found = await jobOf(type, sessionId);
  return found && !['Queued', 'Running', 'Waiting'].includes(found.status) ? found : false;
}, 180000, 250);

let client;
const tone = join(e2e.folder, 'Session tone.mp3');
const long = join(e2e.folder, 'Long session.wav');
const letter = join(e2e.folder, 'letter.wav');
ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100:duration=95', '-c:a', 'libmp3lame', '-b:a', '96k', tone);
ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=300:sample_rate=48000:duration=1500', '-c:a', 'pcm_s16le', long);
writeFileSync(letter, 'Dear colleague, this is not a recording.\n'.repeat(100));

try {
  plantSpeechModels(e2e);
  await e2e.openApp();
  await e2e.signIn(users.alex);
  client = await ok('create_client', { input: clientFields('Robin Import') });
  await e2e.listen('jobs-changed');

  let imported;
  await check('a file chosen in the dialog becomes a session whose import job ends "Audio is ready."', async () => {
    const picked = await pick(tone);
    assert.ok('value' in picked, JSON.stringify(picked));
    assert.match(picked.value.token, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(picked.value.name, 'Session tone.mp3');
    assert.equal(picked.value.durationSeconds, 95);
    // An input refused before the admission leaves the token unspent.
    const noConsent = await e2e.invoke('create_session', { input: { clientId: client.id,
      audioToken: picked.value.token, type: 'Follow-up', date: today(), consents: [] } });
    assert.equal(noConsent.error?.message, 'Record consent for transcription and analysis first.');
    imported = await ok('create_session', { input: { clientId: client.id, audioToken: picked.value.token,
      type: 'Follow-up', date: today(), consents: grantedConsents(client.id) } });
    assert.equal(imported.status, 'Importing');
    const job = await waitFor('the import job to end', async () => {
      const found = await importJob(imported.id);
      return found && !['Queued', 'Running'].includes(found.status) ? found : false;
    }, 180000, 250);
    assert.equal(job.status, 'Completed', JSON.stringify(job));
    assert.equal(job.detail, 'Audio is ready.');
    await e2e.waitForEvent('jobs-changed', (payload) => JSON.stringify(payload).includes('Audio is ready.'));
    const retried = await e2e.invoke('retry_job', { input: { id: job.id } });
    assert.deepEqual(retried.error, { code: 'conflict', message: "This job can't be tried again." });
    const spent = await e2e.invoke('create_session', { input: { clientId: client.id, audioToken: picked.value.token,
      type: 'Follow-up', date: today(), consents: grantedConsents(client.id) } });
    assert.equal(spent.error?.message, 'This audio selection has expired. Choose the audio file again.');
  });

  await check('the imported session is then transcribed, from the audio the import kept', async () => {
    await waitFor('transcription to be available', async () => (await ok('model_status')).capabilities.transcription,
      60000);
    const job = await ended('the transcription job to end', 'transcription', imported.id);
    assert.equal(job.status, 'Completed', JSON.stringify(job));
    assert.equal(job.detail, 'Transcript ready.');
    const transcript = await ok('get_transcript', { input: { id: imported.id } });
    assert.equal(transcript.lines.map((line) => line.text).join(' '), 'Welcome back Thank you',
      JSON.stringify(transcript));
    assert.equal((await ok('get_session', { input: { id: imported.id } })).transcriptReady, true);
    // The 95 seconds went to the engine as the 16-bit copy kept during the conversion.
    const sent = engine.requests().filter((r) => r.type === 'audioChunk');
    assert.ok(sent.length > 0 && sent.every((r) => r.sampleFormat === 'pcm16'), JSON.stringify(sent.slice(0, 3)));
    const total = sent.reduce((sum, r) => sum + r.samples, 0);
    assert.ok(Math.abs(total - 95 * 16000) <= 1600, `${total} samples were sent`);
  });

  await check('get_playback_info gives the imported duration and the waveform overview', async () => {
    const info = await ok('get_playback_info', { input: { id: imported.id } });
    assert.ok(Math.abs(info.durationSeconds - 95) < 0.05, `duration ${info.durationSeconds}`);
    assert.equal(info.peaks.length, 100);
    assert.ok(info.peaks.every((p) => p > 0.05 && p <= 1), JSON.stringify(info.peaks));
  });

  await check('the page reads the session audio over the media scheme in byte ranges, a seek into the middle too',
    async () => {
      const answers = await e2e.run(`const url = 'talvorin-media://session/' + arguments[0];
        const get = async (range, method = 'GET') => {
          const response = await fetch(url, { method, headers: range ? { Range: range } : {} });
          const body = new Uint8Array(await response.arrayBuffer());
          return { status: response.status, length: response.headers.get('content-length'),
            range: response.headers.get('content-range'), type: response.headers.get('content-type'),
            bytes: body.length, head: String.fromCharCode(...body.slice(0, 4)),
            nonzero: body.some((b) => b !== 0) };
        };
        const head = await get(null, 'HEAD');
        const total = Number(head.length);
        const middle = 44 + 2 * Math.floor((total - 44) / 4);
        return { head, first: await get(null), middle: await get('bytes=' + middle + '-' + (middle + 9999)),
          total, middleAt: middle, refused: await get('bytes=' + total + '-') };`, [imported.id]);
      const { head, first, middle, refused, total, middleAt } = answers;
      assert.equal(head.status, 200, JSON.stringify(head));
      assert.equal(head.type, 'audio/wav');
      assert.ok(Math.abs((total - 44) / 2 / 48000 - 95) < 0.05, `total ${total}`);
      assert.equal(first.status, 206);
      assert.equal(first.bytes, 1048576);
      assert.equal(first.head, 'RIFF');
      assert.equal(first.range, `bytes 0-1048575/${total}`);
      assert.equal(middle.status, 206, JSON.stringify(middle));
      assert.equal(middle.range, `bytes ${middleAt}-${middleAt + 9999}/${total}`);
      assert.equal(middle.bytes, 10000);
      assert.ok(middle.nonzero, 'the middle of the tone is not silent');
      assert.equal(refused.status, 416);
      assert.equal(refused.range, `bytes */${total}`);
    });

  await check('a file that is not audio is refused when chosen and no token is issued', async () => {
    const refused = await pick(letter);
    assert.deepEqual(refused.error, { code: 'audio_unsupported',
      message: 'Choose a WAV, MP3, M4A, FLAC, AIFF or OGG file.' });
  });

  await check('the new-session page uploads a file chosen in the dialog and opens the new session', async () => {
    await e2e.run('location.reload(); return true;');
    await waitFor('the workspace page', async () => !['sign-in', undefined].includes((await screen())?.name));
    await e2e.page.openNewSession();
    for (const who of ['therapist', 'client']) {
      for (const scope of ['recording', 'transcriptionAndAnalysis']) await click(`#consent-${who}-${scope}`);
    }
    // The note under Start recording changes with the last tick, and the buttons below it move.
    await e2e.page.waitOn('the consent taken', () => e2e.run(
      "return document.getElementById('screen')?.textContent.includes('The consent above is saved with the session.');"));
    await click('#upload-audio');
    await chooseInDialog(tone);
    const opened = await waitFor('the screen of the new session', async () => {
      const shown = await screen();
      return shown?.name === 'session' && shown.session !== imported.id ? shown.session : false;
    }, 60000);
    const job = await ended('its import job to end', 'audio_import', opened);
    assert.equal(job.status, 'Completed', JSON.stringify(job));
    // The page follows the session past its import, whether or not its transcription has begun.
    await waitFor('the session page to show the audio ready', () => e2e.run(`const text =
      document.getElementById('screen')?.textContent ?? '';
      return ['Audio ready', 'Transcribing', 'Needs review'].some((status) => text.includes(status));`), 30000);
    await e2e.screenshot('imported-session');
  });

  await check('an import cut off by a killed application is failed with its reason at the next start', async () => {
    const picked = await pick(long);
    assert.ok('value' in picked, JSON.stringify(picked));
    const session = await ok('create_session', { input: { clientId: client.id, audioToken: picked.value.token,
      type: 'Check-in', date: today(), consents: grantedConsents(client.id) } });
    await waitFor('the long import to be under way', async () => {
      const job = await importJob(session.id);
      return job?.status === 'Running' && job.progress >= 1;
    }, 180000, 200);
    const running = await importJob(session.id);
    const paused = await e2e.invoke('pause_job', { input: { id: running.id } });
    assert.deepEqual(paused.error, { code: 'conflict', message: 'Only summary and transcription jobs can be paused here.' });
    await e2e.killApp();
    await e2e.openApp();
    assert.equal((await ok('account_status')).status, 'signedIn');
    assert.equal((await ok('bootstrap_workspace')).vault.state, 'ready');
    const after = await ok('get_session', { input: { id: session.id } });
    assert.equal(after.status, 'Import failed');
    assert.equal(after.failureReason, 'Audio preparation was interrupted. Choose the file again.');
    const refused = await e2e.invoke('get_playback_info', { input: { id: session.id } });
    assert.ok(refused.error, JSON.stringify(refused));
    // The earlier import and its transcript are untouched.
    assert.equal((await ok('get_session', { input: { id: imported.id } })).transcriptReady, true);
  });
} catch (error) {
  await e2e.finish(error);
}
await e2e.finish();
