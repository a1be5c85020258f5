// Exporting a client's records on the real application, signed in through the test identity
// provider: a client with an imported recording (transcribed by the scripted engine) and a
// notes-only session is exported from the client drawer into a folder chosen in the folder
// dialog, and every file of the new folder is read back; the audio decodes to the stored length.
// A second export while the chooser is open is refused, a dismissed chooser writes nothing, and
// the export runs again into another folder. An export killed while it writes leaves the client's
// records in a hidden folder; the next start removes it and says so once.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';

import { E2E, answerFileDialog, answerFolderDialog, dialogWindow, finalTranscriptionAnswers, plantSpeechModels,
  requirePrograms, scriptedEngine, users, waitFor, xdotool, grantedConsents } from './app_session.mjs';

requirePrograms('xdotool', 'ffmpeg', 'ffprobe');
scriptedEngine({ answers: finalTranscriptionAnswers([['Welcome', 0.2, 0.6, 0], ['back', 0.7, 1.0, 0],
  ['Thank', 1.4, 1.6, 1], ['you', 1.65, 1.9, 1]]) });
const e2e = await E2E.start({ provider: true });
const check = (name, body) => e2e.check(name, body);
const ok = (...a) => e2e.ok(...a);
const { click, type, waitOn, waitScreen, screenshot } = e2e.page;

const today = () => new Date().toISOString().slice(0, 10);
const run = (program, ...args) => {
  const done = spawnSync(program, args, { encoding: 'buffer', maxBuffer: 64 * 1024 * 1024 });
  if (done.status !== 0) throw new Error(`${program}: ${done.stderr}`);
  return done.stdout;
};
const ended = (what, type, sessionId) => waitFor(what, async () => {
  const found = (await ok('list_jobs')).find((job) => job.kind?.type === type && job.kind?.sessionId === sessionId);
  return found && !['Queued', 'Running', 'Waiting'].includes(found.status) ? found : false;
}, 180000, 250);
const mode = (path) => statSync(path).mode & 0o777;
const refusal = (reply) => reply.error?.message;

const tone = join(e2e.folder, 'Session tone.wav');
run('ffmpeg', '-nostdin', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=7',
  '-c:a', 'pcm_s16le', tone);
const chosen = join(e2e.folder, 'exports');
mkdirSync(chosen, { mode: 0o700 });

