// A session's page under load, in the real `talvorin --automation` signed in through the test identity
// provider; every figure is measured in the page with performance.now() beside a baseline in the same
// page, so the ratio holds whatever the machine's load:
// - the transcript view of a two-hour session's 20,000 words (the scripted engine transcribes a short
//   recording into them): the time from the route to its lines shown, beside the same lines rendered
//   as plain <p> elements; then scrolled through, frame by frame, with long tasks counted (by the
//   browser's own observer where it has one, else as frames more than 50 ms apart), beside the same
//   scroll of the plain lines;
// - the note editor holding a note at the document limits (1,024 nodes; its JSON the byte limit less
//   the room the typed characters take): the latency of each typed character, from the input to the
//   editor's state, its change handler and layout done, beside the same characters typed into a
//   plain textarea of the note's text.
// Usage (inside scripts/lib/with-test-services, with the e2e environment the CMake target sets):
// node ui_session_bench.mjs [runs] [keystrokes]
import assert from 'node:assert/strict';
import { E2E, draftingAnswers, finalTranscriptionAnswers, plantSpeechModels, scriptedEngine, summaryModel,
  waitFor } from '../../tests/e2e/app_session.mjs';

const [runsText = '3', keysText = '300'] = process.argv.slice(2);
const runs = Number(runsText);
const keystrokes = Number(keysText);
const WORDS = 20000;
const SPAN = 2;
const BYTE_LIMIT = 131072;
const NODE_LIMIT = 1024;

// Two speakers taking turns of twenty words. The worker's reply must lie within the audio it was sent,
// so the words of two hours are squeezed into the first two seconds of a short recording: the view
// renders the same 20,000 words and 1,000 turns either way.
const vocabulary = ['I', 'keep', 'waking', 'early', 'and', 'then', 'the', 'day', 'feels', 'longer', 'than', 'it', 'should'];
const words = Array.from({ length: WORDS }, (_, i) => {
  const start = (i * SPAN) / WORDS;
  return [vocabulary[i % vocabulary.length], start, start + SPAN / WORDS / 2, Math.floor(i / 20) % 2];
});
const frame = (type, body = {}) => ({ type, ...body });
const draft = { kind: 'draft', subjective: [{ text: 'The client keeps waking early.', cite: ['L1'] }], objective: [], assessment: [],
  plan: [{ text: 'Keep a sleep diary.', cite: ['L2'] }] };
// A speaker turn per block of twenty words, so that each block is a line of its own.
const transcription = finalTranscriptionAnswers(words);
const result = transcription.audioEnd.reply.find((f) => f.type === 'transcribeResult');
result.speakerTurns = Array.from({ length: WORDS / 20 }, (_, turn) =>
  ({ channel: turn % 2, start: words[turn * 20][1], end: words[turn * 20 + 19][2] }));
const engine = scriptedEngine({ answers: {
  ...transcription,
  ...draftingAnswers(draft),
  beginLive: { reply: [frame('error', { message: 'not in this benchmark' })] },
} });
const summary = summaryModel(engine);

// Root, 510 paragraphs of one bold text each and a last one of a hard break and a plain text where
// the typing goes: 1,024 nodes, padded to the byte limit less the room the typed characters need.
function noteAtLimits(room) {
  const paragraphs = Array.from({ length: (NODE_LIMIT - 4) / 2 }, () =>
    ({ type: 'paragraph', content: [{ type: 'text', text: 'The client described the week.', marks: [{ type: 'bold' }] }] }));
  const doc = { type: 'doc', content: [...paragraphs, { type: 'paragraph', content: [{ type: 'hardBreak' }, { type: 'text', text: 'Typed:' }] }] };
  const deficit = BYTE_LIMIT - room - JSON.stringify(doc).length;
  for (let i = 0; i < deficit; i += 1) paragraphs[i % paragraphs.length].content[0].text += i % 7 === 0 ? ' ' : 'a';
  const count = (node) => 1 + (node.content ?? []).reduce((sum, child) => sum + count(child), 0);
  assert.equal(count(doc), NODE_LIMIT);
  assert.equal(JSON.stringify(doc).length, BYTE_LIMIT - room);
  return doc;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const p95 = (values) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * 0.95))];
const ms = (value) => `${value.toFixed(1).padStart(7)} ms`;

