// End-to-end: WebKit's WebDriver starts the real `talvorin` (automation flag) on the test display
// under a private home; the test drives the workspace page through the bridge, saves a screenshot
// of the window, and after the exit finds nothing the application wrote readable by other users.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import assert from 'node:assert/strict';

import { privateHome, processesWithHome, readableByOthers, waitFor } from './desktop_session.mjs';

const executable = process.env.TALVORIN_EXECUTABLE;
const driverPath = process.env.WEBKIT_WEBDRIVER;
const outputDir = process.env.TALVORIN_TEST_OUTPUT;
if (!process.env.DISPLAY) {
  console.log('e2e: no display; run inside scripts/lib/with-test-services');
  console.log('0 passed, 1 failed');
  process.exit(1);
}

const freePort = () => new Promise((resolve, reject) => {
  const server = createServer();
  server.listen(0, '127.0.0.1', () => {
    const { port } = server.address();
    server.close(() => resolve(port));
  });
  server.on('error', reject);
});

const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const home = privateHome();
const dataFolder = join(home.home, '.local', 'share', 'app.talvorin.desktop');
const driver = spawn(driverPath, [`--port=${port}`, '--host=127.0.0.1'], {
  stdio: ['ignore', 'inherit', 'inherit'],
  env: home.env,
});

async function request(method, path, body, timeoutMs = 90000) {
  const response = await fetch(base + path, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const json = await response.json();
  if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
  return json.value;
}

let session;
const results = [];
async function check(name, body) {
  try {
    await body();
    results.push([name, true]);
    console.log(`ok   ${name}`);
  } catch (error) {
    results.push([name, false]);
    console.log(`FAIL ${name}: ${error.stack ?? error}`);
  }
}

const run = (script, args = []) => request('POST', `/session/${session}/execute/sync`, { script, args });
// Invokes a command through the page's bridge; the reply or the refusal comes back as data.
const invoke = (command, args) => run(
  `return window.__TALVORIN_INTERNALS__.invoke(arguments[0], arguments[1])
     .then((value) => ({ value }), (error) => ({ error }));`, [command, args ?? {}]);

try {
  await waitFor('the driver', () => request('GET', '/status', undefined, 2000).then((v) => v.ready));
  const created = await request('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: executable, args: ['--automation'] } } },
  });
  session = created.sessionId;

  await check('the main page mounts with the bridge', async () => {
    await waitFor('the page shell', () => run(
      `return document.readyState === 'complete' && !!window.__TALVORIN_INTERNALS__ &&
              !!document.getElementById('screen')?.dataset.screen;`));
    // The stylesheet arrived with its type under the content security policy.
    assert.equal(await run(`return getComputedStyle(document.getElementById('screen')).display;`), 'flex');
  });

  await check('splash hands off to the workspace window', async () => {
    // The page reports ready on mount; the window appears once the splash had its 3 seconds.
    await waitFor('the workspace window', () => run(`return document.visibilityState === 'visible';`), 60000);
  });

  await check('commands answer through the bridge', async () => {
    assert.deepEqual(await invoke('license_window_epoch'), { value: 1 });
    assert.deepEqual(await invoke('complete_startup'), { value: null });
    assert.deepEqual(await invoke('set_license_window', { open: false, epoch: 1 }), { value: null });
  });

  await check('refusals reach the page as their error objects', async () => {
    assert.deepEqual(await invoke('set_recording_focus', { focused: true }), {
      error: { code: 'conflict', message: 'Start recording before opening the live transcript.' },
    });
    assert.deepEqual(await invoke('no_such_command'), { error: 'Command no_such_command not found' });
    const invalid = await invoke('set_license_window', { open: true });
    assert.match(invalid.error, /^invalid args/);
    const bindings = [
      { action: 'about', shortcut: { code: 'KeyQ', key: 'Q', mod: true } },
      { action: 'settings', shortcut: { code: 'Comma', key: ',', mod: true } },
      { action: 'newSession', shortcut: { code: 'KeyN', key: 'N', mod: true } },
    ];
    assert.deepEqual(await invoke('configure_shortcuts', { bindings }), { error: 'This shortcut is reserved by the desktop.' });
    bindings[0].shortcut = { code: 'KeyA', key: 'A', mod: true, shift: true };
    assert.deepEqual(await invoke('configure_shortcuts', { bindings }), { value: null });
  });

  await check('a screenshot of the workspace window is saved', async () => {
    const png = Buffer.from(await request('GET', `/session/${session}/screenshot`), 'base64');
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    mkdirSync(outputDir, { recursive: true });
    writeFileSync(join(outputDir, 'main-window.png'), png);
    console.log(`e2e: screenshot at ${join(outputDir, 'main-window.png')}`);
  });

  await check('the web view keeps its storage in the private folder', async () => {
    // Local storage is where the page keeps interface preferences.
    await run(`localStorage.setItem('talvorin-e2e', 'kept'); return true;`);
    const web = join(dataFolder, 'web');
    await waitFor('local storage on disk', () => existsSync(web) &&
      readdirSync(web, { recursive: true }).some((path) => /localstorage/i.test(path)), 30000);
  });
} catch (error) {
  results.push(['session', false]);
  console.log(`FAIL session: ${error.stack ?? error}`);
} finally {
  if (session) await request('DELETE', `/session/${session}`, undefined, 20000).catch(() => {});
  driver.kill('SIGTERM');
}

await check('nothing the application wrote is readable by other users', async () => {
  await waitFor('the application and its web view to end', () => processesWithHome(home.home).length === 0, 60000);
  assert.deepEqual(readableByOthers(home.home), []);
  for (const shared of [join(home.home, '.local', 'share', 'talvorin'), join(home.home, '.cache', 'talvorin')]) {
    assert.equal(existsSync(shared), false, `${shared} exists`);
  }
  assert.equal(existsSync(join(dataFolder, 'web')), true);
});
home.remove();

const passed = results.filter(([, ok]) => ok).length;
const failed = results.length - passed;
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
