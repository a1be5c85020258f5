// The restore preview of a large backup in the real `talvorin --automation`, signed in through the
// test identity provider: a workspace of one client and many notes-only sessions (10,000 by
// default) is backed up, then the backup is chosen and checked with its key in Settings > Backups
// as a person does it. Measured in the page with performance.now(): from the moment the
// verify_backup reply reaches the page to the first frame that shows the preview's counts, beside a
// baseline in the same page: the same reply's counts written into a plain element and painted.
// Usage (inside scripts/lib/with-test-services, with the e2e environment the CMake target sets):
// node restore_preview_bench.mjs [sessions] [runs]
import { mkdirSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { E2E, answerFolderDialog, answerOpenDialog, today, waitFor } from '../../tests/e2e/app_session.mjs';

const [sessionsText = '10000', runsText = '5'] = process.argv.slice(2);
const SESSIONS = Number(sessionsText);
const runs = Number(runsText);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// In the page: notes the time each verify_backup reply arrives, before the page's own handler runs.
const TIMING = `
if (!window.__verifyTimes) {
  window.__verifyTimes = [];
  const bridge = window.__TALVORIN_INTERNALS__;
  const invoke = bridge.invoke.bind(bridge);
  bridge.invoke = (command, args) => {
    const reply = invoke(command, args);
    if (command !== 'verify_backup') return reply;
    return reply.then((value) => { window.__verifyTimes.push({ at: performance.now(), value }); return value; });
  };
}
return true;`;

const e2e = await E2E.start({ provider: true });
const { click, type, waitOn } = e2e.page;
const shown = (css) => e2e.run('return !!document.querySelector(arguments[0]);', [css]);
try {
  await e2e.openApp();
  await e2e.page.signIn();
  const client = await e2e.createClient('Robin Example');
  console.log(`creating ${SESSIONS} sessions…`);
  // In batches of 50 at once, each batch one script (a script may run for 30 seconds at most).
  let made = 0;
  for (let i = 0; i < SESSIONS; i += 50) {
    made += await e2e.run(`
      const [clientId, count, date] = arguments;
      const invoke = window.__TALVORIN_INTERNALS__.invoke;
      const batch = Array.from({ length: count }, () => invoke('create_notes_session', { input: { clientId, type: 'Check-in', date } }));
      return (await Promise.all(batch)).length;`, [client.id, Math.min(50, SESSIONS - i), today()]);
    if (i % 1000 === 0) console.log(`  ${made} sessions`);
  }
  if (made !== SESSIONS) throw new Error(`made ${made} sessions`);

  const reveal = await e2e.ok('begin_recovery_key', { input: { action: 'create' } });
  const groups = reveal.key.split('-');
  await e2e.ok('confirm_recovery_key', { input: { id: reveal.id,
    answers: reveal.confirmationGroups.map((n) => groups[n - 1]) } });
  const folder = join(e2e.folder, 'backups');
  mkdirSync(folder, { mode: 0o700 });
  await e2e.startCommand('folder', 'choose_backup_destination');
  await answerFolderDialog(e2e, 'Choose backup folder', folder);
  await e2e.outcome('folder');
  await e2e.listen('jobs-changed');
  const job = await e2e.ok('back_up_now');
  await e2e.waitForEvent('jobs-changed', (payload) => payload.jobs.some((j) => j.id === job.id && j.status === 'Completed'), 600000);
  const backup = join(folder, readdirSync(folder)[0]);

  await click('a[href="/settings"]');
  await e2e.page.waitScreen('settings');
  await click('#settings-backups');
  await waitOn('the backups section', () => shown('#restore-check'));
  await e2e.run(TIMING);
  const page = [];
  const plain = [];
  for (let i = 0; i < runs; i += 1) {
    await click('#restore-check');
    await click('#restore-choose');
    await answerOpenDialog(e2e, 'Choose a Talvorin backup', backup);
    await type('#restore-key', reveal.key);
    // Watches for the preview from before the click: the first frame after its counts are in.
    await e2e.run(`
      window.__shownAt = null;
      const observer = new MutationObserver(() => {
        if (!document.querySelector('#restore-counts [data-count=sessions] dt')) return;
        observer.disconnect();
        requestAnimationFrame(() => requestAnimationFrame(() => { window.__shownAt = performance.now(); }));
      });
      observer.observe(document.body, { childList: true, subtree: true });
      return true;`);
    await click('#restore-verify');
    const sample = await waitFor('the preview', () => e2e.run(`
      const reply = window.__verifyTimes.at(-1);
      return window.__shownAt && reply ? { page: window.__shownAt - reply.at, value: reply.value } : null;`), 600000);
    if (sample.value.sessions !== SESSIONS) throw new Error(`preview sessions ${sample.value.sessions}`);
    page.push(sample.page);
    // The baseline: the same counts written into a plain element and painted, in the same page.
    plain.push(await e2e.run(`
      const value = arguments[0];
      const start = performance.now();
      const box = document.createElement('div');
      box.textContent = [value.clients, value.sessions, value.notes].map((n) => n.toLocaleString('en-GB')).join(' ');
      document.body.appendChild(box);
      return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
        const took = performance.now() - start;
        box.remove();
        resolve(took);
      })));`, [sample.value]));
    await click('#restore-done');
    await waitOn('the dialog closed', async () => !(await shown('dialog[open]')));
  }
  const shownMs = median(page);
  const baseline = median(plain);
  console.log(`restore preview of ${SESSIONS} sessions: reply -> counts shown  median ${shownMs.toFixed(1)} ms over ${runs} runs (goal: under 500 ms)`);
  console.log(`plain counts painted (baseline)                      median ${baseline.toFixed(1)} ms`);
  console.log(`ratio preview / baseline                             ${(shownMs / baseline).toFixed(2)}`);
} catch (error) {
  await e2e.finish(error);
}
await e2e.finish();
