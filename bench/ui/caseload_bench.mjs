// A growing caseload in the real `talvorin --automation`, signed in through the test identity
// provider: one workspace grown through the commands to 50, 500 and 5,000 notes-only sessions of
// about 300 words (over 10, 100 and 500 clients), measured at each size, each figure beside its
// value at 50 sessions in the same run (the growth ratio is what counts):
// - restart → dashboard painted (its recent sessions drawn), the median of `runs` starts;
// - then the sessions screen opened at once: its first rows shown;
// - the `list_sessions` reply (its size and the time the page waits for it) and `list_clients`;
// - the memory (RSS) of the application and of its whole process tree at the idle dashboard;
// - writes: commands per second over the last sessions written to reach each size (three batches of
//   ten, each session created then given its notes: two audited writes), the median batch; each batch
//   in turn with one in a second application beside it whose workspace stays at about 50 sessions, so
//   that the machine's load at that moment weighs on both (most of a write is the activity log's
//   anchor in the keyring, whose time follows the load): their ratio is the write's growth.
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

// No model is served: the applications start no download, which would run beside every measure. The
// table is read from the environment each application starts with, so it is set before they start.
modelsNotServed();
const e2e = await E2E.start({ provider: true });
const beside = await E2E.start({ provider: true });
const grown = { e2e, clients: [], sessions: 0 };
const small = { e2e: beside, clients: [], sessions: 0 };

// Adds clients to `clients` and sessions up to `total` in one workspace.
async function fill(workspace, clients, total) {
  while (workspace.clients.length < clients) {
    workspace.clients.push(await workspace.e2e.createClient(`Caseload ${workspace.clients.length + 1}`));
  }
  for (; workspace.sessions < total; workspace.sessions += 1) await write(workspace, workspace.sessions);
}

// Commands per second of one batch of sessions written to a workspace.
async function batch(workspace) {
  const t0 = Date.now();
  for (let i = 0; i < BATCH; i += 1, workspace.sessions += 1) await write(workspace, workspace.sessions);
  return (2 * BATCH * 1000) / (Date.now() - t0);
}

// Grows the workspace to `total` sessions; returns the commands per second of its last batches and
// of the batches written beside each of them to the small workspace.
async function grow(total) {
  await fill(grown, clientsFor(total), total - 3 * BATCH);
  const rates = [];
  const besideRates = [];
  for (let turn = 0; turn < 3; turn += 1) {
    besideRates.push(await batch(small));
    rates.push(await batch(grown));
  }
  return { rates, besideRates };
}

// One notes-only session of a client, then its notes: two audited writes.
async function write(workspace, n) {
  const client = workspace.clients[n % workspace.clients.length];
  const day = new Date(Date.UTC(2022, 0, 1) + Math.floor(n / 5) * 86400000).toISOString().slice(0, 10);
  const session = await workspace.e2e.ok('create_notes_session', { input: { clientId: client.id, type: 'Follow-up', date: day } });
  await workspace.e2e.ok('save_clinician_notes', { input: { sessionId: session.id, notes: notesText(n), expectedRevision: session.revision } });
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
  for (const app of [e2e, beside]) {
    await app.openApp();
    await app.signIn();
  }
  // The workspace beside reaches the first size with its first timed batches.
  await fill(small, clientsFor(sizes[0]), Math.max(0, sizes[0] - 3 * BATCH));
  for (const size of sizes) {
    const { rates, besideRates } = await grow(size);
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
      totalMB: of('totalMB'), writes: median(rates), besideWrites: median(besideRates),
      besideSessions: small.sessions, writeRatio: median(rates.map((rate, i) => rate / besideRates[i])) });
    console.log(`measured at ${size} sessions: ${JSON.stringify(results.at(-1))}`);
  }
  report();
} catch (error) {
  failure = error;
}
// The application beside ends first; `finish` ends the process with the measured one.
await beside.close().catch((error) => { failure ??= error; });
await beside.state.stop();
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
    ['writes beside, ~50 sessions (commands per second)', 'besideWrites', 0],
    ['writes against those beside (median of turns)', 'writeRatio', 0],
  ];
  console.log(`\ncaseload, median of ${runs} starts at each size (baseline: ${base.size} sessions, same run)`);
  console.log(['measure'.padEnd(52), ...results.map((r) => `${r.size} / ${r.clients} cl.`.padStart(16)), 'growth'.padStart(9)].join(''));
  for (const [label, key, scale] of rows) {
    const value = (r) => (scale ? r[key] * scale : r[key]);
    const growth = value(results.at(-1)) / value(base);
    console.log([label.padEnd(52), ...results.map((r) => value(r).toFixed(key === 'writeRatio' ? 2 : 1).padStart(16)), `${growth.toFixed(2)}×`.padStart(9)].join(''));
  }
  const last = results.at(-1);
  console.log(`\nthe workspace beside ended at ${last.besideSessions} sessions`);
  console.log(`memory: ${last.size} sessions against ${base.size}: app +${(last.appMB - base.appMB).toFixed(1)} MB, ` +
    `process tree +${(last.totalMB - base.totalMB).toFixed(1)} MB`);
}
