// Idle memory of the signed-in dashboard in the real `talvorin --automation`: each start signs in
// through the test identity provider from the sign-in screen, waits for the dashboard to hold its data
// and the page to go idle, then for the processes' memory to settle, and reads the RSS and PSS of the
// application and of every process it started (worker, web processes) from /proc/<pid>/smaps_rollup.
// The dashboard of a caseload (clients and their sessions) is measured beside the same page of an
// empty workspace, in turns; with TALVORIN_BASELINE_EXECUTABLE (another build of the application, its
// worker beside it) both are measured with that build too, in the same turns, for a before/after.
// Usage (inside scripts/lib/with-test-services, with the e2e environment the CMake target sets):
// node idle_memory_bench.mjs [runs]   (TALVORIN_MEMORY_MAPS=1 also lists what holds each process's memory)
import { readFileSync } from 'node:fs';
import { E2E, modelsNotServed, today, waitFor } from '../../tests/e2e/app_session.mjs';
import { processTree, totalRss } from './process_tree.mjs';

const [runsText = '3'] = process.argv.slice(2);
const runs = Number(runsText);
const CLIENTS = 12;
const SESSIONS_PER_CLIENT = 4;
const GOALS = { talvorin: 150, total: 450 };

const builds = [{ name: 'this build', executable: process.env.TALVORIN_EXECUTABLE }];
if (process.env.TALVORIN_BASELINE_EXECUTABLE) {
  builds.unshift({ name: 'baseline', executable: process.env.TALVORIN_BASELINE_EXECUTABLE });
}
// The e2e helpers start and find the application named here.
const use = (build) => { process.env.TALVORIN_EXECUTABLE = build.executable; };


// With TALVORIN_MEMORY_MAPS set: the mappings that hold most of each process's RSS, by file (or heap,
// stack, anonymous), to see what holds the memory.
function printMappings(label, tree) {
  if (!process.env.TALVORIN_MEMORY_MAPS) return;
  for (const p of tree) {
    const held = new Map();
    let name = '';
    try {
      for (const line of readFileSync(`/proc/${p.pid}/smaps`, 'latin1').split('\n')) {
        const mapping = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
        if (mapping) name = mapping[1] || '[anonymous]';
        const rss = /^Rss:\s+(\d+) kB/.exec(line);
        if (rss) held.set(name, (held.get(name) ?? 0) + Number(rss[1]));
      }
    } catch {
      continue;  // gone
    }
    console.log(`${label}: ${p.kind} (pid ${p.pid}), the mappings holding most of its RSS:`);
    for (const [file, kb] of [...held].sort((a, b) => b[1] - a[1]).slice(0, 15)) console.log(`  ${mb(kb)} MB  ${file}`);
  }
}

// The dashboard with its data in: no card still loading, the recent sessions (or their empty state)
// and the model card drawn; then two frames and an idle period of the page.
async function idleDashboard(e2e, expectedRows) {
  await e2e.page.waitScreen('dashboard', 120000);
  await e2e.page.waitOn('the dashboard with its data', () => e2e.run(`
    const screen = document.getElementById('screen');
    if (screen?.dataset.screen !== 'dashboard' || screen.querySelector('.state-loading')) return false;
    const rows = screen.querySelectorAll('.session-row').length;
    const empty = !!screen.querySelector('[aria-labelledby="recent-title"] .state-empty');
    return !!screen.querySelector('section[aria-label="On-device models"] .badge')
      && (arguments[0] === 0 ? empty : rows === arguments[0]);`, [expectedRows]), 60000);
  await e2e.run(`return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() =>
    (window.requestIdleCallback ? requestIdleCallback(() => resolve(true), { timeout: 5000 }) : setTimeout(() => resolve(true))))));`);
}

// The processes' memory once it has settled: the same total RSS, within 1 MB, over four reads in a row.
async function settledMemory(e2e) {
  const [app] = e2e.appPids();
  if (!app) throw new Error('the application is not running');
  const reads = [];
  return waitFor('the memory to settle', () => {
    reads.push(processTree(app));
    if (reads.length < 4) return undefined;
    const last = reads.slice(-4).map(totalRss);
    return Math.max(...last) - Math.min(...last) <= 1024 ? reads.at(-1) : undefined;
  }, 60000, 500);
}

// One start of the application in `e2e`'s home: signed in from the sign-in screen, measured idle, quit.
async function measure(e2e, build, expectedRows, label) {
  use(build);
  await e2e.openApp();
  await e2e.page.waitScreen('sign-in');
  await e2e.page.signIn();
  await idleDashboard(e2e, expectedRows);
  const tree = await settledMemory(e2e);
  printMappings(label, tree);
  await signOutAndQuit(e2e);
  return tree;
}

