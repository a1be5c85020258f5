// Idle processor time of the signed-in dashboard in the real `talvorin --automation`, offline with the
// models not yet downloaded: the model hub does not answer, so the download waits for its next try and
// the dashboard counts that wait down ("Trying again in N s."). Beside it, in the same start and in
// turns, the Clients screen, which shows no countdown. Each is left alone for a measured window and the
// CPU time (user + system, from /proc/<pid>/stat) of the application and every process it started
// (web and network processes, worker) is read before and after. With TALVORIN_BASELINE_EXECUTABLE
// (another build of the application, its worker beside it) both screens are measured with that build
// too, in the same turns, for a before/after.
// Usage (inside scripts/lib/with-test-services, with the e2e environment the CMake target sets):
// node idle_cpu_bench.mjs [runs] [seconds]
import { readFileSync, readdirSync, readlinkSync } from 'node:fs';
import { createServer } from 'node:net';
import { basename } from 'node:path';
import { E2E } from '../../tests/e2e/app_session.mjs';

const [runsText = '3', secondsText = '60'] = process.argv.slice(2);
const runs = Number(runsText);
const seconds = Number(secondsText);
const GOAL_PERCENT = 0.5;
const TICKS_PER_SECOND = 100;  // USER_HZ on Linux

const builds = [{ name: 'this build', executable: process.env.TALVORIN_EXECUTABLE }];
if (process.env.TALVORIN_BASELINE_EXECUTABLE) {
  builds.unshift({ name: 'baseline', executable: process.env.TALVORIN_BASELINE_EXECUTABLE });
}
const use = (build) => { process.env.TALVORIN_EXECUTABLE = build.executable; };

// A model hub that takes connections and closes them at once: every download attempt fails as
// offline, and the download waits for its next try.
const hub = createServer((socket) => socket.destroy());
await new Promise((resolve) => hub.listen(0, '127.0.0.1', resolve));
process.env.TALVORIN_MODEL_HUB_URL = `https://127.0.0.1:${hub.address().port}`;

// The application's process and every process below it, each with its kind and CPU ticks so far.
function cpuTree(root) {
  const stats = new Map();
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      stats.set(Number(pid), { parent: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) });
    } catch {
      // gone
    }
  }
  const tree = [root];
  for (let i = 0; i < tree.length; i += 1) {
    for (const [pid, stat] of stats) if (stat.parent === tree[i]) tree.push(pid);
  }
  return new Map(tree.filter((pid) => stats.has(pid)).map((pid) => {
    let kind;
    try { kind = basename(readlinkSync(`/proc/${pid}/exe`)); } catch { kind = `pid ${pid}`; }
    return [pid, { kind, ticks: stats.get(pid).ticks }];
  }));
}

// Percent of one core per process kind over the window, from two reads of the tree (a process that
// started within the window counts from zero).
function usage(before, after, elapsedMs) {
  const kinds = new Map();
  for (const [pid, { kind, ticks }] of after) {
    const spent = ticks - (before.get(pid)?.ticks ?? 0);
    kinds.set(kind, (kinds.get(kind) ?? 0) + spent);
  }
  const percent = (ticks) => (100 * ticks) / TICKS_PER_SECOND / (elapsedMs / 1000);
  const out = new Map([...kinds].map(([kind, ticks]) => [kind, percent(ticks)]));
  out.set('total', percent([...kinds.values()].reduce((a, b) => a + b, 0)));
  return out;
}

const countdownShown = (e2e) => e2e.run(`return /Trying again in \\d+\\s+s\\./.test(document.getElementById('screen')?.textContent ?? '');`);

// The screen drawn, its data in and the page idle (two frames and an idle period).
async function settle(e2e) {
  await e2e.run(`return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() =>
    (window.requestIdleCallback ? requestIdleCallback(() => resolve(true), { timeout: 5000 }) : setTimeout(() => resolve(true))))));`);
}

async function measureWindow(e2e, screen) {
  const [app] = e2e.appPids();
  if (!app) throw new Error('the application is not running');
  const shown = screen === 'dashboard' ? await countdownShown(e2e) : null;
  const started = Date.now();
  const before = cpuTree(app);
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  const after = cpuTree(app);
  const measured = usage(before, after, Date.now() - started);
  if (screen === 'dashboard' && !shown) console.log('note: the dashboard showed no countdown when the window began');
  return measured;
}

async function openScreen(e2e, screen) {
  await e2e.page.click(`a[href="/${screen}"]`);
  await e2e.page.waitScreen(screen);
  if (screen === 'dashboard') {
    await e2e.page.waitOn('the countdown on the dashboard', () => countdownShown(e2e), 120000);
  }
  await settle(e2e);
}

const e2e = await E2E.start({ provider: true });
const samples = new Map();
const record = (name, value) => samples.set(name, [...(samples.get(name) ?? []), value]);
let failure;
try {
  for (const build of builds) {
    use(build);
    await e2e.openApp();
    if ((await e2e.page.screen()) === 'sign-in') await e2e.page.signIn();
    await e2e.page.waitScreen('dashboard', 120000);
    for (let run = 0; run < runs; run += 1) {
      for (const screen of ['dashboard', 'clients']) {
        await openScreen(e2e, screen);
        record(`${build.name} / ${screen}`, await measureWindow(e2e, screen));
      }
    }
    await e2e.quitApp();
  }
  report();
} catch (error) {
  failure = error;
}
hub.close();
await e2e.finish(failure);

function report() {
  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
  console.log(`idle screens offline, ${seconds} s windows, median of ${runs}, % of one core (goal: dashboard under ${GOAL_PERCENT} %):`);
  const totals = new Map();
  for (const [name, list] of samples) {
    const kinds = new Set(list.flatMap((s) => [...s.keys()]));
    console.log(`\n${name}   (each window: ${list.map((s) => s.get('total').toFixed(2)).join(', ')})`);
    for (const kind of [...kinds].sort((a, b) => (a === 'total') - (b === 'total'))) {
      const value = median(list.map((s) => s.get(kind) ?? 0));
      if (kind === 'total') totals.set(name, value);
      console.log(`  ${kind.padEnd(24)} ${value.toFixed(3).padStart(8)} %`);
    }
  }
  console.log('');
  for (const build of builds) {
    const dash = totals.get(`${build.name} / dashboard`);
    const clients = totals.get(`${build.name} / clients`);
    console.log(`${build.name}: dashboard ${dash.toFixed(3)} % against clients ${clients.toFixed(3)} % (ratio ${(dash / clients).toFixed(2)})`);
  }
  if (builds.length === 2) {
    const ratio = totals.get('this build / dashboard') / totals.get('baseline / dashboard');
    console.log(`dashboard, this build / baseline: ${ratio.toFixed(3)}`);
  }
}

