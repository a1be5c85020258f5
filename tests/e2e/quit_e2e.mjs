// End-to-end: the real application is quit again and again by every route a clinician or the
// system takes, each run in a fresh private state (home, bus and keyring); every run must end with
// status 0, without a sanitizer report and with its web view's processes gone. Runs go in parallel,
// each worker on a virtual display of its own.
// The early routes quit at a random moment of the first seconds, while the program is still starting:
// a signal once the process runs its own code, Ctrl+Q on whichever window shows first.
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { setTimeout as delay } from 'node:timers/promises';

import { PrivateState, exitOf, hasSanitizerReport, processesWithHome, quitRoutes, requirePrograms, startApp,
  startDisplay, visibleWindows, waitFor, workspaceWindow, xdotool } from './app_session.mjs';

requirePrograms('Xvfb', 'xdotool', 'dbus-daemon', 'dbus-send', 'gnome-keyring-daemon');

const executable = process.env.TALVORIN_EXECUTABLE;
// Ten runs of every route in each test run; a longer soak raises TALVORIN_QUIT_RUNS and TALVORIN_QUIT_EARLY_RUNS.
const runsPerRoute = Number(process.env.TALVORIN_QUIT_RUNS ?? 10);
// A start mostly waits (the splash's minimum, the early routes' moments) rather than computes: three
// workers per processor keep the test short while it leaves room for a test beside it.
const workers = Number(process.env.TALVORIN_QUIT_WORKERS ?? Math.min(6, 3 * availableParallelism()));

const earlyRuns = Number(process.env.TALVORIN_QUIT_EARLY_RUNS ?? 10);
const earlyWindowMs = 10000;

