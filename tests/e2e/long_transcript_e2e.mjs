// End-to-end: a transcript too long for one paint, on the real `talvorin --automation`, signed in
// through the test identity provider, with the scripted engine in the real worker's place. The view
// opens on the lines around where it opens and the rest follow: every line ends up there in order, a
// line far down opened from a link is marked and in view from the first frame on and stays in view
// while the lines above it arrive, and a line that came late still shows its words and seeks.
import assert from 'node:assert/strict';

import { E2E, finalTranscriptionAnswers, plantSpeechModels, scriptedEngine, waitFor } from './app_session.mjs';

// Four hundred turns of five words, squeezed into the first two seconds of a short recording (the
// engine's reply must lie within the audio it was sent).
const TURNS = 400;
const WORDS = TURNS * 5;
const SPAN = 2;
const vocabulary = ['sleep', 'comes', 'late', 'most', 'nights'];
const words = Array.from({ length: WORDS }, (_, i) => {
  const start = (i * SPAN) / WORDS;
  return [vocabulary[i % vocabulary.length], start, start + SPAN / WORDS / 2, Math.floor(i / 5) % 2];
});
const answers = finalTranscriptionAnswers(words);
answers.audioEnd.reply.find((f) => f.type === 'transcribeResult').speakerTurns = Array.from({ length: TURNS }, (_, turn) =>
  ({ channel: turn % 2, start: words[turn * 5][1], end: words[turn * 5 + 4][2] }));
scriptedEngine({ answers });

const e2e = await E2E.start({ provider: true, sound: true });
const check = (name, body) => e2e.check(name, body);
const ok = (...a) => e2e.ok(...a);
const { click, waitOn, screenshot } = e2e.page;

// In the page: follows `start()` frame by frame until the first frame that shows a line, and reports
// what that frame held.
const FIRST_FRAME = `
async function firstFrame(start) {
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  start();
  for (let i = 0; i < 3600; i += 1) {
    await frame();
    const all = document.querySelectorAll('.t-line');
    if (!all.length) continue;
    const target = document.querySelector('.t-line.t-target');
    const box = target?.getBoundingClientRect();
    return { count: all.length, target: target?.dataset.lineId ?? null,
      inView: !!box && box.top >= 0 && box.bottom <= innerHeight };
  }
  return null;
}`;
const shownIds = () => e2e.run(`return [...document.querySelectorAll('.t-line')].map((l) => l.dataset.lineId);`);
const inView = (id) => e2e.run(`const box = document.querySelector('.t-line[data-line-id="' + arguments[0] + '"]')?.getBoundingClientRect();
  return !!box && box.top >= 0 && box.bottom <= innerHeight;`, [id]);

try {
  plantSpeechModels(e2e);
  await e2e.openApp();
  await e2e.page.signIn();
  await waitFor('transcription to be available', async () => (await ok('model_status')).capabilities.transcription, 60000);
  const session = await e2e.recordSession(await e2e.createClient('Robin Example'), { seconds: 3 });
  const transcript = await ok('get_transcript', { input: { id: session.id } });
  const ids = transcript.lines.map((line) => line.id);
  assert.equal(ids.length, TURNS);
  const whole = async () => (await shownIds()).length === ids.length;

  await check('the view opens on its first lines, then holds every line in the transcript\'s order', async () => {
    await click('a[href="/sessions"]');
    await e2e.page.waitScreen('sessions');
    const first = await e2e.run(`${FIRST_FRAME}
      return firstFrame(() => document.querySelector('.session-row[data-session="' + arguments[0] + '"] a').click());`,
    [session.id]);
    assert.ok(first && first.count > 0 && first.count < ids.length, JSON.stringify(first));
    await waitOn('every line', whole, 60000);
    assert.deepEqual(await shownIds(), ids);
    await screenshot('long-transcript');
  });

  const far = transcript.lines[320];
  await check('a line far down opened from a link is marked and in view from the first frame, and stays there', async () => {
    await click('a[href="/sessions"]');
    await e2e.page.waitScreen('sessions');
    const first = await e2e.run(`${FIRST_FRAME}
      return firstFrame(() => {
        const link = document.createElement('a');
        link.href = arguments[0];
        document.body.append(link);
        link.click();
        link.remove();
      });`, [`/sessions/${session.id}?tab=transcript&line=${encodeURIComponent(far.id)}&at=${far.startSeconds}`]);
    assert.equal(first?.target, far.id, JSON.stringify(first));
    assert.ok(first.inView && first.count < ids.length, JSON.stringify(first));
    // The lines above it arrive last, each chunk with the view held where it was.
    await waitOn('every line', whole, 60000);
    assert.deepEqual(await shownIds(), ids);
    assert.ok(await inView(far.id), 'the line stays in view');
    await screenshot('far-line-opened');
  });

  await check('a line that came in a later chunk shows its words at the pointer and its time seeks there', async () => {
    const late = transcript.lines[100];
    const line = `.t-line[data-line-id="${late.id}"]`;
    await e2e.run(`document.querySelector(arguments[0]).scrollIntoView({ block: 'center' });`, [line]);
    const element = await e2e.page.element(`${line} .t-text`);
    await e2e.request('POST', `/session/${e2e.session}/actions`, { actions: [{ type: 'pointer', id: 'mouse',
      parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', origin: { 'element-6066-11e4-a52e-4f735466cecf': element }, x: 0, y: 0 }] }] });
    await e2e.request('DELETE', `/session/${e2e.session}/actions`);
    await waitOn('its words', async () => (await e2e.run(`return document.querySelectorAll(arguments[0]).length;`,
      [`${line} .word`])) === 5);
    await click(`${line} .t-time`);
    await waitOn('the seek to the line', async () => {
      const time = Number(await e2e.run(`return document.getElementById('player')?.dataset.time;`));
      return Math.abs(time - late.startSeconds) < 0.05;
    });
  });
  assert.deepEqual(await e2e.page.log(), []);
} catch (error) {
  await e2e.finish(error);
}
await e2e.finish();
