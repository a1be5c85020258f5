// The one helper of the end-to-end tests. Every test runs in a private state of its own: a home with
// the default XDG folders, a runtime folder, a virtual display, a D-Bus session bus with an unlocked
// keyring on it and, when asked, a sound server with a test microphone. Nothing is shared with another
// test, so tests pass whatever order and parallelism ctest runs them in. Restarts keep the state.
//
// Under WebDriver (WebKit's driver starts the real `talvorin --automation` in the private state):
//   const e2e = await E2E.start({ provider: true, sound: true }); // the test provider, a test microphone
//   await e2e.openApp();                                // starts the application
//   await e2e.check('name', async () => { ... await e2e.invoke('command', args) ... });
//   await e2e.signIn(users.alex);                       // start_sign_in, then bootstrap_workspace
//   await e2e.listen('recording-changed');              // keeps the event's payloads in the page
//   const session = await e2e.recordSession(await e2e.createClient('Robin Example')); // recorded, transcribed
//   await e2e.waitForEvent('recording-changed', (p) => p.phase === 'Recording');
//   await e2e.screenshot('recording');                  // saved in the test's output folder
//   const { click, type, text, waitScreen } = e2e.page; // a person's hands on the page (see `Page`)
//   await e2e.quitApp(); await e2e.openApp();           // a restart on the same home and keyring
//   await e2e.killApp();                                // SIGKILL, as a crash or a power cut would
//   const told = await e2e.noticeAfterStart(true);      // what the recovery notice told after a start
//   E2E.start({ fingerprint: true }); e2e.fingerprint.scan('finger') // a test fingerprint reader
//   accountPasswordService(dir, password); answerPasswordDialog(e2e, password) // the account password
//   await openWindowMenu(e2e, 'menu')                  // the title bar's menu open, pictured with the display
//   await e2e.close();                                  // the application, driver and provider end
//   e2e.finish();                                       // prints "N passed, N failed" and exits
//   const engine = scriptedEngine({ answers }); ... plantSpeechModels(e2e) // a scripted speech engine
//   const voice = spokenMicrophone(e2e); await voice.say('text') // espeak-ng heard by the microphone
//   const dir = writtenOnce('name', [fileIdentity(tool)], (into) => ...) // a tool's seeded output, once per build
//
// Plain desktop sessions without WebDriver (the application on a display, driven with xdotool):
//   const state = await PrivateState.create({ display: display.name });
//   const app = startApp(executable, state); ... await exitOf(app); await state.stop();
import { execFile, execFileSync, spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { constants as fsConstants, chmodSync, closeSync, copyFileSync, existsSync, ftruncateSync, fstatSync, lstatSync, mkdirSync, mkdtempSync, openSync,
  readFileSync, readdirSync, renameSync, rmSync, statSync, statfsSync, writeSync, writeFileSync } from 'node:fs';
import { request as httpsRequest } from 'node:https';
import { createServer } from 'node:net';
import { tmpdir, userInfo } from 'node:os';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const here = dirname(fileURLToPath(import.meta.url));
const sourceDir = join(here, '..', '..');
const execFileAsync = promisify(execFile);

// The exit status ctest reads as a skipped test.
export const SKIP = 77;

export const users = {
  alex: { user: 'alex@example.test', password: 'alex-password', name: 'Alex Morgan' },
  sam: { user: 'sam@example.test', password: 'sam-password', name: 'Sam Rivera' },
  jordan: { user: 'jordan@example.test', password: 'jordan-password', name: 'Jordan Lee' },
};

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

// A folder that `write(folder)` fills the same way every time (a test tool's seeded random weights),
// written once per build and read by every test of the run that asks with the same `inputs` (the
// tool and what it reads, as identifying values). Readers never change it. A test run by hand
// (no TALVORIN_TEST_OUTPUT) writes its own, removed at its exit.
export function writtenOnce(name, inputs, write) {
  const output = process.env.TALVORIN_TEST_OUTPUT;
  if (!output) {
    const own = mkdtempSync(join(tmpdir(), `talvorin-${name}-`));
    process.on('exit', () => rmSync(own, { recursive: true, force: true }));
    write(own);
    return own;
  }
  const root = join(dirname(output), 'e2e-written-once');
  mkdirSync(root, { recursive: true, mode: 0o700 });
  const key = createHash('sha256').update(JSON.stringify(inputs)).digest('hex').slice(0, 16);
  const done = join(root, `${name}-${key}`);
  if (existsSync(done)) return done;
  const staging = mkdtempSync(join(root, `.${name}-`));
  try {
    write(staging);
    renameSync(staging, done);
  } catch (error) {
    // A test beside this one may have finished the same folder first.
    rmSync(staging, { recursive: true, force: true });
    if (!existsSync(done)) throw error;
    return done;
  }
  // What an earlier build of the tool wrote is read no more.
  for (const old of readdirSync(root).filter((n) => n.startsWith(`${name}-`) && join(root, n) !== done)) {
    rmSync(join(root, old), { recursive: true, force: true });
  }
  return done;
}

// A file as an input of `writtenOnce`: its path, size and change time.
export const fileIdentity = (path) => {
  const info = statSync(path);
  return [path, info.size, info.mtimeMs];
};

const freePort = () => new Promise((resolve, reject) => {
  const server = createServer();
  server.listen(0, '127.0.0.1', () => {
    const { port } = server.address();
    server.close(() => resolve(port));
  });
  server.on('error', reject);
});

const installed = (program) => spawnSync('sh', ['-c', `command -v ${program}`], { stdio: 'ignore' }).status === 0;

// A test that needs a service this machine lacks reports it and skips.
export function requirePrograms(...programs) {
  const missing = programs.filter((program) => !installed(program));
  if (missing.length === 0) return;
  console.log(`e2e: ${missing.join(', ')} not installed; skipped`);
  process.exit(SKIP);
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

// The processes running with this home (the application, its web view's helpers, a driver), or only
// those of `executable`.
export function processesWithHome(home, executable) {
  const marker = `HOME=${home}`;
  const found = [];
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      if (!readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(marker)) continue;
      if (executable && readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0')[0] !== executable) continue;
      found.push(Number(pid));
    } catch {
      // gone, or not ours
    }
  }
  return found;
}

const sanitizerReport = /ERROR: \w+Sanitizer|SUMMARY: \w+Sanitizer|runtime error:/;
export const hasSanitizerReport = (text) => sanitizerReport.test(text);

// A child process of a service, with its end awaited when stopped. Services still running when the
// test exits (an early exit, an uncaught error) end with it.
const running = new Set();
process.on('exit', () => { for (const child of running) child.kill('SIGKILL'); });
function service(program, args, options) {
  const child = spawn(program, args, options);
  running.add(child);
  const exited = new Promise((resolve) => {
    const ended = () => { running.delete(child); resolve(); };
    child.on('exit', ended);
    child.on('error', ended);
  });
  return { child, stop: () => { child.kill('SIGTERM'); return exited; }, exited };
}

// A virtual display of its own: Xvfb picks a free number and reports it on descriptor 3. It
// must not reset when its last client leaves, or the next start can find it closed.
export async function startDisplay() {
  const server = service('Xvfb', ['-displayfd', '3', '-screen', '0', '1440x900x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    server.child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
    server.child.on('error', reject);
    server.child.on('exit', (code) => reject(new Error(`Xvfb ended with status ${code}`)));
  });
  return { name: `:${number}`, stop: server.stop };
}

const busConfig = (socketDir) => `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${socketDir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`;

// A session bus without service activation: only what the test starts on it answers.
async function startBus(folder) {
  writeFileSync(join(folder, 'bus.conf'), busConfig(folder));
  const bus = service('dbus-daemon', [`--config-file=${join(folder, 'bus.conf')}`, '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const address = await new Promise((resolve, reject) => {
    let text = '';
    bus.child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.split('\n')[0].trim());
    });
    bus.child.on('error', reject);
    bus.child.on('exit', (code) => reject(new Error(`dbus-daemon ended with status ${code}`)));
  });
  return { address, stop: bus.stop };
}

// A status area on the test's session bus (tests/e2e/tools/status_area_host.cpp), started before the
// application so that it builds its status item. `title` reads the item's title as the status area
// shows it beside the icon, "" before the item has registered.
export async function startStatusArea(e2e) {
  const program = process.env.TALVORIN_STATUS_AREA_HOST;
  if (!program) throw new Error('TALVORIN_STATUS_AREA_HOST names no status area host');
  const address = e2e.state.env.DBUS_SESSION_BUS_ADDRESS;
  const host = service(program, [], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address },
    stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = [];
  let text = '';
  host.child.stdout.on('data', (chunk) => {
    text += chunk;
    const parts = text.split('\n');
    text = parts.pop();
    lines.push(...parts);
  });
  await waitFor('the test status area', () => lines.includes('ready'), 20000);
  const title = async () => {
    const item = lines.findLast((line) => line.includes("/"));
    if (!item) return '';
    const slash = item.indexOf('/');
    const { stdout } = await execFileAsync('dbus-send', [`--bus=${address}`, '--print-reply',
      `--dest=${item.slice(0, slash)}`, item.slice(slash), 'org.freedesktop.DBus.Properties.Get',
      'string:org.kde.StatusNotifierItem', 'string:XAyatanaLabel']);
    return /string "(.*)"/.exec(stdout)?.[1] ?? '';
  };
  return { title, stop: host.stop };
}

