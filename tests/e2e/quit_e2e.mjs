// End-to-end: the real application is quit again and again by every route a clinician or the
// system takes, each run in a fresh private state (home, bus and keyring); every run must end with
// status 0 and without a sanitizer report. Runs go in parallel, each worker on a virtual display of its own.
import { availableParallelism } from 'node:os';

import { PrivateState, exitOf, hasSanitizerReport, quitRoutes, requirePrograms, startApp, startDisplay,
  workspaceWindow } from './app_session.mjs';

requirePrograms('Xvfb', 'xdotool', 'dbus-daemon', 'dbus-send', 'gnome-keyring-daemon');

const executable = process.env.TALVORIN_EXECUTABLE;
const runsPerRoute = Number(process.env.TALVORIN_QUIT_RUNS ?? 20);
const workers = Number(process.env.TALVORIN_QUIT_WORKERS ?? Math.min(6, Math.max(3, availableParallelism())));

const routes = Object.keys(quitRoutes);
// Interleaved, so a slow start-up or a busy machine does not fall on one route only.
const queue = [];
for (let run = 1; run <= runsPerRoute; run += 1) for (const route of routes) queue.push({ route, run });

const failures = [];
const clean = Object.fromEntries(routes.map((route) => [route, 0]));

async function quitOnce(display, { route, run }) {
  const state = await PrivateState.create({ display: display.name });
  const app = startApp(executable, state);
  let stage = 'start';
  try {
    stage = 'the workspace window';
    const window = await workspaceWindow(app);
    stage = 'the quit';
    await quitRoutes[route](app, window);
    stage = 'the exit';
    const { code, signal } = await exitOf(app);
    if (code !== 0 || hasSanitizerReport(app.output())) {
      throw new Error(`ended with ${signal ? `signal ${signal}` : `status ${code}`}`);
    }
    clean[route] += 1;
  } catch (error) {
    app.signal('SIGKILL');
    failures.push(`${route} #${run} (${stage}): ${error.message ?? error}\n${app.output().slice(-4000)}`);
  } finally {
    await app.exited;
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

for (const route of routes) console.log(`${failures.some((f) => f.startsWith(`${route} `)) ? 'FAIL' : 'ok  '} ${route}: ${clean[route]} of ${runsPerRoute} quits clean`);
for (const failure of failures) console.log(`FAIL ${failure}`);
console.log(`${routes.length * runsPerRoute - failures.length} passed, ${failures.length} failed`);
process.exit(failures.length === 0 ? 0 : 1);
