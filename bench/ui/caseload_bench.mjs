// A growing caseload in the real `talvorin --automation`, signed in through the test identity
// provider: one workspace grown through the commands to 50, 500 and 5,000 notes-only sessions of
// about 300 words (over 10, 100 and 500 clients), measured at each size, each figure beside its
// value at 50 sessions in the same run (the growth ratio is what counts):
// - restart → dashboard painted (its recent sessions drawn), the median of `runs` starts;
// - then the sessions screen opened at once: its first rows shown;
// - the `list_sessions` reply (its size and the time the page waits for it) and `list_clients`;
// - the memory (RSS) of the application and of its whole process tree at the idle dashboard;
// - writes: commands per second over the last sessions written to reach each size (three batches of
//   ten, each session created then given its notes: two audited writes), the median batch.
// Run on a Release build configured with -DTALVORIN_OIDC_TEST_ENVIRONMENT=ON (its test identity
// provider), inside scripts/lib/with-test-services, with the environment the CMake target sets:
// node caseload_bench.mjs [runs] [sizes, comma-separated]
import { E2E, modelsNotServed, waitFor } from '../../tests/e2e/app_session.mjs';
import { processTree, totalRss } from './process_tree.mjs';

const [runsText = '3', sizesText = '50,500,5000'] = process.argv.slice(2);
const runs = Number(runsText);
const sizes = sizesText.split(',').map(Number);
// The caseloads of a week, a year and four years: 10, 100 and 500 clients; other sizes one client for ten.
const CLIENTS = new Map([[50, 10], [500, 100], [5000, 500]]);
const clientsFor = (sessions) => CLIENTS.get(sessions) ?? Math.max(1, Math.round(sessions / 10));
// Writes are timed over the last three batches of the growth to each size (10 sessions each).
const BATCH = 10;

const WORDS = ('the client described sleep worry work family plan review breathing exercise week progress mood ' +
  'appetite energy goals relapse support partner school anxiety panic avoidance exposure homework').split(' ');
const notesText = (seed) => Array.from({ length: 300 }, (_, i) => WORDS[(seed * 7 + i * 13) % WORDS.length]).join(' ');

// The memory once it has settled: the same total within 1 MB over four reads in a row.
async function settledMemory(e2e) {
  const [app] = e2e.appPids();
  const reads = [];
  return waitFor('the memory to settle', () => {
    const tree = processTree(app);
    reads.push({ app: tree[0]?.rss ?? 0, total: totalRss(tree) });
    if (reads.length < 4) return undefined;
    const last = reads.slice(-4).map((r) => r.total);
    return Math.max(...last) - Math.min(...last) <= 1024 ? reads.at(-1) : undefined;
  }, 60000, 500);
}

const e2e = await E2E.start({ provider: true });
const made = { clients: [], sessions: 0 };

// Grows the workspace to `total` sessions; returns the commands per second of its last batches.
async function grow(total) {
  while (made.clients.length < clientsFor(total)) {
    made.clients.push(await e2e.createClient(`Caseload ${made.clients.length + 1}`));
  }
  const timedFrom = total - 3 * BATCH;
  for (; made.sessions < Math.min(total, timedFrom); made.sessions += 1) await write(made.sessions);
  const rates = [];
  while (made.sessions < total) {
    const t0 = Date.now();
    const end = Math.min(total, made.sessions + BATCH);
    for (; made.sessions < end; made.sessions += 1) await write(made.sessions);
    rates.push((2 * BATCH * 1000) / (Date.now() - t0));
  }
  return rates;
}

// One notes-only session of a client, then its notes: two audited writes.
async function write(n) {
  const client = made.clients[n % made.clients.length];
  const day = new Date(Date.UTC(2022, 0, 1) + Math.floor(n / 5) * 86400000).toISOString().slice(0, 10);
  const session = await e2e.ok('create_notes_session', { input: { clientId: client.id, type: 'Follow-up', date: day } });
  await e2e.ok('save_clinician_notes', { input: { sessionId: session.id, notes: notesText(n), expectedRevision: session.revision } });
}