// Before its first line the process cannot answer a signal: the moment counts from when it caught them.
const catches = (pid, signal) => {
  const mask = /SigCgt:\s*([0-9a-f]+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? '0';
  return (BigInt(`0x${mask}`) >> BigInt(signal - 1)) & 1n;
};
const handlersInstalled = (app) => waitFor('the quit handlers', () => catches(app.pid, 15) && catches(app.pid, 2), 30000, 5);
const earlyMoment = () => Math.floor(Math.random() * earlyWindowMs);

// Where every thread of a process that did not exit waits, for the failure's report (through gdb).
// Only this program's own frames are kept, and only threads that have some: a pool thread idle in
// its queue says nothing, and the whole dump would bury the one thread that holds the exit.
const ownFrames = (dump) => dump.split(/^(?=Thread \d+ )/m).map((thread) => {
  const [title, ...frames] = thread.split('\n');
  const own = frames.filter((line) => /^#\d+ /.test(line) && (line.includes('talvorin::') || /\/src\/[a-z_]+\/[a-z_/]+\.[ch]pp:/.test(line)))
    .map((line) => line.replace(/\(.*\) at /, ' at ').slice(0, 240));
  return { title, frames: frames.filter((line) => /^#\d+ /.test(line)), own };
}).filter(({ title, own }) => /^Thread /.test(title) && own.length > 0)
  .map(({ title, frames, own }) => `${title}\n  ${frames[0]?.slice(0, 160) ?? ''}\n  ${own.slice(0, 12).join('\n  ')}`)
  .join('\n');
const threadStacks = (pid) => new Promise((resolve) => {
  execFile('gdb', ['-p', String(pid), '-batch', '-ex', 'thread apply all bt'], { timeout: 240000,
    maxBuffer: 1 << 26 },
    (error, stdout, stderr) => resolve(/^Thread /m.test(stdout) ? `\nthreads of ${pid} that run its own code:\n${ownFrames(stdout)}`
      : `\nno thread stacks: ${error?.message ?? ''} ${stderr.trim()}`));
});

const earlyRoutes = {
  async earlySigterm(app, started) {
    await handlersInstalled(app);
    await delay(Math.max(0, started + earlyMoment() - Date.now()));
    app.signal('SIGTERM');
  },
  async earlySigint(app, started) {
    await handlersInstalled(app);
    await delay(Math.max(0, started + earlyMoment() - Date.now()));
    app.signal('SIGINT');
  },
  async earlyCtrlQ(app, started) {
    await delay(Math.max(0, started + earlyMoment() - Date.now()));
    let exited = false;
    app.exited.then(() => { exited = true; });
    // The splash may hand over to the workspace between finding a window and pressing the key:
    // a key that went to a window already gone is pressed again on the one that replaced it.
    for (let attempt = 0; attempt < 3 && !exited; attempt += 1) {
      const shown = await waitFor('a window', async () => {
        if (exited) return 'exited';
        const windows = await visibleWindows(app);
        return windows.length > 0 && windows;
      }, 120000);
      if (shown === 'exited') break;
      const [window] = shown;
      await xdotool(app.display, ['windowfocus', '--sync', window.id]);
      await xdotool(app.display, ['key', 'ctrl+q']);
      await waitFor('the exit or the window to go', async () =>
        exited || !(await visibleWindows(app)).some((w) => w.id === window.id), 60000);
    }
  },
};

const routes = [...Object.keys(quitRoutes), ...Object.keys(earlyRoutes)];
// Interleaved, so a slow start-up or a busy machine does not fall on one route only.
const queue = [];
for (let run = 1; run <= Math.max(runsPerRoute, earlyRuns); run += 1) {
  for (const route of Object.keys(quitRoutes)) if (run <= runsPerRoute) queue.push({ route, run });
  for (const route of Object.keys(earlyRoutes)) if (run <= earlyRuns) queue.push({ route, run });
}
const runsOf = (route) => (route in earlyRoutes ? earlyRuns : runsPerRoute);

// The web view's processes end after the application, and until then may still write in its home.
const helpersEnded = (state) => waitFor('the web view\'s processes to end',
  () => processesWithHome(state.home).length === 0, 30000);

const failures = [];
const clean = Object.fromEntries(routes.map((route) => [route, 0]));

async function quitOnce(display, { route, run }) {
  const state = await PrivateState.create({ display: display.name });
  const started = Date.now();
  const app = startApp(executable, state);
  let stage = 'start';
  try {
    if (route in earlyRoutes) {
      stage = 'the early quit';
      await earlyRoutes[route](app, started);
    } else {
      stage = 'the workspace window';
      const window = await workspaceWindow(app);
      stage = 'the quit';
      await quitRoutes[route](app, window);
    }
    stage = 'the exit';
    const { code, signal } = await exitOf(app);
    if (code !== 0 || hasSanitizerReport(app.output())) {
      throw new Error(`ended with ${signal ? `signal ${signal}` : `status ${code}`}`);
    }
    stage = 'the end of its processes';
    await helpersEnded(state);
    clean[route] += 1;
  } catch (error) {
    const stacks = stage === 'the exit' ? await threadStacks(app.pid) : '';
    app.signal('SIGKILL');
    failures.push(`${route} #${run} (${stage}): ${error.message ?? error}\n${app.output().slice(-4000)}${stacks}`);
  } finally {
    await app.exited;
    await helpersEnded(state).catch(() => {
      for (const pid of processesWithHome(state.home)) {
        try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
      }
    });
    await state.stop();
  }
}

async function worker() {
  const display = await startDisplay();
  try {
    for (let job = queue.shift(); job; job = queue.shift()) await quitOnce(display, job);
  } finally {
    display.stop();
  }
}

await Promise.all(Array.from({ length: workers }, worker));

for (const route of routes) console.log(`${failures.some((f) => f.startsWith(`${route} `)) ? 'FAIL' : 'ok  '} ${route}: ${clean[route]} of ${runsOf(route)} quits clean`);
for (const failure of failures) console.log(`FAIL ${failure}`);
console.log(`${Object.values(clean).reduce((a, b) => a + b, 0)} passed, ${failures.length} failed`);
process.exit(failures.length === 0 ? 0 : 1);