try {
  plantSpeechModels(e2e);
  await e2e.openApp();
  await waitScreen('sign-in');
  e2e.useAccount(users.alex);
  await click('#sign-in');
  await waitScreen('dashboard', 120000);
  await e2e.page.keepLog();
  let client;
  let recorded;
  let notesOnly;

  await check('the client has an imported, transcribed recording and a notes-only session', async () => {
    await click('a[href="/clients"]');
    await waitScreen('clients');
    await click('#add-client');
    await type('#client-name', 'Robin Export');
    await type('#client-notes', 'Prefers mornings.');
    await click('#client-save');
    await waitOn('the client drawer', async () => (await e2e.page.find('#client-export')) !== undefined);
    client = (await ok('list_clients')).clients.find((c) => c.name === 'Robin Export');
    await e2e.startCommand('pick', 'pick_audio');
    await answerFileDialog(e2e, 'Choose audio recording', tone);
    const picked = await e2e.outcome('pick');
    assert.ok(picked.value?.token, JSON.stringify(picked));
    recorded = await ok('create_session', { input: { clientId: client.id, audioToken: picked.value.token,
      type: 'Follow-up', date: today(), consents: grantedConsents(client.id) } });
    assert.equal((await ended('the import', 'audio_import', recorded.id)).status, 'Completed');
    await waitFor('transcription to be available', async () => (await ok('model_status')).capabilities.transcription,
      60000);
    assert.equal((await ended('the transcription', 'transcription', recorded.id)).status, 'Completed');
    notesOnly = await ok('create_notes_session', { input: { clientId: client.id, type: 'Check-in', date: today() } });
  });

  await check('the command refuses an unconfirmed export and a malformed client id before any dialog', async () => {
    assert.equal(refusal(await e2e.invoke('export_client_records',
      { input: { clientId: 'nope', plaintextConfirmed: false } })),
    'Confirm that this client export will not be encrypted.');
    assert.equal(refusal(await e2e.invoke('export_client_records',
      { input: { clientId: 'nope', plaintextConfirmed: true } })),
    'Client ID is not a valid identifier.');
  });

  const folder = join(chosen, `Robin Export records ${today()}`);
  await check('the records are exported from the client drawer into the chosen folder', async () => {
    await click('#client-export');
    await screenshot('export-confirmation');
    await click('#client-export-confirm');
    await dialogWindow(e2e, 'Export client records');
    // One export at a time: the open chooser holds it.
    assert.equal(refusal(await e2e.invoke('export_client_records',
      { input: { clientId: client.id, plaintextConfirmed: true } })),
    'Client records are already being exported. Finish or cancel that export first.');
    await answerFolderDialog(e2e, 'Export client records', chosen);
    await waitOn('the export to be reported', async () =>
      (await e2e.run('return document.querySelector(".toast")?.textContent ?? "";')).includes(
        "Robin Export's records were exported."), 120000);
    await screenshot('exported');
    assert.deepEqual(readdirSync(chosen), [`Robin Export records ${today()}`]);
  });

  await check('every file of the folder holds the client\'s records', async () => {
    assert.equal(mode(folder), 0o700);
    assert.deepEqual(readdirSync(folder).sort(), ['README.txt', 'client.json', 'sessions']);
    const readme = readFileSync(join(folder, 'README.txt'), 'utf8');
    assert.ok(readme.startsWith('Talvorin client records\n\nThis export is not encrypted. Store it securely.\n'));
    assert.equal(readme.split('\n').length, 17);
    const clients = (await ok('list_clients')).clients;
    const clientJson = readFileSync(join(folder, 'client.json'), 'utf8');
    assert.ok(clientJson.startsWith(`{\n  "id": "${client.id}",\n  "name": "Robin Export",\n`) && clientJson.endsWith('\n}\n'),
      clientJson);
    assert.deepEqual(JSON.parse(clientJson), clients.find((c) => c.id === client.id));

    const sessions = join(folder, 'sessions');
    const first = join(sessions, `${today()} ${recorded.id}`);
    const second = join(sessions, `${today()} ${notesOnly.id}`);
    assert.deepEqual(readdirSync(sessions).sort(), [`${today()} ${recorded.id}`, `${today()} ${notesOnly.id}`].sort());
    assert.deepEqual(readdirSync(first).sort(), ['audio.m4a', 'provenance.json', 'session.json', 'transcript.json',
      'transcript.txt']);
    const session = await ok('get_session', { input: { id: recorded.id } });
    assert.deepEqual(JSON.parse(readFileSync(join(first, 'session.json'), 'utf8')), session);
    const transcript = await ok('get_transcript', { input: { id: recorded.id } });
    const stored = JSON.parse(readFileSync(join(first, 'transcript.json'), 'utf8'));
    assert.deepEqual(stored.lines, transcript.lines);
    assert.deepEqual(stored.speakers, session.speakers);
    const text = readFileSync(join(first, 'transcript.txt'), 'utf8');
    assert.ok(text.startsWith(`Talvorin transcript\nFollow-up \u00B7 ${today()}\n\n[`), text);
    for (const line of transcript.lines) {
      const name = session.speakers.find((s) => s.id === line.speaker)?.name ?? 'Unassigned speaker';
      assert.ok(text.includes(`[${line.time}] ${name}: ${line.text}\n\n`), text);
    }
    assert.ok(text.includes('Welcome back'), text);

    const provenance = JSON.parse(readFileSync(join(first, 'provenance.json'), 'utf8'));
    assert.deepEqual(Object.keys(provenance), ['audio', 'captureMode', 'notes', 'schemaVersion', 'sessionId',
      'transcript']);
    assert.equal(provenance.captureMode, 'Uploaded');
    assert.equal(provenance.sessionId, recorded.id);
    assert.deepEqual(provenance.notes, []);
    assert.equal(provenance.audio.sampleRate, 48000);
    // The audio is the stored AAC, remuxed: it decodes to exactly the stored length.
    const audio = join(first, 'audio.m4a');
    const codec = run('ffprobe', '-v', 'error', '-select_streams', 'a:0', '-show_entries', 'stream=codec_name,channels',
      '-of', 'csv=p=0', audio).toString().trim();
    assert.equal(codec, 'aac,1');
    // The priming is cut by the file's edit list; the decoder of the ffmpeg tool keeps the padding
    // of the last AAC frame (fewer than 1024 samples) that the edit list leaves out.
    const duration = run('ffprobe', '-v', 'error', '-show_entries', 'format=duration', '-of', 'default=nw=1:nk=1',
      audio).toString();
    assert.equal(duration, `${(provenance.audio.pcmFrames / 48000).toFixed(6)}\n`);
    const decoded = run('ffmpeg', '-nostdin', '-v', 'error', '-i', audio, '-f', 's16le', '-ac', '1', '-ar', '48000', '-')
      .length / 2;
    assert.ok(decoded >= provenance.audio.pcmFrames && decoded < provenance.audio.pcmFrames + 1024,
      `${decoded} samples decoded of ${provenance.audio.pcmFrames}`);
    assert.ok(Math.abs(provenance.audio.pcmFrames / 48000 - 7) < 0.05, `${provenance.audio.pcmFrames} frames`);

    assert.deepEqual(readdirSync(second).sort(), ['provenance.json', 'session.json']);
    assert.deepEqual(JSON.parse(readFileSync(join(second, 'provenance.json'), 'utf8')), { audio: null,
      captureMode: 'NotesOnly', notes: [], schemaVersion: 1, sessionId: notesOnly.id, transcript: null });
    for (const dir of [sessions, first, second]) assert.equal(mode(dir), 0o700, dir);
    for (const dir of [folder, first, second]) {
      for (const name of readdirSync(dir)) {
        if (!statSync(join(dir, name)).isDirectory()) assert.equal(mode(join(dir, name)), 0o600, name);
      }
    }
  });

  await check('a dismissed chooser writes nothing; the export runs again into another folder', async () => {
    await e2e.startCommand('dismissed', 'export_client_records',
      { input: { clientId: client.id, plaintextConfirmed: true } });
    const id = await dialogWindow(e2e, 'Export client records');
    await xdotool(e2e.state.display, ['windowfocus', '--sync', id]);
    await xdotool(e2e.state.display, ['key', 'Escape']);
    assert.deepEqual(await e2e.outcome('dismissed'), { value: 'cancelled' });
    assert.deepEqual(readdirSync(chosen), [`Robin Export records ${today()}`]);

    // The id is taken with white space around it and in capitals.
    const again = join(e2e.folder, 'again');
    mkdirSync(again, { mode: 0o700 });
    await e2e.startCommand('again', 'export_client_records',
      { input: { clientId: ` ${client.id.toUpperCase()} `, plaintextConfirmed: true } });
    await answerFolderDialog(e2e, 'Export client records', again);
    assert.deepEqual(await e2e.outcome('again'), { value: 'saved' });
    assert.deepEqual(readdirSync(again), [`Robin Export records ${today()}`]);
    assert.deepEqual(readdirSync(join(again, `Robin Export records ${today()}`, 'sessions')).sort(),
      readdirSync(join(folder, 'sessions')).sort());
    const { rows } = await ok('list_activity_log', { input: {} });
    assert.deepEqual(rows.filter((row) => row.event === 'client_records_exported')
      .map((row) => [row.objectKind, row.objectId, row.objectName]),
    [['client', client.id, 'Robin Export'], ['client', client.id, 'Robin Export']]);
    assert.deepEqual(await e2e.page.log(), []);
  });

  await check('an export killed part-way is removed at the next start, which says so once', async () => {
    const notice = "A client records export did not finish; its unfinished folder, with the client's records, was " +
      'removed. Export the client records again.';
    const records = join(e2e.dataDir, 'client-exports');
    const staged = (dir) => readdirSync(dir).filter((name) => /^\.talvorin-records-[A-Za-z0-9]{6}$/.test(name));
    let killed;
    // The kill lands while the recorded session's audio is remuxed, after its records were written;
    // an export that finished first is tried again into a new folder.
    for (let attempt = 1; !killed && attempt <= 3; attempt += 1) {
      const into = join(e2e.folder, `killed-${attempt}`);
      mkdirSync(into, { mode: 0o700 });
      await e2e.startCommand(`killed-${attempt}`, 'export_client_records',
        { input: { clientId: client.id, plaintextConfirmed: true } });
      await answerFolderDialog(e2e, 'Export client records', into);
      const written = await waitFor('the export to stage its first session or finish', () => {
        const names = readdirSync(into);
        const staging = staged(into)[0];
        if (staging && existsSync(join(into, staging, 'sessions', `${today()} ${recorded.id}`, 'transcript.txt'))) {
          return { staging };
        }
        return names.some((name) => name.startsWith('Robin Export records')) ? { finished: true } : false;
      }, 120000, 5);
      if (written.staging) {
        await e2e.killApp();
        killed = { into, staging: written.staging };
      }
    }
    assert.ok(killed, 'every export finished before it could be killed');
    const left = join(killed.into, killed.staging);
    assert.ok(existsSync(join(left, 'client.json')), 'the cut export left the records in the clear');
    assert.equal(readdirSync(records).length, 1);

    await e2e.openApp();
    await waitScreen('dashboard', 120000);
    await waitOn('the recovery notice', async () => (await e2e.page.text('#recovery-notice')) === notice);
    await screenshot('export-recovery-notice');
    assert.deepEqual(readdirSync(killed.into), []);
    assert.deepEqual(readdirSync(records), []);
    assert.deepEqual(await e2e.invoke('take_recovery_notice'), { value: null });
    await e2e.quitApp();
    await e2e.openApp();
    await waitScreen('dashboard', 120000);
    assert.deepEqual(await e2e.invoke('take_recovery_notice'), { value: null });
  });
} catch (error) {
  await e2e.finish(error);
}
await e2e.finish();