// gnome-keyring's secret service on `bus`, its login keyring created and unlocked with a test password;
// ready once the default collection answers. Its own home keeps its files out of the application's.
async function startKeyring(bus, folder) {
  const env = { PATH: process.env.PATH, HOME: folder, XDG_RUNTIME_DIR: folder, DBUS_SESSION_BUS_ADDRESS: bus.address };
  const keyring = service('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env, stdio: ['pipe', 'ignore', 'ignore'],
  });
  keyring.child.stdin.end('talvorin-test');
  await waitFor('the test keyring', async () => {
    const { stdout } = await execFileAsync('dbus-send', [`--bus=${bus.address}`, '--print-reply',
      '--dest=org.freedesktop.secrets', '/org/freedesktop/secrets', 'org.freedesktop.Secret.Service.ReadAlias',
      'string:default']);
    return stdout.includes('/org/freedesktop/secrets/collection/');
  }, 20000);
  return keyring;
}

// A fingerprint reader of the test's own: fprintd's virtual reader on a private system bus
// (scripts/lib/fingerprint-bus). `enrol` gives the account a finger; `scan` puts one on the reader once
// the application has claimed it.
async function startFingerprintReader(folder) {
  const dir = join(folder, 'fingerprint');
  const script = join(sourceDir, 'scripts', 'lib', 'fingerprint-bus');
  // Its daemons run in sessions of their own: an early exit must stop them too.
  const stop = () => { spawnSync(script, ['stop', dir]); };
  process.once('exit', stop);
  const started = spawnSync(script, ['start', dir], { stdio: ['ignore', 'inherit', 'inherit'] });
  if (started.status !== 0) throw new Error('the test fingerprint reader did not start');
  const run = async (command, finger) => { await execFileAsync(script, [command, dir, finger]); };
  return {
    address: readFileSync(join(dir, 'address'), 'utf8').trim(),
    enrol: (finger) => run('enrol', finger),
    scan: (finger) => run('scan', finger),
    stop: async () => stop(),
  };
}

// The test microphone: a source playing a steady tone.
const testMicrophoneModule = ['module-sine-source', 'source_name=talvorin_mic', 'rate=48000', 'frequency=440',
  'source_properties=device.description=TalvorinTestMicrophone'];

// A sound server whose default source is a test microphone playing a steady tone.
async function startSound(folder) {
  const socket = join(folder, 'native');
  writeFileSync(join(folder, 'default.pa'), [
    `load-module module-native-protocol-unix socket=${socket} auth-anonymous=1`,
    'load-module module-null-sink sink_name=talvorin_null rate=48000 channels=1',
    `load-module ${testMicrophoneModule.join(' ')}`,
    'set-default-sink talvorin_null',
    'set-default-source talvorin_mic',
    '',
  ].join('\n'));
  const sound = service('pulseaudio', ['--daemonize=no', '-n', '-F', join(folder, 'default.pa'), '--exit-idle-time=-1',
    '--disallow-exit', '--use-pid-file=no', '--system=false'], {
    env: { PATH: process.env.PATH, HOME: folder, XDG_RUNTIME_DIR: folder }, stdio: ['ignore', 'ignore', 'ignore'],
  });
  await waitFor('the test sound server', () => existsSync(socket), 20000);
  return { ...sound, server: `unix:${socket}`, microphone: 'TalvorinTestMicrophone' };
}

// One test's private world. `env` is what the application and its driver start with: HOME and the
// runtime folder here, the XDG folders in their default places under HOME, this state's display,
// bus and sound server. The services keep their own files beside the home, not in it.
export class PrivateState {
  static async create({ display = true, keyring = true, sound = false, fingerprint = false } = {}) {
    const state = new PrivateState();
    try {
      await state.#start(display, keyring, sound, fingerprint);
    } catch (error) {
      await state.stop();
      throw error;
    }
    return state;
  }

  folder = mkdtempSync(join(tmpdir(), 'talvorin-e2e-'));
  home = join(this.folder, 'home');
  runtime = join(this.folder, 'run');
  env = {};
  microphone = undefined;  // the test microphone's name, with `sound`
  fingerprint = undefined;  // the test fingerprint reader (`enrol`, `scan`), with `fingerprint`
  #services = [];

  get dataDir() { return join(this.home, '.local', 'share', 'app.talvorin.desktop'); }

  async #start(display, keyring, sound, fingerprint) {
    // An early exit leaves no files behind; its services end with it (see `service`).
    process.once('exit', () => rmSync(this.folder, { recursive: true, force: true }));
    for (const dir of [this.home, this.runtime]) mkdirSync(dir, { mode: 0o700 });
    const services = join(this.folder, 'services');
    mkdirSync(services, { mode: 0o700 });
    // Settings stay in memory: the private bus has no settings service for the file dialogs to write to.
    const env = { ...process.env, HOME: this.home, XDG_RUNTIME_DIR: this.runtime, NO_AT_BRIDGE: '1', GSETTINGS_BACKEND: 'memory' };
    for (const name of ['XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_CONFIG_HOME', 'XDG_STATE_HOME', 'DBUS_SESSION_BUS_ADDRESS',
      'GNOME_KEYRING_CONTROL', 'SSH_AUTH_SOCK', 'PULSE_SERVER', 'LC_ALL']) delete env[name];
    // The page writes dates in the desktop's locale: one of the test's choosing, never the runner's
    // (C.UTF-8, installed everywhere, gives the page's own en-GB).
    env.LC_TIME = process.env.TALVORIN_TEST_DATE_LOCALE ?? 'C.UTF-8';
    if (display === true) {
      const started = await startDisplay();
      this.#services.push(started);
      env.DISPLAY = started.name;
    } else if (typeof display === 'string') {
      env.DISPLAY = display;
    }
    if (keyring) {
      const bus = await startBus(services);
      this.#services.push(bus);
      env.DBUS_SESSION_BUS_ADDRESS = bus.address;
      this.#services.push(await startKeyring(bus, services));
    }
    if (sound) {
      const server = await startSound(services);
      this.#services.push(server);
      env.PULSE_SERVER = server.server;
      this.microphone = server.microphone;
    }
    if (fingerprint) {
      this.fingerprint = await startFingerprintReader(services);
      this.#services.push(this.fingerprint);
      env.DBUS_SYSTEM_BUS_ADDRESS = this.fingerprint.address;
    }
    this.env = env;
  }

  get display() { return this.env.DISPLAY; }

  // Stops the services, last started first, and removes every file of this state.
  async stop() {
    for (const started of this.#services.splice(0).reverse()) await started.stop();
    rmSync(this.folder, { recursive: true, force: true });
  }
}

// The person's hands on the page under WebDriver, for tests that act as a clinician would: find, click,
// type and clear by CSS selector; what the page shows; waits that, when they time out, name the
// page's messages and (after `keepLog`) its console errors; numbered screenshots, an earlier run's
// removed first. Every method is bound, so tests may take them apart:
//   const { click, type, text, waitOn, waitScreen, screenshot } = e2e.page;
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
export class Page {
  #e2e;
  #shot = 0;

  constructor(e2e) {
    this.#e2e = e2e;
    const output = process.env.TALVORIN_TEST_OUTPUT;
    if (output && existsSync(output)) {
      for (const name of readdirSync(output).filter((n) => n.endsWith('.png'))) rmSync(join(output, name));
    }
  }

  #element = () => `/session/${this.#e2e.session}/element`;
  find = async (css) => (await this.#e2e.request('POST', this.#element(), { using: 'css selector', value: css }))[ELEMENT];
  element = (css) => waitFor(css, () => this.find(css), 20000);
  // A control drawn but not yet reachable (the window still being revealed) is clicked again.
  click = (css) => waitFor(`${css} to take a click`, async () => {
    await this.#e2e.request('POST', `${this.#element()}/${await this.find(css)}/click`, {});
    return true;
  }, 20000, 200);
  type = async (css, text) => this.#e2e.request('POST', `${this.#element()}/${await this.element(css)}/value`, { text });
  clear = async (css) => this.#e2e.request('POST', `${this.#element()}/${await this.element(css)}/clear`, {});
  // Types `text` into whatever has the focus now, as the keyboard does: no element is chosen first.
  keys = async (text) => {
    const actions = [...text].flatMap((key) => [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }]);
    await this.#e2e.request('POST', `/session/${this.#e2e.session}/actions`, { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await this.#e2e.request('DELETE', `/session/${this.#e2e.session}/actions`);
  };
  // Presses `keys` together (modifiers first), as a shortcut is pressed.
  chord = async (...keys) => {
    const actions = [...keys.map((key) => ({ type: 'keyDown', value: key })), ...keys.reverse().map((key) => ({ type: 'keyUp', value: key }))];
    await this.#e2e.request('POST', `/session/${this.#e2e.session}/actions`, { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await this.#e2e.request('DELETE', `/session/${this.#e2e.session}/actions`);
  };
  screen = () => this.#e2e.run(`return document.getElementById('screen')?.dataset.screen ?? null;`);
  text = (css) => this.#e2e.run('return document.querySelector(arguments[0])?.textContent ?? null;', [css]);
  value = (css) => this.#e2e.run('return document.querySelector(arguments[0])?.value ?? null;', [css]);
  // The texts of the notices the page shows now.
  toasts = () => this.#e2e.run(`return [...document.querySelectorAll('.toast')].map((t) => t.textContent);`);
  // Chooses the option of `value` in the list `css`, as a person picks it, and waits for the list to hold it.
  choose = async (css, value) => {
    await this.click(`${css} option[value="${value}"]`);
    await this.waitOn(`${css} on "${value}"`, async () => (await this.value(css)) === value);
  };

