// End-to-end: a session's transcript page on the real `talvorin --automation`, signed in through the
// test identity provider, driven as a clinician would. A recording made elsewhere is imported while
// the speech models are missing, so its page offers "Transcribe" and shows the refusal; after a
// restart with the models (a scripted engine in the real worker's place) the page starts the
// transcription and shows the transcript. Then: play (time advances, the current line follows, the
// audio is never held in a file), seek by a word, by the shortcuts and by the buttons, correct a line
// under its edit lease (an empty line refused beside the field), rename the speakers and choose the
// clinician's own. Every state is saved as a screenshot in the test output.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, readlinkSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';

import { answerFileDialog, E2E, finalTranscriptionAnswers, plantSpeechModels, processesWithHome, requirePrograms,
  scriptedEngine, users, waitFor, grantedConsents } from './app_session.mjs';

requirePrograms('xdotool', 'ffmpeg');
// Four turns spread over a minute of audio, each word with its own time.
const turns = [
  [0, 1.0, 'Last time we talked about keeping a sleep diary'],
  [1, 12.0, 'I did it most days and brought it along'],
  [0, 30.0, 'How did that go for you this week'],
  [1, 44.0, 'Mostly waking up around three and not getting back to sleep'],
  [1, 70.0, 'It has been a hard few weeks at work with the new rota and the early shifts nearly every day'],
  [1, 110.0, 'I keep going over the handover in my head and wondering what I might have missed on the ward'],
  // Past the player's first window of audio (three minutes).
  [0, 183.0, 'Shall we pick this up next week'],
];
const words = turns.flatMap(([channel, start, text]) =>
  text.split(' ').map((word, i) => [word, start + i * 0.4, start + i * 0.4 + 0.35, channel]));
// The engine reports each turn on its own (the helper's one span per channel would cover the session).
const answers = finalTranscriptionAnswers(words);
answers.audioEnd.reply.at(-1).speakerTurns = turns.map(([channel, start, text]) =>
  ({ channel, start, end: start + (text.split(' ').length - 1) * 0.4 + 0.35 }));
scriptedEngine({ answers });

const e2e = await E2E.start({ provider: true, sound: true });
const check = (name, body) => e2e.check(name, body);
const ok = (...a) => e2e.ok(...a);
const { click, text, keepLog, waitOn, waitScreen, screenshot } = e2e.page;

const today = () => new Date().toISOString().slice(0, 10);