// In the page: the time a command takes and the length of its reply's text.
const timed = (command) => e2e.run(`const t0 = performance.now();
  return window.__TALVORIN_INTERNALS__.invoke(arguments[0], {}).then((value) =>
    ({ ms: performance.now() - t0, bytes: JSON.stringify(value).length }));`, [command]);

async function measureStart() {
  await e2e.quitApp();
  const t0 = Date.now();
  await e2e.openApp();
  await waitFor('the dashboard painted', () => e2e.run(`const s = document.getElementById('screen');
    return s?.dataset.screen === 'dashboard' && s.querySelectorAll('.session-row').length === 7;`), 120000, 20);
  const dashboard = Date.now() - t0;
  const firstRows = await e2e.run(`const t0 = performance.now();
    document.querySelector('a[href="/sessions"]').click();
    return new Promise((resolve) => {
      const look = () => (document.querySelector('#screen[data-screen="sessions"] .session-row')
        ? requestAnimationFrame(() => resolve(performance.now() - t0)) : requestAnimationFrame(look));
      look();
    });`);
  await e2e.run(`document.querySelector('a[href="/dashboard"]').click(); return true;`);
  await e2e.run(`return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() =>
    (window.requestIdleCallback ? requestIdleCallback(() => resolve(true), { timeout: 5000 }) : setTimeout(() => resolve(true))))));`);
  const memory = await settledMemory(e2e);
  return { dashboard, firstRows, appMB: memory.app / 1024, totalMB: memory.total / 1024 };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const results = [];
let failure;
try {
  modelsNotServed();
  await e2e.openApp();
  await e2e.signIn();
  for (const size of sizes) {
    const rates = await grow(size);
    const samples = [];
    for (let run = 0; run < runs; run += 1) {
      const start = await measureStart();
      const sessions = await timed('list_sessions');
      const clientTimes = [];
      for (let i = 0; i < 5; i += 1) clientTimes.push((await timed('list_clients')).ms);
      samples.push({ ...start, listMs: sessions.ms, listBytes: sessions.bytes, clientsMs: median(clientTimes) });
    }
    const of = (key) => median(samples.map((s) => s[key]));
    results.push({ size, clients: clientsFor(size), dashboard: of('dashboard'), firstRows: of('firstRows'),
      listMs: of('listMs'), listBytes: of('listBytes'), clientsMs: of('clientsMs'), appMB: of('appMB'),
      totalMB: of('totalMB'), writes: median(rates) });
    console.log(`measured at ${size} sessions: ${JSON.stringify(results.at(-1))}`);
  }
  report();
} catch (error) {
  failure = error;
}
await e2e.finish(failure);

function report() {
  const base = results[0];
  const rows = [
    ['restart → dashboard painted (ms)', 'dashboard', 0],
    ['sessions screen, first rows (ms)', 'firstRows', 0],
    ['list_sessions reply (KB)', 'listBytes', 1 / 1024],
    ['list_sessions, page waits (ms)', 'listMs', 0],
    ['list_clients (ms)', 'clientsMs', 0],
    ['app RSS at the idle dashboard (MB)', 'appMB', 0],
    ['process tree RSS at the idle dashboard (MB)', 'totalMB', 0],
    ['writes (commands per second)', 'writes', 0],
  ];
  console.log(`\ncaseload, median of ${runs} starts at each size (baseline: ${base.size} sessions, same run)`);
  console.log(['measure'.padEnd(44), ...results.map((r) => `${r.size} / ${r.clients} cl.`.padStart(16)), 'growth'.padStart(9)].join(''));
  for (const [label, key, scale] of rows) {
    const value = (r) => (scale ? r[key] * scale : r[key]);
    const growth = value(results.at(-1)) / value(base);
    console.log([label.padEnd(44), ...results.map((r) => value(r).toFixed(1).padStart(16)), `${growth.toFixed(2)}×`.padStart(9)].join(''));
  }
  const last = results.at(-1);
  console.log(`\nmemory: ${last.size} sessions against ${base.size}: app +${(last.appMB - base.appMB).toFixed(1)} MB, ` +
    `process tree +${(last.totalMB - base.totalMB).toFixed(1)} MB`);
}