  // Keeps the page's console errors and warnings and its uncaught errors from here on.
  keepLog = () => this.#e2e.run(`if (window.__e2eLog) return true;
    const log = window.__e2eLog = [];
    const text = (value) => (typeof value === 'string' ? value : JSON.stringify(value));
    for (const level of ['error', 'warn']) {
      const original = console[level].bind(console);
      console[level] = (...args) => { log.push(level + ': ' + args.map(text).join(' ')); original(...args); };
    }
    window.addEventListener('error', (event) => log.push('uncaught: ' + event.message));
    window.addEventListener('unhandledrejection', (event) => log.push('unhandled: ' + text(event.reason?.message ?? event.reason)));
    return true;`);

  // Each distinct line once, the latest last, cut short.
  log = async () => {
    const log = await this.#e2e.run('return window.__e2eLog ?? [];').catch(() => []);
    return [...new Set(log)].slice(-8).map((line) => (line.length > 300 ? `${line.slice(0, 300)}…` : line));
  };

  waitOn = async (what, check, ms = 30000) => {
    try {
      return await waitFor(what, check, ms);
    } catch (error) {
      const messages = await this.#e2e.run(
        `return [...document.querySelectorAll('.field-error, .callout, .toast')].map((e) => e.textContent).join(' | ');`)
        .catch(() => '');
      throw new Error(`${error.message}; showing ${await this.screen().catch(() => null)}; messages: ${messages}; ` +
        `page log: ${JSON.stringify(await this.log())}`);
    }
  };

  waitScreen = (name, ms = 60000) => this.waitOn(`the ${name} screen`, async () => (await this.screen()) === name, ms);

  // Signs in from the sign-in screen as a person would, through the test provider as `account`.
  signIn = async (account = users.alex) => {
    this.#e2e.useAccount(account);
    await this.click('#sign-in');
    await this.waitScreen('dashboard', 120000);
  };

  // Adds a client with `name` (and a `reference` in place of the one offered) from the clients
  // screen, as a person would.
  addClient = async (name, { reference } = {}) => {
    await this.click('a[href="/clients"]');
    await this.waitScreen('clients');
    await this.click('#add-client');
    await this.type('#client-name', name);
    if (reference !== undefined) {
      await this.clear('#client-reference');
      await this.type('#client-reference', reference);
    }
    await this.click('#client-save');
    await this.waitOn('the client drawer', async () => (await this.text('.client-detail h2')) === name);
  };

  // Opens the new-session screen with its first client chosen, or the client of id `client`, and
  // waits until its buttons stay where they are drawn.
  openNewSession = async ({ client } = {}) => {
    await this.click('#nav-new-session');
    await this.waitScreen('new-session');
    // The form chooses its first client once the client list has arrived.
    await this.waitOn('a client chosen', async () => !!(await this.value('#session-client')));
    if (client) await this.choose('#session-client', client);
    // The microphone card above the buttons grows once the microphones and their access are known (by
    // over a hundred pixels when none is found); a click aimed before that lands where the button was.
    await this.waitOn('the side column to settle', () => this.#e2e.run(`const side = document.querySelector('#screen .side');
      return !!side && !side.querySelector('.state-loading') && !side.textContent.includes('Checking microphone access');`));
  };

  // Starts a notes-only session from the new-session screen (its first client chosen, or the client
  // of id `client`); returns the id of the session page it opens.
  newNotesOnlySession = async ({ client } = {}) => {
    const before = await this.#e2e.run(`return document.getElementById('screen')?.dataset.session ?? null;`);
    await this.openNewSession({ client });
    await this.click('#notes-only');
    return this.waitOn('the notes-only session', async () => {
      const shown = await this.#e2e.run(
        `const s = document.getElementById('screen'); return s?.dataset.screen === 'session' ? s.dataset.session : null;`);
      return shown && shown !== before ? shown : undefined;
    }, 60000);
  };

  // Chooses the appearance `label` ("Light", "Dark") in Settings, as a person would, and waits for the page to take it.
  appearance = async (label) => {
    await this.click('a[href="/settings"]');
    await this.waitScreen('settings');
    await this.click('#settings-appearance');
    await this.waitOn('the appearance card', () => this.#e2e.run(`return !!document.querySelector('[role=radiogroup][aria-label=Appearance]');`));
    await this.#e2e.run(`[...document.querySelectorAll('[role=radiogroup][aria-label=Appearance] [role=radio]')]
      .find((b) => b.textContent === arguments[0]).click(); return true;`, [label]);
    await this.waitOn(`the ${label} page`, () => this.#e2e.run(`return document.documentElement.dataset.theme === arguments[0];`,
      [label.toLowerCase()]));
  };

  // Opens a listed session's page from the sessions list.
  openSession = async (id) => {
    await this.click('a[href="/sessions"]');
    await this.waitScreen('sessions');
    await this.click(`.session-row[data-session="${id}"] a`);
    await this.waitOn('the session page', async () => (await this.#e2e.run(
      `const s = document.getElementById('screen'); return s?.dataset.screen === 'session' ? s.dataset.session : null;`)) === id);
  };
  screenshot = (name) => this.#e2e.screenshot(`${String(++this.#shot).padStart(2, '0')}-${name}`);
}

export class E2E {
  // `env`: more variables for the application (a test build reads its test services from them).
  static async start({ provider = false, sound = false, fingerprint = false, env = {} } = {}) {
    if (!process.env.WEBKIT_WEBDRIVER) {
      console.log('e2e: no WebDriver; skipped');
      process.exit(SKIP);
    }
    requirePrograms('Xvfb', 'dbus-daemon', 'dbus-send', 'gnome-keyring-daemon', ...(sound ? ['pulseaudio'] : []));
    const e2e = new E2E();
    e2e.state = await PrivateState.create({ sound, fingerprint });
    await e2e.#start(provider, env);
    return e2e;
  }

  results = [];
  session = undefined;
  state = undefined;
  #driver;
  #base;
  #providerDir;
  get #reports() { return join(this.folder, 'sanitizer'); }

  #page;
  // The page driven as a person would (see `Page`).
  get page() { return (this.#page ??= new Page(this)); }

  get folder() { return this.state.folder; }
  get home() { return this.state.home; }
  get dataDir() { return this.state.dataDir; }
  get microphone() { return this.state.microphone; }
  get fingerprint() { return this.state.fingerprint; }

  async #start(provider, extra = {}) {
    // The splash's three seconds would be paid at every start; a test of the hand-off passes its own value.
    const env = { ...this.state.env, TALVORIN_TEST_SPLASH_MINIMUM_MS: '0', ...extra };
    // A test that ends early (an uncaught error, an exit) stops its provider all the same, before its
    // state's files go.
    process.prependOnceListener('exit', () => {
      if (this.#providerDir) spawnSync(join(sourceDir, 'scripts', 'lib', 'dev-idp'), ['stop', this.#providerDir]);
    });
    if (provider) {
      this.#providerDir = join(this.folder, 'provider');
      const started = spawnSync(join(sourceDir, 'scripts', 'lib', 'dev-idp'), ['start', this.#providerDir], {
        env: { ...process.env, TALVORIN_IDP_TEST_FAULTS: '1' }, stdio: ['ignore', 'inherit', 'inherit'],
      });
      if (started.status !== 0) throw new Error('the development identity provider did not start');
      this.issuer = readFileSync(join(this.#providerDir, 'issuer'), 'utf8').trim();
      this.caFile = join(this.#providerDir, 'ca.pem');
      // The application's browser: the scripted one, as the user named in the folder's files.
      const browser = join(this.folder, 'browser');
      writeFileSync(browser, `#!/bin/sh\nexec node "${join(here, 'idp_browser.mjs')}" --ca "${this.caFile}" ` +
        `--user "$(cat "${join(this.folder, 'user')}")" --password "$(cat "${join(this.folder, 'password')}")" "$1"\n`);
      chmodSync(browser, 0o700);
      this.useAccount(users.alex);
      Object.assign(env, { TALVORIN_OIDC_ISSUER: this.issuer, TALVORIN_OIDC_CA_FILE: this.caFile,
        TALVORIN_TEST_BROWSER: browser, TALVORIN_TEST_CRASH_FILE: join(this.folder, 'crash-at'),
        TALVORIN_TEST_FAILURE_FILE: join(this.folder, 'fail-at') });
    }
    // Sanitizer reports of the application go to files of this state, read by `finish`.
    mkdirSync(this.#reports, { recursive: true });
    for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS']) {
      env[name] = [process.env[name], `log_path=${join(this.#reports, name.slice(0, -8).toLowerCase())}`]
        .filter(Boolean).join(':');
    }
    const port = await freePort();
    this.#base = `http://127.0.0.1:${port}`;
    this.#driver = service(process.env.WEBKIT_WEBDRIVER, [`--port=${port}`, '--host=127.0.0.1'],
      { stdio: ['ignore', 'inherit', 'inherit'], env });
    await waitFor('the driver', () => this.request('GET', '/status', undefined, 2000).then((v) => v.ready));
  }

  useAccount({ user, password }) {
    writeFileSync(join(this.folder, 'user'), user);
    writeFileSync(join(this.folder, 'password'), password);
  }

  async request(method, path, body, timeoutMs = 90000) {
    const response = await fetch(this.#base + path, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
    const json = await response.json();
    if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  }

  // Processes of the application started in this test's state.
  appPids() {
    return processesWithHome(this.home, process.env.TALVORIN_EXECUTABLE);
  }

  // `binary`: the program started, the build's application unless given (an installed launcher).
  async openApp({ binary = process.env.TALVORIN_EXECUTABLE } = {}) {
    const created = await this.request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } } },
    });
    this.session = created.sessionId;
    await waitFor('the page bridge', () => this.run(
      `return document.readyState === 'complete' && !!window.__TALVORIN_INTERNALS__;`));
  }

  // Starts a page command without waiting for it (the driver runs one script at a time); `outcome(key)`
  // reads its reply or refusal once there is one.
  startCommand(key, command, args) {
    return this.run(`window.__e2ePending = window.__e2ePending ?? {}; delete window.__e2ePending[arguments[0]];
      window.__TALVORIN_INTERNALS__.invoke(arguments[1], arguments[2])
        .then((value) => { window.__e2ePending[arguments[0]] = { value }; },
              (error) => { window.__e2ePending[arguments[0]] = { error }; });
      return true;`, [key, command, args ?? {}]);
  }

  outcome(key) {
    return waitFor(`the reply of ${key}`, () => this.run('return window.__e2ePending?.[arguments[0]];', [key]));
  }

  // The application ends itself at the named step (test builds only) while `command` runs; a
  // command refused because background work holds it is started again.
  async crashDuring(step, command, args) {
    writeFileSync(join(this.folder, 'crash-at'), step);
    try {
      await this.startCommand('crash', command, args);
      await waitFor(`the application to end at ${step}`, async () => {
        if (this.appPids().length === 0) return true;
        const outcome = await this.run('return window.__e2ePending?.crash ?? null;').catch(() => null);
        if (outcome?.error?.message === 'Wait for background work to finish before signing out.') {
          await this.startCommand('crash', command, args).catch(() => {});
        }
        return false;
      }, 180000, 500);
    } finally {
      rmSync(join(this.folder, 'crash-at'), { force: true });
    }
    await this.#endSession();
  }

  // The named steps fail (test builds only: "<transition>.<step>", "drain.<step>", "audit_anchor")
  // until `failNothing`.
  failAt(...steps) {
    writeFileSync(join(this.folder, 'fail-at'), steps.map((step) => `${step}\n`).join(''));
  }

  failNothing() {
    rmSync(join(this.folder, 'fail-at'), { force: true });
  }

  async #endSession() {
    if (!this.session) return;
    await this.request('DELETE', `/session/${this.session}`, undefined, 20000).catch(() => {});
    this.session = undefined;
  }

  async quitApp() {
    if (!this.session) return;
    await this.#endSession();
    await waitFor('the application to end', () => this.appPids().length === 0, 30000);
  }

  // Ends the application at once (SIGKILL), as a crash or a power cut would; the state stays for a restart.
  async killApp() {
    const pids = await waitFor('the application process', () => {
      const found = this.appPids();
      return found.length > 0 ? found : false;
    }, 10000);
    for (const pid of pids) process.kill(pid, 'SIGKILL');
    await waitFor('the killed application to end', () => this.appPids().length === 0, 30000);
    await this.#endSession();
  }

  run(script, args = []) {
    return this.request('POST', `/session/${this.session}/execute/sync`, { script, args });
  }

  // Invokes a command through the page's bridge; the reply or the refusal comes back as data.
  invoke(command, args) {
    return this.run(`return window.__TALVORIN_INTERNALS__.invoke(arguments[0], arguments[1])
       .then((value) => ({ value }), (error) => ({ error }));`, [command, args ?? {}]);
  }

  // The reply of a command that must succeed.
  async ok(command, args) {
    const answer = await this.invoke(command, args);
    if (!('value' in answer)) throw new Error(`${command} refused: ${JSON.stringify(answer.error)}`);
    return answer.value;
  }

  // What the recovery notice told after a start: the page takes it when the workspace opens, and
  // whatever the page has not taken yet is taken here; a notice goes to one of them only. When one is
  // due and the page took it, its banner shows it once the page's take has answered.
  async noticeAfterStart(due) {
    const mine = (await this.ok('take_recovery_notice'))?.message ?? null;
    if (mine !== null) return [mine];
    const banner = () => this.run(`return document.getElementById('recovery-notice')?.textContent ?? null;`);
    if (due) await waitFor('the banner', async () => (await banner()) !== null, 30000, 100).catch(() => null);
    return [await banner()].filter((text) => text !== null);
  }

  // A client made through the command, with only a name.
  createClient(name) {
    return this.ok('create_client', { input: { name, reference: '', pronouns: '', email: '', phone: '', focus: '',
      notes: '', recordingPreference: 'Allowed' } });
  }

  // A session of `client` recorded from the test microphone for at least `seconds`, finished, and
  // read back once `ready` holds for it (by default: its transcript is there). `during` runs while
  // it records. The scripted transcripts' words run to 2.5 s, and the application refuses words past
  // the recording's end, so the default leaves a margin beyond them.
  async recordSession(client, { seconds = 3, during = async () => {}, ready = (s) => s.transcriptReady,
    timeoutMs = 120000 } = {}) {
    const microphone = await waitFor('the test microphone', async () =>
      (await this.ok('list_microphones')).find((m) => m.name === this.microphone), 30000);
    await this.listen('recording-changed');
    const started = await this.ok('start_recording', { input: { clientId: client.id, type: 'Follow-up', date: today(),
      deviceId: microphone.id, consents: grantedConsents(client.id) } });
    // The recording runs in real time: a long one is given its length beyond the usual wait.
    await this.waitForEvent('recording-changed', (p) => p.recording.sessionId === started.id &&
      p.recording.phase === 'Recording' && p.recording.durationSeconds >= seconds, 60000 + seconds * 1000);
    await during();
    await this.ok('finish_recording');
    return waitFor('the transcript', async () => {
      const session = await this.ok('get_session', { input: { id: started.id } });
      return ready(session) ? session : undefined;
    }, timeoutMs);
  }

  // Keeps every payload of `event` in the page from now on (a restart forgets them).
  listen(event) {
    return this.run(`window.__e2eEvents = window.__e2eEvents ?? {};
      if (!window.__e2eEvents[arguments[0]]) {
        window.__e2eEvents[arguments[0]] = [];
        window.__TALVORIN_INTERNALS__.listen(arguments[0], (e) => window.__e2eEvents[arguments[0]].push(e.payload));
      }
      return true;`, [event]);
  }

  events(event) {
    return this.run('return window.__e2eEvents?.[arguments[0]] ?? [];', [event]);
  }

  // The first payload of `event` (kept since `listen`) that `matches`; a timeout names the last one seen.
  async waitForEvent(event, matches = () => true, timeoutMs = 60000) {
    let seen = [];
    try {
      return await waitFor(`the event ${event}`, async () => {
        seen = await this.events(event);
        return seen.find(matches);
      }, timeoutMs);
    } catch (error) {
      throw new Error(`${error.message}; ${seen.length} seen, the last: ${JSON.stringify(seen.at(-1))}`);
    }
  }

  // A screenshot of the page's window, saved as <name>.png in the test's output folder; returns its path.
  // It is taken from the display, as a person sees it: the driver's own screenshot waits for a
  // presentation update that the view, painting on the CPU without compositing, may never announce
  // again once the page is still. The page first draws what it shows now: two animation frames pass
  // (a frame that began before the last change, then one with it).
  async screenshot(name) {
    await this.run(`return new Promise((resolve) =>
      requestAnimationFrame(() => requestAnimationFrame(() => resolve(true))));`);
    // The X server's box of the window holds the header bar the toolkit draws; WebDriver's rect
    // leaves it out, which cut the bottom of every picture by its height.
    const box = await mainWindowBox(this.state.display).catch(() => null);
    const rect = box && [box.x, box.y, box.width, box.height].every(Number.isFinite) && box.width > 0 && box.height > 0
      ? box : await this.request('GET', `/session/${this.session}/window/rect`);
    const screen = /(\d+) (\d+)/.exec(await xdotool(this.state.display, ['getdisplaygeometry']));
    const x = Math.max(0, Math.round(rect.x));
    const y = Math.max(0, Math.round(rect.y));
    if (screen) {
      rect.width = Math.min(rect.width, Number(screen[1]) - x);
      rect.height = Math.min(rect.height, Number(screen[2]) - y);
    }
    const folder = process.env.TALVORIN_TEST_OUTPUT ?? join(this.folder, 'output');
    mkdirSync(folder, { recursive: true });
    const file = join(folder, `${name}.png`);
    const grabbed = spawnSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-draw_mouse', '0', '-video_size',
      `${Math.round(rect.width)}x${Math.round(rect.height)}`, '-i', `${this.state.display}+${x},${y}`, '-frames:v', '1', file],
    { encoding: 'utf8' });
    if (grabbed.status !== 0) throw new Error(`the screenshot failed: ${grabbed.stderr}`);
    if (readFileSync(file).subarray(1, 4).toString() !== 'PNG') throw new Error('the screenshot is not a PNG');
    console.log(`e2e: screenshot at ${file}`);
    return file;
  }

  // Signs in through the test provider as `account` and opens the workspace; returns the bootstrap reply.
  async signIn(account = users.alex) {
    this.useAccount(account);
    const signedIn = await this.invoke('start_sign_in', { input: { intent: 'signIn' } });
    if (!signedIn.value) throw new Error(`sign-in failed: ${JSON.stringify(signedIn.error)}`);
    const opened = await this.invoke('bootstrap_workspace');
    if (!opened.value) throw new Error(`bootstrap failed: ${JSON.stringify(opened.error)}`);
    return opened.value;
  }

  // Signs out, trying again while background work (model provisioning started by the bootstrap,
  // a job) holds the sign-out back; returns the reply or the other refusal.
  signOut() {
    return waitFor('a sign-out without background work', async () => {
      const reply = await this.invoke('sign_out');
      const busy = reply.error?.message === 'Wait for background work to finish before signing out.';
      return busy ? false : reply;
    }, 180000, 500);
  }

  // The refresh token grants the test provider answered so far: {granted, rejected}.
  providerRefreshes() {
    return new Promise((resolve, reject) => {
      const req = httpsRequest(`${this.issuer}/__test/refreshes`, { ca: readFileSync(this.caFile), agent: false }, (res) => {
        let body = '';
        res.on('data', (chunk) => { body += chunk; });
        res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(body)) : reject(new Error(`refreshes: ${res.statusCode}`))));
      });
      req.on('error', reject);
      req.end();
    });
  }

  // The provider's counts once it has answered a refresh token grant after `before` (counts read
  // before a start): every start refreshes the sign-in's tokens at its first opening.
  providerRefreshAnswered(before, ms = 120000) {
    const answered = (r) => r.granted + r.rejected;
    return waitFor("the start's token refresh to be answered", async () => {
      const now = await this.providerRefreshes();
      return answered(now) > answered(before) ? now : false;
    }, ms, 50);
  }

  // Arms a fault of the test provider (see scripts/dev-idp/server.mjs), or disarms them all.
  providerFault(fault) {
    const path = fault === undefined ? '/__test/reset' : '/__test/faults';
    const body = JSON.stringify(fault ?? {});
    return new Promise((resolve, reject) => {
      const req = httpsRequest(this.issuer + path, { method: 'POST', ca: readFileSync(this.caFile), agent: false,
        headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) } }, (res) => {
        res.resume();
        res.on('end', () => (res.statusCode < 300 ? resolve() : reject(new Error(`fault switch: ${res.statusCode}`))));
      });
      req.on('error', reject);
      req.end(body);
    });
  }

  // Each check's own time is printed with it: the suite has a fixed budget, and a check that waits
  // out a timer of the application shows here first.
  async check(name, body) {
    const started = performance.now();
    const took = () => `(${((performance.now() - started) / 1000).toFixed(1)} s)`;
    try {
      await body();
      this.results.push([name, true]);
      console.log(`ok   ${name} ${took()}`);
    } catch (error) {
      this.results.push([name, false, String(error?.message ?? error)]);
      console.log(`FAIL ${name} ${took()}: ${error.stack ?? error}`);
    }
  }

  // Ends the application, the driver and the provider; the state stays until `finish`.
  async close() {
    await this.quitApp().catch(() => {});
    await this.#driver?.stop();
    this.#driver = undefined;
    if (this.#providerDir) spawnSync(join(sourceDir, 'scripts', 'lib', 'dev-idp'), ['stop', this.#providerDir]);
    this.#providerDir = undefined;
  }

  async finish(error) {
    if (error) {
      this.results.push(['session', false, String(error?.message ?? error)]);
      console.log(`FAIL session: ${error.stack ?? error}`);
    }
    await this.close();
    const reports = existsSync(this.#reports) ? readdirSync(this.#reports)
      .map((name) => readFileSync(join(this.#reports, name), 'utf8')).filter(hasSanitizerReport) : [];
    for (const report of reports) console.log(report);
    this.results.push(['the application wrote no sanitizer report', reports.length === 0]);
    console.log(`${reports.length === 0 ? 'ok  ' : 'FAIL'} the application wrote no sanitizer report`);
    await this.state.stop();
    const passed = this.results.filter(([, ok]) => ok).length;
    const failed = this.results.length - passed;
    if (failed > 0) recapFailures(this.results);
    console.log(`${passed} passed, ${failed} failed`);
    process.exit(failed === 0 ? 0 : 1);
  }
}

// Megabytes free to this user in the file system of `path`.
export function freeMegabytes(path = tmpdir()) {
  const space = statfsSync(path);
  return Math.floor((space.bavail * space.bsize) / 2 ** 20);
}

// A small file system of its own (a tmpfs of `megabytes`) at a new folder, for a disk that fills up:
// `fill(left)` takes all but `left` bytes of it with a filler file, `free()` removes the filler.
// Mounting needs root: where it cannot mount, only `reason` is given, saying why. The folder is
// unmounted and removed by `unmount()`, or at exit (a signal's too).
export function smallFileSystem(megabytes) {
  if (process.getuid?.() !== 0) return { reason: 'mounting a small file system needs root' };
  const path = mkdtempSync(join(tmpdir(), 'talvorin-small-disk-'));
  const mounted = spawnSync('mount', ['-t', 'tmpfs', '-o', `size=${megabytes}m,mode=0700`, 'tmpfs', path],
    { encoding: 'utf8' });
  if (mounted.status !== 0) {
    rmSync(path, { recursive: true, force: true });
    return { reason: `mount -t tmpfs failed: ${(mounted.stderr || mounted.error?.message || '').trim()}` };
  }
  let attached = true;
  // Lazily: a process killed at exit may still hold files open in it.
  const unmount = () => {
    if (!attached) return;
    attached = false;
    if (spawnSync('umount', ['-l', path]).status === 0) rmSync(path, { recursive: true, force: true });
  };
  // Before the exit handlers that remove the test's folders, which would trip over a mount; a test
  // stopped by a signal exits through them too.
  process.prependListener('exit', unmount);
  for (const [signal, number] of [['SIGINT', 2], ['SIGTERM', 15], ['SIGHUP', 1]]) {
    process.once(signal, () => process.exit(128 + number));
  }
  const filler = join(path, 'filler');
  const freeBytes = () => {
    const space = statfsSync(path);
    return space.bavail * space.bsize;
  };
  const fill = (left) => {
    const fd = openSync(filler, 'a');
    try {
      // Large blocks, then pages, until the file system refuses; then back by what is to be left.
      for (const size of [1 << 20, 4096]) {
        const block = Buffer.alloc(size, 0x78);
        try {
          for (;;) writeSync(fd, block);
        } catch (error) {
          if (error.code !== 'ENOSPC') throw error;
        }
      }
      ftruncateSync(fd, Math.max(0, fstatSync(fd).size - left));
    } finally {
      closeSync(fd);
    }
    return freeBytes();
  };
  const free = () => rmSync(filler, { force: true });
  return { path, fill, free, freeBytes, unmount };
}

// The failed checks again, each on one line, with the free space where the tests write: a long
// run's log is often read from its end only, and a full disk fails checks far from any write.
function recapFailures(results) {
  console.log('e2e: what failed, in order:');
  for (const [name, , message] of results.filter(([, ok]) => !ok)) {
    const line = (message ?? '').replace(/\s+/g, ' ');
    console.log(`e2e:   ${name}${line ? `: ${line.length > 900 ? `${line.slice(0, 900)}…` : line}` : ''}`);
  }
  try {
    console.log(`e2e: ${freeMegabytes()} MB free in ${tmpdir()}`);
  } catch {
    // the recap goes on without it
  }
}

// xdotool on `display`; an empty answer when nothing matched.
export async function xdotool(display, args) {
  try {
    const { stdout } = await execFileAsync('xdotool', args, { env: { ...process.env, DISPLAY: display } });
    return stdout.trim();
  } catch (error) {
    // A search that finds nothing, or a window that went away while being looked at.
    if (typeof error.code === 'number') return '';
    throw error;
  }
}

// Starts the real application without a driver in `state`, on its display; output is collected.
export function startApp(executable, state, { args = [], env = {} } = {}) {
  const child = spawn(executable, args, {
    env: { ...state.env, GTK_THEME: 'Adwaita', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    pid: child.pid,
    display: state.display,
    home: state.home,
    exited,
    output: () => output,
    signal: (name) => child.kill(name),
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

// A PAM configuration folder under `dir` whose `talvorin` service accepts one account password for the
// current user (pam_matrix), so no real account is asked; give it to the application as
// TALVORIN_TEST_PAM_CONFIG_DIR.
export function accountPasswordService(dir, password) {
  const matrix = '/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so';
  const passdb = join(dir, 'passdb');
  writeFileSync(passdb, `${userInfo().username}:${password}:talvorin\n`);
  const pam = join(dir, 'pam.d');
  mkdirSync(pam, { recursive: true });
  writeFileSync(join(pam, 'talvorin'), `auth required ${matrix} passdb=${passdb}\naccount required ${matrix} passdb=${passdb}\n`);
  writeFileSync(join(pam, 'other'), 'auth required pam_deny.so\naccount required pam_deny.so\n');
  return pam;
}

// The title of the application's account-password dialog, asked both to unlock and to change the lock.
export const PASSWORD_DIALOG = 'Confirm your identity';

// The app lock's refusal while another of its requests runs: the page's own, say. Asking again is the answer.
export const LOCK_BUSY = 'The app lock is busy. Wait for the current request to finish.';

// A window's place and size on the display, in pixels.
export async function windowBox(display, id) {
  const shell = await xdotool(display, ['getwindowgeometry', '--shell', id]);
  const [x, y, width, height] = ['X', 'Y', 'WIDTH', 'HEIGHT'].map((key) => Number(new RegExp(`${key}=(-?\\d+)`).exec(shell)?.[1] ?? NaN));
  return { x, y, width, height };
}

// The largest visible window on the test's display: the workspace window once it is open.
export async function mainWindowBox(display) {
  const ids = (await xdotool(display, ['search', '--onlyvisible', '--name', '.'])).split(/\s+/).filter(Boolean);
  let best = null;
  for (const id of ids) {
    const box = await windowBox(display, id);
    if (!best || box.width * box.height > best.width * best.height) best = { id, ...box };
  }
  return best;
}

// Keys typed on the real keyboard into the workspace window, as xdotool names them ('ctrl+shift+m').
export async function pressOnWorkspace(e2e, keys) {
  const { id } = await mainWindowBox(e2e.state.display);
  await xdotool(e2e.state.display, ['windowfocus', '--sync', id]);
  await xdotool(e2e.state.display, ['key', '--clearmodifiers', keys]);
}

// The icon the largest visible window carries for a window list and the window switcher
// (_NET_WM_ICON): the sizes it offers, its largest saved as `name`.png in the test output.
export async function windowIcon(e2e, name) {
  const ids = (await xdotool(e2e.state.display, ['search', '--onlyvisible', '--name', '.'])).split(/\s+/).filter(Boolean);
  let main = null;
  for (const id of ids) {
    const box = await windowBox(e2e.state.display, id);
    if (!main || box.width * box.height > main.area) main = { id, area: box.width * box.height };
  }
  if (!main) return { sizes: [] };
  const printed = spawnSync('xprop', ['-len', '16777216', '-id', main.id, '-notype', '-f', '_NET_WM_ICON', '32c', '=$0+', '_NET_WM_ICON'],
    { encoding: 'utf8', env: { ...process.env, DISPLAY: e2e.state.display }, maxBuffer: 256 * 1024 * 1024 });
  const numbers = /^_NET_WM_ICON=(.*)$/m.exec(printed.stdout ?? '')?.[1]?.split(',').map(Number) ?? [];
  const images = [];
  for (let at = 0; at + 2 <= numbers.length;) {
    const [width, height] = numbers.slice(at, at + 2);
    if (!(width > 0 && height > 0) || at + 2 + width * height > numbers.length) break;
    images.push({ width, height, argb: numbers.slice(at + 2, at + 2 + width * height) });
    at += 2 + width * height;
  }
  const output = process.env.TALVORIN_TEST_OUTPUT;
  const largest = images.reduce((a, b) => (!a || b.width > a.width ? b : a), null);
  if (largest && output) {
    mkdirSync(output, { recursive: true });
    const pixels = Buffer.alloc(largest.width * largest.height * 4);
    largest.argb.forEach((v, i) => pixels.set([(v >>> 16) & 255, (v >>> 8) & 255, v & 255, v >>> 24], i * 4));
    const pam = join(output, `${name}.pam`);
    writeFileSync(pam, Buffer.concat([Buffer.from(`P7\nWIDTH ${largest.width}\nHEIGHT ${largest.height}\nDEPTH 4\nMAXVAL 255\n`
      + 'TUPLTYPE RGB_ALPHA\nENDHDR\n'), pixels]));
    spawnSync('ffmpeg', ['-loglevel', 'error', '-y', '-i', pam, '-frames:v', '1', join(output, `${name}.png`)]);
    rmSync(pam, { force: true });
  }
  const opaque = largest ? largest.argb.filter((v) => v >>> 24 > 0).length / largest.argb.length : 0;
  return { sizes: images.map((i) => `${i.width}x${i.height}`), opaque };
}

// The ids of the windows mapped on `display`.
const shownWindows = async (display) => new Set((await xdotool(display, ['search', '--onlyvisible', '--name', ''])).split(/\s+/).filter(Boolean));

// The RGB pixels of the display's `box`, once a window mapped there is drawn: a picture of it waits for
// more than one colour.
function drawnPixels(display, box, what) {
  const grab = () => spawnSync('ffmpeg', ['-loglevel', 'error', '-f', 'x11grab', '-draw_mouse', '0', '-video_size',
    `${box.width}x${box.height}`, '-i', `${display}+${box.x},${box.y}`, '-frames:v', '1', '-f', 'rawvideo',
    '-pix_fmt', 'rgb24', 'pipe:1'], { maxBuffer: 64 * 1024 * 1024 }).stdout;
  return waitFor(what, () => {
    const grabbed = grab();
    if (!grabbed?.length) return undefined;
    for (let i = 3; i < grabbed.length; i += 3) {
      if (grabbed[i] !== grabbed[0] || grabbed[i + 1] !== grabbed[1] || grabbed[i + 2] !== grabbed[2]) return grabbed;
    }
    return undefined;
  }, 20000);
}

// Opens the workspace window's menu from its title-bar button, as a person does, and pictures the
// display with the menu open as `name`.png. Returns the menu's box and the window's; Esc closes it.
export async function openWindowMenu(e2e, name) {
  const display = e2e.state.display;
  const before = await shownWindows(display);
  const window = await mainWindowBox(display);
  await xdotool(display, ['mousemove', String(window.x + window.width - menuButtonFromRight), String(window.y + titleBarY), 'click', '1']);
  const menu = await waitFor('the window menu', async () => {
    for (const id of await shownWindows(display)) {
      if (before.has(id)) continue;
      const found = await windowBox(display, id);
      if (found.width > 20 && found.height > 10) return { id, ...found };
    }
    return undefined;
  }, 20000);
  await drawnPixels(display, menu, 'the window menu drawn');
  displayShot(e2e, name);
  await xdotool(display, ['key', 'Escape']);
  await waitFor('the menu to close', async () => !(await shownWindows(display)).has(menu.id), 20000);
  return { menu, window };
}

// Opens the page's select `selector` as a person does, with a click where it is drawn, and pictures
// the display with its list open as `name`.png (the toolkit draws that list in a window of its own).
// Returns the list's box and, for each of `colours` ({ name: [r, g, b] }), the share of the list's
// pixels within a small distance of it. Esc closes the list again.
export async function openSelectList(e2e, selector, name, colours) {
  const display = e2e.state.display;
  const windows = () => shownWindows(display);
  const before = await windows();
  const box = await mainWindowBox(display);
  const at = await e2e.run(`const r = document.querySelector(arguments[0]).getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2, inner: window.innerHeight };`, [selector]);
  const x = Math.round(box.x + at.x);
  const y = Math.round(box.y + (box.height - at.inner) + at.y);
  await xdotool(display, ['mousemove', String(x), String(y), 'click', '1']);
  const list = await waitFor('the select\'s open list', async () => {
    for (const id of await windows()) {
      if (before.has(id)) continue;
      const found = await windowBox(display, id);
      if (found.width > 20 && found.height > 10) return { id, ...found };
    }
    return undefined;
  }, 20000);
  const pixels = await drawnPixels(display, list, 'the open list drawn');
  const count = pixels.length / 3;
  const shares = {};
  for (const [label, [r, g, b]] of Object.entries(colours)) {
    let near = 0;
    for (let i = 0; i < pixels.length; i += 3) {
      if (Math.abs(pixels[i] - r) + Math.abs(pixels[i + 1] - g) + Math.abs(pixels[i + 2] - b) <= 12) near += 1;
    }
    shares[label] = near / count;
  }
  displayShot(e2e, name);
  await xdotool(display, ['key', 'Escape']);
  await waitFor('the list to close', async () => !(await windows()).has(list.id), 20000);
  return { box: list, shares };
}

// The whole display as a picture `name`.png in the test output, native windows included (the
// page's own screenshots show only the page).
export function displayShot(e2e, name) {
  const output = process.env.TALVORIN_TEST_OUTPUT;
  if (!output) return;
  mkdirSync(output, { recursive: true });
  spawnSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-i', e2e.state.display, '-frames:v', '1',
    join(output, `${name}.png`)]);
}

// Types a password into the application's account-password dialog once it shows; answers where the
// dialog stood while it waited. With `shot`, the display is pictured with the dialog on it first.
export async function answerPasswordDialog(e2e, password, { shot } = {}) {
  const find = () => xdotool(e2e.state.display, ['search', '--onlyvisible', '--name', `^${PASSWORD_DIALOG}$`]);
  const id = await waitFor('the password dialog', async () => (await find()).split(/\s+/)[0], 60000, 200);
  const placed = await windowBox(e2e.state.display, id);
  if (shot) displayShot(e2e, shot);
  await xdotool(e2e.state.display, ['windowfocus', '--sync', id]);
  await xdotool(e2e.state.display, ['type', '--delay', '15', password]);
  await xdotool(e2e.state.display, ['key', 'Return']);
  await waitFor('the dialog to close', async () => (await find()) === '', 30000, 200);
  return placed;
}

// Compares page replies whose objects may come back with their keys in any order.
const canonical = (value) => JSON.stringify(value, (key, v) => (v && typeof v === 'object' && !Array.isArray(v)
  ? Object.fromEntries(Object.entries(v).sort(([a], [b]) => a.localeCompare(b))) : v));
export function expectEqual(actual, expected, what) {
  const a = canonical(actual);
  const e = canonical(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

// Every consent a recording of the clinician with this client needs, granted.
export const grantedConsents = (clientId) => [{ kind: 'therapist' }, { kind: 'client', clientId }]
  .flatMap((participant) => ['recording', 'transcriptionAndAnalysis']
    .map((scope) => ({ participant, scope, decision: 'granted' })));

// The application's file dialog titled `title`, once it shows on the test's display.
export const dialogWindow = (e2e, title) => waitFor(`the "${title}" dialog`, async () =>
  (await xdotool(e2e.state.display, ['search', '--onlyvisible', '--name', `^${title}$`])).split('\n')[0], 60000, 200);

// After the keys that should close a dialog: true once it has closed, false while it stays open
// after `ms` (a loaded machine loses keys sent before the dialog is ready, so the caller sends them
// again). Its closing is seen at once, so a short notice the page shows next is not missed.
async function closesWithin(open, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (!(await open())) return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  return false;
}

// A person types the path into the file dialog's location field and confirms. Keys that reach a
// dialog before it is ready to take them are lost, so the path is typed again while the dialog stays
// open.
export async function answerFileDialog(e2e, title, path) {
  const id = await dialogWindow(e2e, title);
  const display = e2e.state.display;
  const open = async () => (await xdotool(display, ['search', '--onlyvisible', '--name', `^${title}$`]))
    .split('\n').includes(id);
  // Typed again only while the dialog is still there: a slow close must not send the keys to the
  // window beneath it.
  await waitFor(`the "${title}" dialog to take the path`, async () => {
    if (!(await open())) return true;
    await xdotool(display, ['windowfocus', '--sync', id]);
    if (!(await open())) return true;
    await xdotool(display, ['key', '--clearmodifiers', 'ctrl+l']);
    await xdotool(display, ['key', '--clearmodifiers', 'ctrl+a']);
    await xdotool(display, ['type', '--delay', '5', path]);
    await xdotool(display, ['key', 'Return']);
    return closesWithin(open, 6000);
  }, 90000);
}

// A person saves through the save dialog titled `title`: with `path`, types it over the offered name
// first; without, keeps the offered name and folder. Keys sent before the dialog is ready are lost,
// so this is done again, only while the dialog is still open, until it closes.
export async function answerSaveDialog(e2e, title, path = null, { shot } = {}) {
  const id = await dialogWindow(e2e, title);
  let pictured = !shot;
  const display = e2e.state.display;
  const open = async () => (await xdotool(display, ['search', '--onlyvisible', '--name', `^${title}$`]))
    .split('\n').includes(id);
  await waitFor(`the "${title}" dialog to save`, async () => {
    if (!(await open())) return true;
    await xdotool(display, ['windowfocus', '--sync', id]);
    if (!(await open())) return true;
    if (!pictured) {
      displayShot(e2e, shot);
      pictured = true;
    }
    if (path) {
      await xdotool(display, ['key', '--clearmodifiers', 'ctrl+a']);
      await xdotool(display, ['type', '--delay', '5', path]);
    }
    await xdotool(display, ['key', 'Return']);
    return closesWithin(open, 6000);
  }, 90000);
}

// A person saves over an existing file: types its path into the save dialog titled `title` (without
// `path`, keeps the offered name and folder, which already name it), and answers the dialog's own
// question whether to replace it with its default, Replace. Keeping the offered name types nothing, so
// the name field's completions, which can land between typed keys, cannot change the name. The question is the window
// the save dialog names as its owner (WM_TRANSIENT_FOR): other windows that come and go meanwhile, such
// as the name's completions, are not it. `shot` pictures it.
export async function answerReplacingSaveDialog(e2e, title, path = null, { shot } = {}) {
  const id = await dialogWindow(e2e, title);
  const display = e2e.state.display;
  const visible = async () => (await xdotool(display, ['search', '--onlyvisible', '--name', '.*']))
    .split(/\s+/).filter(Boolean);
  const open = async () => (await xdotool(display, ['search', '--onlyvisible', '--name', `^${title}$`]))
    .split('\n').includes(id);
  const owner = async (window) => {
    const { stdout } = await execFileAsync('xprop', ['-display', display, '-id', window, 'WM_TRANSIENT_FOR'])
      .catch(() => ({ stdout: '' }));
    const match = /window id # (0x[0-9a-f]+)/i.exec(stdout);
    return match ? Number(match[1]) : null;
  };
  const question = async () => {
    for (const window of await visible()) if (window !== id && (await owner(window)) === Number(id)) return window;
    return null;
  };
  const typePath = async () => {
    await xdotool(display, ['windowfocus', '--sync', id]);
    if (path) {
      await xdotool(display, ['key', '--clearmodifiers', 'ctrl+a']);
      await xdotool(display, ['type', '--delay', '5', path]);
    }
    await xdotool(display, ['key', 'Return']);
  };
  const asks = async () => {
    const deadline = Date.now() + 6000;
    while (Date.now() < deadline) {
      const window = await question();
      if (window) return window;
      await new Promise((r) => setTimeout(r, 100));
    }
    return null;
  };
  let asked = await question();
  await waitFor(`the "${title}" dialog to ask before replacing ${path ?? 'the offered file'}`, async () => {
    if (asked) return true;
    await typePath();
    return Boolean((asked = await asks()));
  }, 90000);
  if (shot) displayShot(e2e, shot);
  // Keys sent before a loaded machine has the question ready are lost; a question that closed while
  // the save dialog stayed open was answered with something else, so the path is given again.
  await waitFor(`the "${title}" dialog to replace the file`, async () => {
    if (!(await open())) return true;
    if (!asked || !(await visible()).includes(asked)) {
      if ((asked = await question()) === null) {
        await typePath();
        if ((asked = await asks()) === null) return false;
      }
    }
    await xdotool(display, ['windowfocus', '--sync', asked]);
    await xdotool(display, ['key', 'Return']);
    return closesWithin(open, 6000);
  }, 90000);
}

// Where the save dialogs of a desktop session start: the user's documents folder, as the desktop's
// folder settings name it. Call before `openApp`.
export function documentsFolder(e2e, folder) {
  const config = join(e2e.home, '.config');
  mkdirSync(config, { recursive: true, mode: 0o700 });
  writeFileSync(join(config, 'user-dirs.dirs'), `XDG_DOCUMENTS_DIR="${folder}"\n`);
}

// The folder dialog opens on its recent files, where a typed path only searches: the person goes to
// the home folder first, types the folder's path, and confirms until it is picked (the first Return
// may only open the folder). Keys sent before a loaded machine has the dialog ready are lost, so the
// path is typed again, only while the dialog is still open, until it closes.
export async function answerFolderDialog(e2e, title, path) {
  const id = await dialogWindow(e2e, title);
  const display = e2e.state.display;
  const open = async () => (await xdotool(display, ['search', '--onlyvisible', '--name', `^${title}$`]))
    .split('\n').includes(id);
  let tries = 0;
  await waitFor(`the "${title}" dialog to take the folder`, async () => {
    if (!(await open())) return true;
    await xdotool(display, ['windowfocus', '--sync', id]);
    if (!(await open())) return true;
    if (tries++ % 2 === 0) {
      await xdotool(display, ['key', '--clearmodifiers', 'alt+Home']);
      await xdotool(display, ['key', '--clearmodifiers', 'ctrl+l']);
      await xdotool(display, ['key', '--clearmodifiers', 'ctrl+a']);
      await xdotool(display, ['type', '--delay', '5', path]);
    }
    await xdotool(display, ['key', 'Return']);
    return closesWithin(open, 3000);
  }, 90000);
}

// Replies of a scripted engine to one assistant chat request: a frame of `type`, and a whole answer
// given as the final-answer call with these `parts`, then the turn's end.
export const engineFrame = (type, fields = {}) => ({ type, ...fields });
export const sourcedAnswer = (parts) => ({ reply: [
  engineFrame('chat.tool_call', { name: 'submit_grounded_answer', callId: 'call-1',
    arguments: JSON.stringify({ kind: 'sourced', parts }) }),
  engineFrame('chat.done', { text: '', wirePromptTokens: 1, promptTokens: 1, generatedTokens: 40, firstTokenMs: 1,
    totalMs: 2, prefillMs: 1, decodeMs: 1, grammarCompileMs: 0, thinkingTokens: 0, wirePrefixReused: false,
    grammarReused: false, peakRssBytes: 1, reusedCache: false, rejectedCalls: 0, recoveredCalls: 0,
    precision: 'checkpoint' }),
] });

// Lets a scripted engine's answer held at `gate` (a named pipe) go and removes the pipe. An engine
// already waiting at the pipe is let through by a write; one that has not reached it finds it gone.
// Removing alone would leave a waiting engine blocked for good, a stray process that keeps the
// test's output open after it ends.
export function releaseGate(gate) {
  try {
    const fd = openSync(gate, fsConstants.O_WRONLY | fsConstants.O_NONBLOCK);
    try { writeSync(fd, 'go'); } finally { closeSync(fd); }
  } catch (error) {
    // ENXIO: no engine waits at the pipe yet; ENOENT: it is gone already.
    if (error.code !== 'ENXIO' && error.code !== 'ENOENT') throw error;
  }
  rmSync(gate, { force: true });
}

// The scripted speech engine in the real worker's place (test builds read
// TALVORIN_TEST_ENGINE_WORKER): a folder of its own with its script, where it logs every request it
// was sent. Call before `E2E.start`, whose private state takes the environment.
export function scriptedEngine(script) {
  const dir = mkdtempSync(join(tmpdir(), 'talvorin-engine-'));
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  const worker = join(dir, 'talvorin-speech');
  copyFileSync(process.env.TALVORIN_STAND_IN_WORKER, worker);
  chmodSync(worker, 0o700);
  let written = { version: '0.18.3', runs: [[]], ...script };
  writeFileSync(join(dir, 'script.json'), JSON.stringify(written));
  process.env.TALVORIN_TEST_ENGINE_WORKER = worker;
  return {
    // More of the script, for what is known only once the application's state exists; the worker
    // reads it at its next start.
    extend(more) {
      written = { ...written, ...more };
      writeFileSync(join(dir, 'script.json'), JSON.stringify(written));
    },
    requests() {
      if (!existsSync(join(dir, 'requests.jsonl'))) return [];
      return readFileSync(join(dir, 'requests.jsonl'), 'utf8').split('\n').filter(Boolean)
        .map((line) => JSON.parse(line));
    },
    // How many times the application has started it.
    starts() {
      if (!existsSync(join(dir, 'starts'))) return 0;
      return readFileSync(join(dir, 'starts'), 'utf8').split('\n').filter(Boolean).length;
    },
  };
}

// The engine's answers for a final transcription that finds `words` (text, start, end, channel).
export function finalTranscriptionAnswers(words) {
  const frame = (type, body = {}) => ({ type, ...body });
  const measurement = { preparationMs: 0, lookupMs: 0, ctcMs: 0, ctcLoadMs: 0, scoringMs: 0, tokenizerLoads: 0,
    ctcModelLoads: 0, ctcComputations: 0, ctcAudioSeconds: 0, ctcEncodedSeconds: 0, ctcAudioFraction: 0 };
  const found = words.map(([text, start, end, channel]) => ({ text, start, end, confidence: 0.9,
    speakerProbabilities: [0, 1, 2, 3, 4, 5, 6, 7].map((c) => (c === channel ? 0.9 : 0.0)) }));
  const turns = [...new Set(words.map(([, , , channel]) => channel))].map((channel) => {
    const own = words.filter(([, , , c]) => c === channel);
    return { channel, start: own[0][1], end: own[own.length - 1][2] };
  });
  return {
    setVocabulary: { reply: [frame('vocabularyReady')] },
    prepare: { reply: [frame('prepared', { scope: 'finalTranscription', warmupMs: 1, computeUnits: 'cpuOnly',
      encoderComputeUnits: 'cpuOnly', liveEncoderComputeUnits: 'cpuOnly', reused: false, asrLoadMs: 1,
      diarizerLoadMs: 1 })] },
    load: { reply: [frame('loaded', { encoderComputeUnits: 'cpuOnly', liveEncoderComputeUnits: 'cpuOnly',
      reused: false, asrLoadMs: 3, diarizerLoadMs: 2, computeUnits: 'cpuOnly' })] },
    audioEnd: { reply: [frame('progress', { stage: 'transcribing', completedFraction: 0.5 }),
      frame('transcribeResult', { vocabulary: measurement, words: found, speakerTurns: turns, asrMs: 12, diarizeMs: 4,
        computeUnits: 'cpuAndNeuralEngine' })] },
  };
}

// Today's date as the session commands take it (local time).
export function today() {
  const now = new Date();
  return [now.getFullYear(), now.getMonth() + 1, now.getDate()].map((n) => String(n).padStart(2, '0')).join('-');
}

// The engine's answers for a drafting run that writes `draft` (the model's JSON output): a stage,
// the live preview of its first characters, then the whole text, its prompt counted in the planted
// summary model's tokenizer (see `summaryModel`).
// A clinician's two-sentence recap and the draft the scripted engine writes from it, citing each
// sentence ("R1", "R2").
export const recapNote = {
  recap: 'Phoned to rearrange the appointment. Sleeping a little better since starting the diary.',
  draft: {
    kind: 'draft',
    subjective: [{ text: 'The client reported sleeping a little better since starting the diary.', cite: ['R2'] }],
    objective: [],
    assessment: [],
    plan: [{ text: 'Rearrange the appointment.', cite: ['R1'] }],
  },
};

export function draftingAnswers(draft) {
  const frame = (type, body = {}) => ({ type, ...body });
  const text = JSON.stringify(draft);
  return {
    loadSummaryModel: { reply: [frame('summaryModelLoaded')] },
    unloadSummaryModel: { reply: [frame('summaryModelUnloaded')] },
    generateSummary: { reply: [
      frame('progress', { stage: 'writing_draft', completedTokens: 2, totalTokens: 4 }),
      frame('summaryPreview', { text: text.slice(0, 90) }),
      frame('summaryText', { text, promptTokens: '$promptTokens', generatedTokens: 60, prefillMs: 3, decodeMs: 4, loadMs: 5,
        grammarSetupMs: 1, firstTokenMs: 6, cacheLimitBytes: 0, reachedTokenLimit: false }),
    ] },
  };
}

// A model table whose every row is still to be pinned: provisioning refuses it at once instead of
// retrying downloads from the real hub, so no model work runs in the background. Before `E2E.start`.
export function modelsNotServed() {
  const shipped = JSON.parse(readFileSync(new URL('../../src/ondevice/models/model_manifest.json', import.meta.url)));
  for (const row of shipped.models) row.pending = 'not served to this test';
  const dir = mkdtempSync(join(tmpdir(), 'talvorin-table-'));
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  process.env.TALVORIN_MODEL_MANIFEST = join(dir, 'model-table.json');
  writeFileSync(process.env.TALVORIN_MODEL_MANIFEST, JSON.stringify(shipped));
}

// A model's download tries again at once where the hub cannot be reached, and the run after a failed
// one waits ten minutes: no setup run keeps refusing the sign-out (background work) while it waits out
// the pauses between tries. Before `E2E.start`.
export function modelDownloadsFailAtOnce() {
  process.env.TALVORIN_TEST_MODEL_RETRY_PAUSES_MS = '0,0,0';
  process.env.TALVORIN_TEST_MODEL_RUN_PAUSES_MS = '600000';
}

// The speech models look installed and prepared (a test tool plants them); before `openApp`.
// `voice`: voice recognition reads as prepared too.
export function plantSpeechModels(e2e, { voice = false } = {}) {
  const models = join(e2e.dataDir, 'models');
  mkdirSync(models, { recursive: true, mode: 0o700 });
  execFileSync(process.env.TALVORIN_PLANT_MODELS, [models, ...(voice ? ['--voice'] : [])]);
}

// The summary model, installed and prepared once `plant` runs: its tokenizer is real, its weights
// absent (the scripted engine drafts). The application reads a model table naming the planted file,
// so call this before `E2E.start`, and `plant(e2e)` before `openApp`; `engine` then answers
// "$promptTokens" with a prompt's count in that tokenizer.
export function summaryModel(engine) {
  const original = process.env.TALVORIN_MODEL_MANIFEST;
  const dir = mkdtempSync(join(tmpdir(), 'talvorin-table-'));
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  const table = join(dir, 'model-table.json');
  process.env.TALVORIN_MODEL_MANIFEST = table;
  return {
    plant(e2e) {
      const models = join(e2e.dataDir, 'models');
      mkdirSync(models, { recursive: true, mode: 0o700 });
      const folder = execFileSync(process.env.TALVORIN_PLANT_SUMMARY_MODEL, [models, original, table]).toString().trim();
      engine.extend({ tokenCounter: [process.env.TALVORIN_COUNT_SUMMARY_TOKENS, folder] });
    },
  };
}

// The real worker's speech models, installed and prepared once `plant` runs: a tiny random-weight
// recogniser, a random-weight speaker model and the Silero voice activity from the pinned weights,
// each in its own ready folder (TALVORIN_PLANT_SPEECH_ENGINES, TALVORIN_SILERO_ONNX). The application
// reads a model table naming the planted files, so call this before `E2E.start`, and `plant(e2e)`
// before `openApp`; no scripted engine stands in, so the worker beside the application answers.
export function realSpeechEngines() {
  const original = process.env.TALVORIN_MODEL_MANIFEST;
  const dir = mkdtempSync(join(tmpdir(), 'talvorin-table-'));
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  const table = join(dir, 'model-table.json');
  process.env.TALVORIN_MODEL_MANIFEST = table;
  delete process.env.TALVORIN_TEST_ENGINE_WORKER;
  return {
    // `voice`: voice recognition reads as prepared too.
    plant(e2e, { voice = false } = {}) {
      const models = join(e2e.dataDir, 'models');
      mkdirSync(models, { recursive: true, mode: 0o700 });
      execFileSync(process.env.TALVORIN_PLANT_SPEECH_ENGINES, [models, table, ...(voice ? ['--voice'] : [])],
        { env: { ...process.env, TALVORIN_MODEL_MANIFEST: original } });
    },
  };
}

// Takes the test microphone of a test with `sound` away, so the output's monitor is the only source
// left, until `restore` brings it back as the default source.
export function onlyOutputMonitors(e2e) {
  requirePrograms('pactl');
  const server = e2e.state.env.PULSE_SERVER;
  if (!server) throw new Error('output monitors alone need the test sound server (`sound: true`)');
  const pactl = (...args) => execFileSync('pactl', ['-s', server, ...args], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  for (const line of pactl('list', 'short', 'modules').split('\n')) {
    if (line.split('\t')[1] === testMicrophoneModule[0]) pactl('unload-module', line.split('\t')[0]);
  }
  return {
    restore() {
      pactl('load-module', ...testMicrophoneModule);
      pactl('set-default-source', 'talvorin_mic');
    },
  };
}

// Mutes the test microphone of a test with `sound` (it then delivers silence, as a muted microphone
// does), or gives it its tone back.
export function muteTestMicrophone(e2e, muted) {
  requirePrograms('pactl');
  const server = e2e.state.env.PULSE_SERVER;
  if (!server) throw new Error('muting the test microphone needs the test sound server (`sound: true`)');
  execFileSync('pactl', ['-s', server, 'set-source-mute', 'talvorin_mic', muted ? '1' : '0'], { stdio: ['ignore', 'ignore', 'pipe'] });
}

// What the page's level meter `selector` draws, sampled `count` times a tenth of a second apart: its
// level and its verdict each time.
export async function sampleMeter(e2e, selector = '[role=meter]', count = 40) {
  await e2e.run(`window.__e2eMeter = [];
    const timer = setInterval(() => {
      const meter = document.querySelector(arguments[0]);
      window.__e2eMeter.push({ level: Number(meter?.dataset.level ?? NaN), verdict: meter?.getAttribute('aria-valuetext') ?? null });
      if (window.__e2eMeter.length >= arguments[1]) clearInterval(timer);
    }, 100);
    return true;`, [selector, count]);
  return waitFor('the meter sampled', async () => {
    const seen = await e2e.run('return window.__e2eMeter;');
    return seen?.length >= count ? seen : undefined;
  }, 30000);
}

// Makes the default microphone of a test with `sound` one that hears what `say` speaks: espeak-ng
// reads the text into an output of its own, whose sound the microphone takes up (a monitor is no
// microphone to the application). `say` resolves once the text has been played.
export function spokenMicrophone(e2e, { voice = 'en-us', name = 'TalvorinTestVoice' } = {}) {
  requirePrograms('espeak-ng', 'pactl', 'paplay');
  const server = e2e.state.env.PULSE_SERVER;
  if (!server) throw new Error('a spoken microphone needs the test sound server (`sound: true`)');
  const pactl = (...args) => execFileSync('pactl', ['-s', server, ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
  pactl('load-module', 'module-null-sink', 'sink_name=talvorin_voice', 'rate=48000', 'channels=1');
  pactl('load-module', 'module-remap-source', 'master=talvorin_voice.monitor', 'source_name=talvorin_voice_mic',
    `source_properties=device.description=${name}`);
  pactl('set-default-source', 'talvorin_voice_mic');
  let said = 0;
  return {
    name,
    // Below full scale: a clipped take is refused.
    async say(text) {
      const file = join(e2e.folder, `spoken-${++said}.wav`);
      await execFileAsync('espeak-ng', ['-v', voice, '-a', '60', '-s', '150', '-w', file, text]);
      await execFileAsync('paplay', ['-s', server, '-d', 'talvorin_voice', file]);
    },
  };
}

// A dialog that opens an existing file starts on its recent files as well: answered the same way.
export const answerOpenDialog = answerFolderDialog;