// Keys pressed as a person would, through the driver's input actions.
const KEY = { shift: '\uE008', control: '\uE009', left: '\uE012', right: '\uE014', space: '\uE00D' };
async function press(...chord) {
  const down = chord.map((value) => ({ type: 'keyDown', value }));
  const up = [...chord].reverse().map((value) => ({ type: 'keyUp', value }));
  await e2e.request('POST', `/session/${e2e.session}/actions`, { actions: [{ type: 'key', id: 'keys', actions: [...down, ...up] }] });
  await e2e.request('DELETE', `/session/${e2e.session}/actions`);
}
// The pointer moved onto an element, as a person's does before a click.
async function hover(css) {
  const element = await e2e.page.element(css);
  await e2e.request('POST', `/session/${e2e.session}/actions`, { actions: [{ type: 'pointer', id: 'mouse',
    parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', origin: { 'element-6066-11e4-a52e-4f735466cecf': element }, x: 0, y: 0 }] }] });
  await e2e.request('DELETE', `/session/${e2e.session}/actions`);
}
// Replaces a field's text: everything selected, then typed over.
async function retype(css, value) {
  await click(css);
  const id = await e2e.page.element(css);
  await e2e.request('POST', `/session/${e2e.session}/element/${id}/value`, { text: `${KEY.control}a${KEY.control}${value}` });
}

// `time` is the session's time the player shows; the element itself plays one window of it.
const audio = () => e2e.run(`const a = document.getElementById('session-audio');
  const line = document.querySelector('.t-line[aria-current]');
  const player = document.getElementById('player');
  return a && player ? { time: Number(player.dataset.time), elementTime: a.currentTime, paused: a.paused,
    src: a.currentSrc, error: a.error?.code ?? null,
    ready: a.readyState, line: line?.dataset.lineId ?? null,
    playing: document.getElementById('player')?.dataset.playing } : null;`);
// Waits until `test` holds for the player's state; a timeout names the state the player was last in.
async function waitAudio(what, test, ms) {
  let seen;
  try {
    return await waitOn(what, async () => {
      seen = await audio();
      return test(seen);
    }, ms);
  } catch (error) {
    const clicks = await e2e.run('return window.__e2eClicks ?? [];').catch(() => []);
    throw new Error(`${error.message}; the player last read ${JSON.stringify(seen)}; the last clicks: ${JSON.stringify(clicks)}`);
  }
}
async function pause() {
  if ((await audio()).paused) return;
  await click('#play');
  await waitOn('paused', async () => (await audio()).paused);
}
const lines = () => e2e.run(`return [...document.querySelectorAll('.t-line')].map((l) => ({ id: l.dataset.lineId,
  start: Number(l.dataset.start), text: l.querySelector('.t-text')?.textContent ?? null,
  speaker: l.querySelector('.chip')?.textContent ?? null, corrected: !!l.querySelector('.t-corrected') }));`);

// Files the web view's processes hold open where a media engine spools audio: /var/tmp, a temporary
// file unlinked while open (as a download buffer is), or anything named like session audio.
function spooledMedia() {
  const found = [];
  for (const pid of processesWithHome(e2e.home)) {
    let fds = [];
    try {
      if (!/WebKit/.test(readFileSync(`/proc/${pid}/cmdline`, 'latin1'))) continue;
      fds = readdirSync(`/proc/${pid}/fd`);
    } catch { continue; }
    for (const fd of fds) {
      try {
        const target = readlinkSync(`/proc/${pid}/fd/${fd}`);
        const unlinkedTemporary = /^\/tmp\/.* \(deleted\)$/.test(target);
        if (/^\/var\/tmp\//.test(target) || unlinkedTemporary || /WebKit-Media|queue2|\.wav/i.test(target)) found.push(target);
      } catch {
        // closed meanwhile
      }
    }
  }
  return found;
}

async function openSession(id) {
  await click('a[href="/sessions"]');
  await waitScreen('sessions');
  await click(`.session-row[data-session="${id}"] a`);
  await waitScreen('session');
}

const tone = join(e2e.folder, 'Follow-up.mp3');
const made = spawnSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
  'sine=frequency=440:sample_rate=44100:duration=200', '-c:a', 'libmp3lame', '-b:a', '96k', tone], { encoding: 'utf8' });
if (made.status !== 0) throw new Error(`ffmpeg: ${made.stderr}`);

let session;
try {
  await e2e.openApp();
  await keepLog();
  e2e.useAccount(users.alex);
  await click('#sign-in');
  await waitScreen('dashboard', 120000);

  await check('an imported session whose models are missing shows why "Transcribe" cannot start yet, before any click', async () => {
    const client = await ok('create_client', { input: { name: 'Jordan Reyes', reference: '', pronouns: '', email: '',
      phone: '', focus: '', notes: '', recordingPreference: 'Allowed' } });
    await e2e.startCommand('pick', 'pick_audio');
    await answerFileDialog(e2e, 'Choose audio recording', tone);
    const picked = await e2e.outcome('pick');
    assert.ok(picked.value, JSON.stringify(picked));
    session = await ok('create_session', { input: { clientId: client.id, audioToken: picked.value.token,
      type: 'Follow-up', date: today(), consents: grantedConsents(client.id) } });
    await waitFor('the import to end', async () => (await ok('get_session', { input: { id: session.id } })).status === 'Audio ready',
      180000, 250);
    await e2e.run('location.reload(); return true;');
    await waitScreen('dashboard', 120000);
    // The model card says what works meanwhile.
    await waitOn('what works meanwhile', async () => (await text('#models-meanwhile'))?.includes('Meanwhile you can record, import audio and write notes'));
    await screenshot('dashboard-models-missing');
    await openSession(session.id);
    await waitOn('the transcribe button', async () => (await text('#transcription-start')) !== null);
    await waitOn('the client named in the heading', async () => (await text('.session-head h1')) === 'Jordan Reyes');
    await waitOn('the reason beside the button', async () =>
      /The recording (is|and your notes are) kept/.test((await text('#transcription-blocked')) ?? ''));
    assert.equal(await e2e.run(`return document.getElementById('start-transcription').disabled;`), true, 'Transcribe waits for the models');
    assert.equal(await text('#transcription-start .field-error'), null, 'nothing is refused after a click');
    await screenshot('session-transcribe-waiting');
  });

  await check('with the models in place the page starts the transcription and shows the transcript', async () => {
    await e2e.quitApp();
    plantSpeechModels(e2e);
    await e2e.openApp();
    await keepLog();
    await waitScreen('dashboard', 120000);
    await waitFor('transcription to be available', async () => (await ok('model_status')).capabilities.transcription, 60000);
    await openSession(session.id);
    // The page hears of the models by its own event, which can come after the command's answer, and a
    // click on the button while it still waits does nothing.
    await waitOn('Transcribe to be enabled', async () =>
      (await e2e.run(`return document.getElementById('start-transcription')?.disabled ?? null;`)) === false);
    await click('#start-transcription');
    await waitOn('the transcript', async () => (await lines()).length >= 3, 180000);
    const shown = await lines();
    const stored = await ok('get_transcript', { input: { id: session.id } });
    assert.deepEqual(shown.map((l) => l.text), stored.lines.map((l) => l.text));
    assert.equal(stored.lines.map((l) => l.text).join(' '), turns.map(([, , t]) => t).join(' '));
    assert.equal(await e2e.run(`return document.getElementById('screen').dataset.status;`), 'Needs review');
    await screenshot('transcript');
  });

  await check('play: the audio plays from memory, its time advances and the current line follows', async () => {
    // The media engine's load failures that the player got over, counted for the log.
    // And where the last clicks landed, for a wait that times out after one.
    await e2e.run(`window.__e2eMediaErrors = 0;
      document.getElementById('session-audio').addEventListener('error', () => { window.__e2eMediaErrors += 1; });
      window.__e2eClicks = [];
      document.addEventListener('click', (event) => {
        const line = event.target.closest?.('.t-line')?.dataset.lineId ?? null;
        window.__e2eClicks = [...window.__e2eClicks.slice(-3), { target: event.target.getAttribute?.('class') || event.target.tagName, line }];
      }, true);
      return true;`);
    await click('#play');
    const started = await waitOn('the audio to play', async () => {
      const now = await audio();
      return now && !now.paused && now.time > 0.3 ? now : false;
    }, 60000).catch(async (error) => { throw new Error(`${error.message}; the element: ${JSON.stringify(await audio())}`); });
    assert.match(started.src, /^blob:/);
    await waitOn('the time to advance', async () => (await audio()).time > started.time + 0.5);
    assert.deepEqual(spooledMedia(), [], 'no audio file is held open');
    const first = (await lines())[0];
    await waitOn('the first line to be the current one once it starts', async () => {
      const now = await audio();
      return now.time > first.start + 0.2 && now.line === first.id;
    });
    await screenshot('playing');
  });

  await check('seek: a word click, the shortcuts and the buttons land where they say', async () => {
    // Seeks are checked paused: where one lands then holds still however slow the machine is.
    await pause();
    const shown = await lines();
    const third = shown[2];
    // The first word of the third line starts that line; a line shows its words as the pointer comes.
    await hover(`.t-line[data-line-id="${third.id}"] .t-text`);
    await click(`.t-line[data-line-id="${third.id}"] .word`);
    await waitAudio('the seek to the word',
      (now) => now.time >= third.start - 0.05 && now.time < third.start + 3 && now.line === third.id);
    await screenshot('seeked-to-word');
    // A word further into the fourth line lands past its start.
    const fourth = shown[3];
    await hover(`.t-line[data-line-id="${fourth.id}"] .t-text`);
    await e2e.page.element(`.t-line[data-line-id="${fourth.id}"] .word`);
    const word = await e2e.run(`const w = document.querySelectorAll('.t-line[data-line-id="${fourth.id}"] .word')[4];
      return Number(w.dataset.start);`);
    assert.ok(word > fourth.start, `${word} after ${fourth.start}`);
    await click(`.t-line[data-line-id="${fourth.id}"] .word:nth-of-type(5)`);
    await waitAudio('the seek into the line',
      (now) => now.time >= word - 0.05 && now.time < word + 3 && now.line === fourth.id);
    // Shift Left goes back 10 seconds, into the third line; the back button 10 more.
    const before = (await audio()).time;
    await press(KEY.shift, KEY.left);
    await waitAudio('the shortcut back',
      (now) => now.time >= before - 10.5 && now.time < before - 7 && now.line === third.id);
    const mid = (await audio()).time;
    await click('#seek-back');
    await waitAudio('the button back', (now) => now.time >= mid - 10.5 && now.time < mid - 7);
    const back = (await audio()).time;
    await press(KEY.shift, KEY.right);
    await waitAudio('the shortcut forward', (now) => now.time >= back + 9.5 && now.time < back + 13);
    // Space plays and pauses outside text fields and buttons (a focused button takes its own Space).
    await click('#speakers-title');
    const paused = (await audio()).time;
    await press(KEY.space);
    await waitAudio('playing from Space', (now) => !now.paused && now.time > paused + 0.3);
    await press(KEY.space);
    await waitOn('paused by Space', async () => (await audio()).paused);
    await click('#play');
    await waitOn('playing from the button', async () => !(await audio()).paused);
    await click('#play');
    await waitOn('paused by the button', async () => (await audio()).paused);
    assert.deepEqual(spooledMedia(), []);
  });

  await check('playing on from a click late in the waveform crosses into the next window of audio', async () => {
    await pause();
    const last = (await lines()).at(-1);
    const waveform = await e2e.page.element('.waveform');
    const width = await e2e.run(`return document.querySelector('.waveform').getBoundingClientRect().width;`);
    const info = await ok('get_playback_info', { input: { id: session.id } });
    const at = 178 / info.durationSeconds;
    await e2e.request('POST', `/session/${e2e.session}/actions`, { actions: [{ type: 'pointer', id: 'mouse',
      parameters: { pointerType: 'mouse' }, actions: [
        { type: 'pointerMove', origin: { 'element-6066-11e4-a52e-4f735466cecf': waveform }, x: Math.round((at - 0.5) * width), y: 0 },
        { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }] }] });
    await e2e.request('DELETE', `/session/${e2e.session}/actions`);
    await waitOn('the seek near the end of the first window', async () => {
      const now = await audio();
      return now.time > 175 && now.time < 181;
    });
    const before = (await audio()).src;
    await click('#play');
    const crossed = await waitAudio('playback past the window',
      (now) => (!now.paused && now.time > 183.3 && now.line === last.id ? now : false), 60000);
    assert.notEqual(crossed.src, before, 'the next window is its own blob');
    assert.match(crossed.src, /^blob:/);
    assert.ok(crossed.elementTime < 10, `the element plays the second window from its start: ${crossed.elementTime}`);
    await screenshot('next-window');
    await click('#play');
    await waitOn('paused', async () => (await audio()).paused);
  });

  await check('a line is corrected under its edit lease; an empty line is refused beside the field', async () => {
    const second = (await lines())[1];
    await click(`.t-line[data-line-id="${second.id}"] .t-edit`);
    await waitOn('the editor with its lease', () => e2e.run(
      `const t = document.getElementById('line-text'); return !!t && !t.disabled;`));
    await screenshot('line-editing');
    await retype('#line-text', ' ');
    await click('#save-line');
    await waitOn('the refusal', async () => (await text('#line-error')) === 'Transcript message cannot be empty.');
    await screenshot('line-refused');
    await retype('#line-text', 'I did it most nights and brought it along');
    await click('#save-line');
    await waitOn('the corrected line', async () => {
      const now = (await lines()).find((l) => l.id === second.id);
      return now?.text === 'I did it most nights and brought it along' && now.corrected;
    });
    const stored = (await ok('get_transcript', { input: { id: session.id } })).lines.find((l) => l.id === second.id);
    assert.equal(stored.text, 'I did it most nights and brought it along');
    assert.equal(stored.originalText, 'I did it most days and brought it along');
    assert.equal(stored.textCorrected, true);
    // The lease went back with the editor: a new one can be taken and given back.
    const lease = await ok('begin_transcript_edit', { input: { id: session.id } });
    await ok('end_transcript_edit', { input: { leaseId: lease.id } });
    await screenshot('line-corrected');
  });

  await check('the speakers are renamed and the clinician chooses their own', async () => {
    const before = await ok('get_session', { input: { id: session.id } });
    assert.ok(before.speakers.length >= 2, JSON.stringify(before.speakers));
    const [me, them] = before.speakers;
    await click('#edit-speakers');
    await waitOn('the speakers dialog', async () => !!(await e2e.page.find(`#speaker-name-${me.id}`)));
    await retype(`#speaker-name-${me.id}`, 'Dr Amara Lindqvist');
    await retype(`#speaker-name-${them.id}`, 'Jordan Reyes');
    await click(`.speaker-row[data-speaker-id="${me.id}"] input[type="radio"]`);
    await screenshot('speakers-dialog');
    await click('#save-speakers');
    await waitOn('the renamed speakers', async () => {
      const names = new Set((await lines()).map((l) => l.speaker));
      return names.has('Dr Amara Lindqvist') && names.has('Jordan Reyes');
    });
    const after = await ok('get_session', { input: { id: session.id } });
    assert.equal(after.selfSpeakerId, me.id);
    assert.deepEqual(after.speakers.map((s) => s.name).slice(0, 2), ['Dr Amara Lindqvist', 'Jordan Reyes']);
    assert.match(await text(`#speakers li[data-speaker-id="${me.id}"]`), /you/);
    await screenshot('speakers-renamed');
  });
  console.log(`e2e: media load failures the player retried: ${await e2e.run('return window.__e2eMediaErrors ?? 0;')}`);
  assert.deepEqual(await e2e.page.log(), []);
} catch (error) {
  await e2e.finish(error);
}
await e2e.finish();