// Signed out, the next start shows the sign-in screen again; the workspace stays for the same account.
async function signOutAndQuit(e2e) {
  const reply = await e2e.signOut();
  if (!('value' in reply)) throw new Error(`sign-out refused: ${JSON.stringify(reply.error)}`);
  await e2e.quitApp();
}

// The workspace of `e2e` made at a first sign-in, with `clients` clients, each with notes-only sessions.
async function prepareWorkspace(e2e, clients) {
  use(builds.at(-1));
  await e2e.openApp();
  await e2e.page.waitScreen('sign-in');
  await e2e.page.signIn();
  for (let c = 0; c < clients; c += 1) {
    const client = await e2e.createClient(`Client ${String.fromCharCode(65 + c)} Example`);
    for (let s = 0; s < SESSIONS_PER_CLIENT; s += 1) {
      await e2e.ok('create_notes_session', { input: { clientId: client.id, type: s === 0 ? 'Initial consultation' : 'Follow-up', date: today() } });
    }
  }
  await signOutAndQuit(e2e);
}

// Per process kind: the sum over its processes of each measure.
function byKind(tree) {
  const kinds = new Map();
  for (const p of tree) {
    const entry = kinds.get(p.kind) ?? { count: 0, rss: 0, pss: 0 };
    entry.count += 1;
    entry.rss += p.rss;
    entry.pss += p.pss;
    kinds.set(p.kind, entry);
  }
  kinds.set('total', { count: tree.length, rss: totalRss(tree), pss: tree.reduce((sum, p) => sum + p.pss, 0) });
  return kinds;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const mb = (kb) => (kb / 1024).toFixed(1).padStart(7);

modelsNotServed();
const workspaces = [{ name: 'empty workspace', rows: 0 }, { name: 'caseload', rows: 7 }];
const samples = new Map();
const key = (build, workspace) => `${build.name} / ${workspace.name}`;
for (const workspace of workspaces) workspace.e2e = await E2E.start({ provider: true });
let failure;
try {
  await prepareWorkspace(workspaces[0].e2e, 0);
  await prepareWorkspace(workspaces[1].e2e, CLIENTS);
  for (let run = 0; run < runs; run += 1) {
    for (const build of builds) {
      for (const workspace of workspaces) {
        const tree = await measure(workspace.e2e, build, workspace.rows, key(build, workspace));
        const list = samples.get(key(build, workspace)) ?? [];
        list.push(byKind(tree));
        samples.set(key(build, workspace), list);
      }
    }
  }
  report();
} catch (error) {
  failure = error;
}
await workspaces[0].e2e.close();
await workspaces[0].e2e.state.stop();
await workspaces[1].e2e.finish(failure);

// The median over the starts of each process kind's RSS and PSS, then the ratios: the caseload against
// the empty workspace, and this build against the baseline.
function report() {
  const medians = new Map();
  for (const [name, list] of samples) {
    const kinds = new Map();
    for (const kind of new Set(list.flatMap((s) => [...s.keys()]))) {
      const of = (field) => median(list.map((s) => s.get(kind)?.[field] ?? 0));
      kinds.set(kind, { count: of('count'), rss: of('rss'), pss: of('pss') });
    }
    medians.set(name, kinds);
  }
  console.log(`idle dashboard, median of ${runs} starts each, MB (MiB) of RSS / PSS per process kind:`);
  for (const [name, kinds] of medians) {
    console.log(`\n${name}`);
    for (const [kind, m] of [...kinds].sort(([a], [b]) => (a === 'total') - (b === 'total'))) {
      const goal = GOALS[kind] ? `   (goal: RSS under ${GOALS[kind]} MB)` : '';
      console.log(`  ${kind.padEnd(22)} x${m.count}  RSS ${mb(m.rss)}  PSS ${mb(m.pss)}${goal}`);
    }
  }
  const ratio = (a, b) => (b > 0 ? (a / b).toFixed(2) : '-');
  const compare = (label, subject, base) => {
    console.log(`\n${label}`);
    for (const [kind, m] of subject) {
      const b = base.get(kind);
      if (b) console.log(`  ${kind.padEnd(22)} RSS ${ratio(m.rss, b.rss).padStart(5)}  PSS ${ratio(m.pss, b.pss).padStart(5)}`);
    }
  };
  for (const build of builds) {
    compare(`ratio caseload / empty workspace (${build.name})`, medians.get(key(build, workspaces[1])),
      medians.get(key(build, workspaces[0])));
  }
  if (builds.length === 2) {
    for (const workspace of workspaces) {
      compare(`ratio this build / baseline (${workspace.name})`, medians.get(key(builds[1], workspace)),
        medians.get(key(builds[0], workspace)));
    }
  }
}