// In the page: scrolls `scroller` to its end a screen per frame, counting long tasks.
const SCROLL = `
async function scrollThrough(scroller) {
  const observed = [];
  let observer = null;
  if (PerformanceObserver.supportedEntryTypes?.includes('longtask')) {
    observer = new PerformanceObserver((list) => observed.push(...list.getEntries().map((e) => e.duration)));
    observer.observe({ type: 'longtask' });
  }
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  scroller.scrollTop = 0;
  let last = await frame();
  const start = last;
  const gaps = [];
  while (scroller.scrollTop + scroller.clientHeight < scroller.scrollHeight - 1) {
    scroller.scrollTop += scroller.clientHeight;
    const now = await frame();
    gaps.push(now - last);
    last = now;
  }
  observer?.disconnect();
  return { observer: !!observer, longTasks: observer ? observed.length : gaps.filter((g) => g > 50).length,
    frames: gaps.length, worstFrame: Math.max(0, ...gaps), total: last - start };
}
function scrollerOf(node) {
  for (let n = node.parentElement; n; n = n.parentElement) {
    const style = getComputedStyle(n);
    if (/(auto|scroll)/.test(style.overflowY) && n.scrollHeight > n.clientHeight) return n;
  }
  return document.scrollingElement;
}`;

const e2e = await E2E.start({ provider: true, sound: true });
const ok = (...a) => e2e.ok(...a);
const { click, waitOn } = e2e.page;
try {
  summary.plant(e2e);
  plantSpeechModels(e2e);
  await e2e.openApp();
  await e2e.page.signIn();

  await waitFor('transcription and drafting to be available', async () => {
    const { capabilities } = await ok('model_status');
    return capabilities.transcription && capabilities.summary;
  }, 60000);
  const client = await e2e.createClient('Robin Example');
  const session = await e2e.recordSession(client, { seconds: SPAN + 1, timeoutMs: 300000 });

  // The transcript view: warmed once, then each run from the session list to the lines shown.
  await e2e.page.openSession(session.id);
  // The view may paint its first screen before the rest: it is warm once every line is in.
  const transcript = await ok('get_transcript', { input: { id: session.id } });
  const lines = transcript.lines.length;
  await waitOn('the transcript lines', async () => (await e2e.run(`return document.querySelectorAll('.t-line').length;`)) >= lines
    || undefined, 120000);
  const shown = [];
  const scrolls = [];
  for (let i = 0; i < runs; i += 1) {
    await click('a[href="/sessions"]');
    await e2e.page.waitScreen('sessions');
    shown.push(await e2e.run(`${SCROLL}
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve(performance.now())));
      // The view is shown once a frame has been painted with real lines from its top to its bottom
      // (or to the list's end): the frame after the one that found them.
      const filled = () => {
        const all = document.querySelectorAll('.t-line');
        if (!all.length) return false;
        const last = all[all.length - 1];
        if (all.length < arguments[1] && !last.textContent.trim()) return false;
        const view = scrollerOf(all[0]).getBoundingClientRect();
        return all.length >= arguments[1] || last.getBoundingClientRect().bottom >= Math.min(view.bottom, innerHeight);
      };
      const start = performance.now();
      document.querySelector('.session-row[data-session="' + arguments[0] + '"] a').click();
      return (async () => {
        let found = false;
        let first = null;
        let last = await frame();
        let worst = 0;
        while (document.querySelectorAll('.t-line').length < arguments[1]) {
          if (first === null && found) first = last - start;
          if (!found) found = filled();
          const now = await frame();
          if (first !== null) worst = Math.max(worst, now - last);
          last = now;
        }
        const now = await frame();
        if (first !== null) worst = Math.max(worst, now - last);
        return { all: now - start, first: first ?? now - start, worst };
      })();`, [session.id, lines]));
    scrolls.push(await e2e.run(`${SCROLL}
      return scrollThrough(scrollerOf(document.querySelector('.t-line')));`));
  }
  // A line far down opened from a link, as a search result opens it: in view and marked in the first
  // frame that shows any line.
  const far = transcript.lines[Math.floor(lines * 0.8)];
  await click('a[href="/sessions"]');
  await e2e.page.waitScreen('sessions');
  const jump = await e2e.run(`
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve(performance.now())));
    const link = document.createElement('a');
    link.href = arguments[0];
    document.body.append(link);
    const start = performance.now();
    link.click();
    link.remove();
    return (async () => {
      while (performance.now() - start < 60000) {
        await frame();
        if (!document.querySelector('.t-line')) continue;
        const line = document.querySelector('.t-line.t-target');
        const box = line?.getBoundingClientRect();
        const found = { target: line?.dataset.lineId ?? null, inView: !!box && box.top >= 0 && box.bottom <= innerHeight,
          count: document.querySelectorAll('.t-line').length };
        return { ...found, ms: (await frame()) - start };
      }
      return null;
    })();`, [`/sessions/${session.id}?tab=transcript&line=${encodeURIComponent(far.id)}&at=${far.startSeconds}`]);
  assert.ok(jump, 'the far line opened');
  await waitOn('the whole list again', async () => (await e2e.run(`return document.querySelectorAll('.t-line').length;`)) >= lines
    || undefined, 60000);

  // The commands the route waits on, each through the page's bridge: a part of the route's time.
  const commands = ['get_session', 'get_transcript', 'get_playback_info'];
  const fetched = Object.fromEntries(commands.map((name) => [name, []]));
  for (let i = 0; i < runs * 3; i += 1) {
    for (const name of commands) {
      const took = await e2e.run(`const start = performance.now();
        return window.__TALVORIN_INTERNALS__.invoke(arguments[0], { input: { id: arguments[1] } })
          .then(() => performance.now() - start, (error) => String(error));`, [name, session.id]);
      assert.equal(typeof took, 'number', `${name}: ${took}`);
      fetched[name].push(took);
    }
  }
  // The baseline: the same lines as plain paragraphs in a scrolling box of the same place and size.
  const plain = [];
  const plainScrolls = [];
  for (let i = 0; i < runs; i += 1) {
    const sample = await e2e.run(`${SCROLL}
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      const texts = [...document.querySelectorAll('.t-line')].map((line) => line.textContent);
      const box = scrollerOf(document.querySelector('.t-line')).getBoundingClientRect();
      return (async () => {
        const start = performance.now();
        const host = document.createElement('div');
        Object.assign(host.style, { position: 'fixed', left: box.left + 'px', top: box.top + 'px', width: box.width + 'px',
          height: box.height + 'px', overflowY: 'auto', background: 'white', zIndex: 10000 });
        for (const text of texts) {
          const p = document.createElement('p');
          p.textContent = text;
          host.append(p);
        }
        document.body.append(host);
        await frame();
        const shown = performance.now() - start;
        const scroll = await scrollThrough(host);
        host.remove();
        return { shown, scroll };
      })();`);
    plain.push(sample.shown);
    plainScrolls.push(sample.scroll);
  }

  // The note editor: a draft, replaced through the editor's own save command by a note at the limits.
  await click('#tab-summary');
  await waitOn('the drafting form', async () => e2e.run(`return !!document.getElementById('create-summary');`));
  await e2e.page.choose('#note-format', 'soap');
  await click('#create-summary');
  await waitOn('the draft', async () => (await ok('get_summary', { input: { id: session.id } })).kind === 'draft', 120000);
  const stored = await ok('get_summary', { input: { id: session.id } });
  await ok('save_summary_edits', { input: { sessionId: session.id, document: noteAtLimits(keystrokes),
    expectedRevision: stored.draft.revision } });
  await click('a[href="/sessions"]');
  await e2e.page.waitScreen('sessions');
  await e2e.page.openSession(session.id);
  await click('#tab-summary');
  await waitOn('the note at the limits in the editor', async () => e2e.run(`
    return document.querySelectorAll('#note-document p').length === ${(NODE_LIMIT - 2) / 2};`), 60000);

  // Each character inserted where the caret is, as the browser does for a typed key, then timed to the
  // editor's update and a fresh layout. The same page types into a textarea of the note's text.
  const TYPE = `
    const tick = () => new Promise((resolve) => setTimeout(resolve, 0));
    async function typeInto(field, count) {
      const samples = [];
      for (let i = 0; i < count; i += 1) {
        const start = performance.now();
        document.execCommand('insertText', false, 'abcdefghij'[i % 10]);
        await tick();
        field.getBoundingClientRect();
        void document.body.offsetHeight;
        samples.push(performance.now() - start);
      }
      return samples;
    }`;
  const editor = await e2e.run(`${TYPE}
    const field = document.getElementById('note-document');
    field.focus();
    const selection = getSelection();
    selection.selectAllChildren(field.querySelector('p:last-of-type'));
    selection.collapseToEnd();
    return (async () => {
      await tick();
      const before = field.textContent.length;
      const samples = await typeInto(field, arguments[0]);
      await tick();
      return { samples, typed: field.textContent.length - before };
    })();`, [keystrokes]);
  assert.equal(editor.typed, keystrokes, 'every character reached the editor');
  const textarea = await e2e.run(`${TYPE}
    const field = document.createElement('textarea');
    field.value = document.getElementById('note-document').innerText;
    Object.assign(field.style, { position: 'fixed', inset: '10%', zIndex: 10000 });
    document.body.append(field);
    field.focus();
    field.setSelectionRange(field.value.length, field.value.length);
    return (async () => {
      const before = field.value.length;
      const samples = await typeInto(field, arguments[0]);
      const typed = field.value.length - before;
      field.remove();
      return { samples, typed };
    })();`, [keystrokes]);
  assert.equal(textarea.typed, keystrokes, 'every character reached the textarea');

  const observer = scrolls[0].observer ? 'the long-task observer' : 'frames over 50 ms (no long-task observer here)';
  console.log(`build: ${process.env.TALVORIN_BUILD_TYPE ?? "unknown"}${process.env.TALVORIN_BUILD_TYPE === "Sanitize" ? " (sanitizers slow the application, not the baselines: read the ratios with that in mind)" : ""}`);
  console.log(`transcript: ${WORDS} words (a two-hour session's count), ${lines} lines; ${runs} runs`);
  const all = shown.map((s) => s.all);
  const first = shown.map((s) => s.first);
  console.log(`  route -> first screen shown median ${ms(median(first))} (goal under 200 ms; its real lines painted top to bottom)`);
  console.log(`  route -> all ${lines} lines     median ${ms(median(all))} (the whole list, after one more frame)`);
  console.log(`  worst frame from the first screen to the whole list ${ms(Math.max(...shown.map((s) => s.worst)))}`
    + ' (the second pass\'s long task)');
  const marked = jump.target === far.id && jump.inView;
  console.log(`  line ${Math.floor(lines * 0.8) + 1} of ${lines} opened from a link: ${marked ? 'in view and marked' : 'NOT in view and marked'}`
    + ` in the first frame with lines (${jump.count} lines in it), at ${ms(jump.ms)}`);
  for (const name of commands) console.log(`  of which ${name.padEnd(18)} median ${ms(median(fetched[name]))} (through the bridge)`);
  console.log(`  plain <p> baseline         median ${ms(median(plain))}   ratio first screen ${(median(first) / median(plain)).toFixed(2)},`
    + ` all lines ${(median(all) / median(plain)).toFixed(2)}`);
  const worst = (list) => Math.max(...list.map((s) => s.worstFrame));
  const tasks = (list) => Math.max(...list.map((s) => s.longTasks));
  console.log(`  scrolled through: long tasks (${observer}) at most ${tasks(scrolls)} in ${scrolls[0].frames} frames,`
    + ` worst frame ${ms(worst(scrolls))} (goal: none)`);
  console.log(`  plain <p> baseline scroll: long tasks at most ${tasks(plainScrolls)} in ${plainScrolls[0].frames} frames,`
    + ` worst frame ${ms(worst(plainScrolls))}`);
  console.log(`note editor: ${NODE_LIMIT} nodes, ${BYTE_LIMIT - keystrokes} bytes before typing; ${keystrokes} keystrokes`);
  console.log(`  editor    median ${ms(median(editor.samples))}  p95 ${ms(p95(editor.samples))} (goal under 16 ms)`);
  console.log(`  textarea  median ${ms(median(textarea.samples))}  p95 ${ms(p95(textarea.samples))} (baseline)`);
  console.log(`  ratio     median ${(median(editor.samples) / median(textarea.samples)).toFixed(2)}`
    + `  p95 ${(p95(editor.samples) / p95(textarea.samples)).toFixed(2)}`);
  await e2e.finish();
} catch (error) {
  await e2e.finish(error);
}
