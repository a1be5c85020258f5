// Shared by the end-to-end tests: waiting on a condition with a deadline, private homes, and
// plain desktop sessions without WebDriver: a virtual display of their own, the real application
// started on it, its windows found and driven with xdotool, its exit awaited.
import { execFile, spawn } from 'node:child_process';
import { lstatSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { promisify } from 'node:util';

const execFileAsync = promisify(execFile);

export async function waitFor(what, check, timeoutMs = 60000, pauseMs = 100) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    await new Promise((r) => setTimeout(r, pauseMs));
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

// An empty home for one run: the application finds its folders in their default places there.
export function privateHome() {
  const home = mkdtempSync(join(tmpdir(), 'talvorin-e2e-home-'));
  const env = { ...process.env, HOME: home };
  for (const name of ['XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_CONFIG_HOME', 'XDG_STATE_HOME']) delete env[name];
  return { home, env, remove: () => rmSync(home, { recursive: true, force: true }) };
}

// Every entry under `root` whose mode lets another user read it (group or other read bit).
export function readableByOthers(root) {
  const found = [];
  const walk = (path) => {
    const info = lstatSync(path);
    if (!info.isSymbolicLink() && (info.mode & 0o044) !== 0) {
      found.push(`${(info.mode & 0o777).toString(8)} ${relative(root, path) || '.'}`);
    }
    if (info.isDirectory()) for (const name of readdirSync(path)) walk(join(path, name));
  };
  walk(root);
  return found;
}

// The processes (the application, its web view's helpers, a driver) running with this home.
export function processesWithHome(home) {
  const marker = `HOME=${home}\0`;
  const found = [];
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      if (readFileSync(`/proc/${pid}/environ`, 'latin1').includes(marker)) found.push(Number(pid));
    } catch {
      // gone, or not ours
    }
  }
  return found;
}

const sanitizerReport = /ERROR: \w+Sanitizer|SUMMARY: \w+Sanitizer|runtime error:/;
export const hasSanitizerReport = (text) => sanitizerReport.test(text);

// A virtual display of its own: Xvfb picks a free number and reports it on descriptor 3. It
// must not reset when its last client leaves, or the next start can find it closed.
export async function startDisplay() {
  const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1440x900x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    server.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
    server.on('error', reject);
    server.on('exit', (code) => reject(new Error(`Xvfb ended with status ${code}`)));
  });
  return { name: `:${number}`, stop: () => server.kill('SIGTERM') };
}

async function xdotool(display, args) {
  try {
    const { stdout } = await execFileAsync('xdotool', args, { env: { ...process.env, DISPLAY: display } });
    return stdout.trim();
  } catch (error) {
    // A search that finds nothing, or a window that went away while being looked at.
    if (typeof error.code === 'number') return '';
    throw error;
  }
}

// Starts the real application on `display` under a private home; output is collected.
export function startApp(executable, display, { args = [], env = {} } = {}) {
  const home = privateHome();
  const child = spawn(executable, args, {
    env: { ...home.env, DISPLAY: display, GTK_THEME: 'Adwaita', NO_AT_BRIDGE: '1', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    pid: child.pid,
    display,
    home: home.home,
    exited,
    output: () => output,
    signal: (name) => child.kill(name),
    remove: home.remove,
  };
}

// The application's mapped windows with their sizes.
export async function visibleWindows(app) {
  const ids = (await xdotool(app.display, ['search', '--onlyvisible', '--pid', String(app.pid)])).split(/\s+/).filter(Boolean);
  const windows = [];
  for (const id of ids) {
    const shell = await xdotool(app.display, ['getwindowgeometry', '--shell', id]);
    const width = Number(/WIDTH=(\d+)/.exec(shell)?.[1] ?? 0);
    const height = Number(/HEIGHT=(\d+)/.exec(shell)?.[1] ?? 0);
    if (width > 0) windows.push({ id, width, height });
  }
  return windows;
}

// The workspace window, once the splash has handed over to it.
export const workspaceWindow = (app, timeoutMs = 120000) =>
  waitFor('the workspace window', async () => (await visibleWindows(app)).find((w) => w.width >= 1000), timeoutMs);

// Title-bar buttons of the workspace window (default theme and button layout), from its right edge.
const titleBarY = 26;
const menuButtonFromRight = 155;
const closeButtonFromRight = 28;

const click = (app, window, x, y) =>
  xdotool(app.display, ['mousemove', '--window', window.id, String(x), String(y), 'click', '1']);

const menuShown = async (app) => (await visibleWindows(app)).some((w) => w.width > 100 && w.height < 400);

async function openMenu(app, window) {
  await click(app, window, window.width - menuButtonFromRight, titleBarY);
  await waitFor('the application menu', () => menuShown(app), 15000);
}

// The ways a clinician or the system ends the application; each resolves once the quit was asked.
export const quitRoutes = {
  async menu(app, window) {
    await openMenu(app, window);
    await xdotool(app.display, ['key', 'q']);  // the menu's Quit, by its mnemonic
  },
  async ctrlQ(app, window) {
    await xdotool(app.display, ['mousemove', '--window', window.id, '600', '400']);
    await xdotool(app.display, ['windowfocus', window.id]);
    await xdotool(app.display, ['key', 'ctrl+q']);
  },
  async closeThenTerm(app, window) {
    // Closing only tucks the workspace away (without a window manager it stays on screen).
    // Clicks are handled in order: once a menu opened by a later click shows, the close was handled.
    await click(app, window, window.width - closeButtonFromRight, titleBarY);
    await openMenu(app, window);
    await xdotool(app.display, ['key', 'Escape']);
    await waitFor('the menu to close', async () => !(await menuShown(app)), 15000);
    app.signal('SIGTERM');
  },
  async sigterm(app) {
    app.signal('SIGTERM');
  },
  async sigint(app) {
    app.signal('SIGINT');
  },
};

// Resolves with the exit of `app`, or rejects once the deadline has passed.
export function exitOf(app, timeoutMs = 60000) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('the application did not exit')), timeoutMs);
  });
  return Promise.race([app.exited, deadline]).finally(() => clearTimeout(timer));
}
