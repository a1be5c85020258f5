// The one WebDriver helper of the end-to-end tests: it starts WebKit's driver, starts and quits the real
// `talvorin --automation` as driver sessions, runs scripts and page commands in the page, keeps the results
// of named checks, and signs in through the development identity provider.
//
//   const e2e = await E2E.start({ provider: true });   // a private data folder; the provider if asked
//   await e2e.openApp();                                // starts the application
//   await e2e.check('name', async () => { ... await e2e.invoke('command', args) ... });
//   await e2e.signIn(users.alex);                       // start_sign_in, then bootstrap_workspace
//   await e2e.signOut();                                // sign_out once background work allows it
//   await e2e.quitApp();                                // ends the session; waits for the process to end
//   e2e.finish();                                       // prints "N passed, N failed" and exits
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { request as httpsRequest } from 'node:https';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const sourceDir = join(here, '..', '..');

export const users = {
  alex: { user: 'alex@example.test', password: 'alex-password', name: 'Alex Morgan' },
  sam: { user: 'sam@example.test', password: 'sam-password', name: 'Sam Rivera' },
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

const freePort = () => new Promise((resolve, reject) => {
  const server = createServer();
  server.listen(0, '127.0.0.1', () => {
    const { port } = server.address();
    server.close(() => resolve(port));
  });
  server.on('error', reject);
});

export class E2E {
  static async start({ provider = false } = {}) {
    const e2e = new E2E();
    await e2e.#start(provider);
    return e2e;
  }

  results = [];
  session = undefined;
  #driver;
  #base;
  #folder;
  #providerDir;

  get folder() { return this.#folder; }

  async #start(provider) {
    if (!process.env.DISPLAY) {
      console.log('e2e: no display; run inside scripts/lib/with-test-services');
      console.log('0 passed, 1 failed');
      process.exit(1);
    }
    this.#folder = mkdtempSync(join(tmpdir(), 'talvorin-e2e-'));
    const env = { ...process.env, XDG_DATA_HOME: join(this.#folder, 'data') };
    if (provider) {
      this.#providerDir = join(this.#folder, 'provider');
      const started = spawnSync(join(sourceDir, 'scripts', 'lib', 'dev-idp'), ['start', this.#providerDir], {
        env: { ...process.env, TALVORIN_IDP_TEST_FAULTS: '1' }, stdio: ['ignore', 'inherit', 'inherit'],
      });
      if (started.status !== 0) throw new Error('the development identity provider did not start');
      this.issuer = readFileSync(join(this.#providerDir, 'issuer'), 'utf8').trim();
      this.caFile = join(this.#providerDir, 'ca.pem');
      // The application's browser: the scripted one, as the user named in the folder's files.
      const browser = join(this.#folder, 'browser');
      writeFileSync(browser, `#!/bin/sh\nexec node "${join(here, 'idp_browser.mjs')}" --ca "${this.caFile}" ` +
        `--user "$(cat "${join(this.#folder, 'user')}")" --password "$(cat "${join(this.#folder, 'password')}")" "$1"\n`);
      chmodSync(browser, 0o700);
      this.useAccount(users.alex);
      Object.assign(env, { TALVORIN_OIDC_ISSUER: this.issuer, TALVORIN_OIDC_CA_FILE: this.caFile,
        TALVORIN_TEST_BROWSER: browser, TALVORIN_TEST_CRASH_FILE: join(this.#folder, 'crash-at') });
    }
    const port = await freePort();
    this.#base = `http://127.0.0.1:${port}`;
    this.#driver = spawn(process.env.WEBKIT_WEBDRIVER, [`--port=${port}`, '--host=127.0.0.1'],
      { stdio: ['ignore', 'inherit', 'inherit'], env });
    await waitFor('the driver', () => this.request('GET', '/status', undefined, 2000).then((v) => v.ready));
  }

  useAccount({ user, password }) {
    writeFileSync(join(this.#folder, 'user'), user);
    writeFileSync(join(this.#folder, 'password'), password);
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

  // Processes of the application started for this test's data folder.
  appPids() {
    const marker = `XDG_DATA_HOME=${join(this.#folder, 'data')}`;
    const pids = [];
    for (const entry of readdirSync('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        const environ = readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0');
        const exe = readFileSync(`/proc/${entry}/cmdline`, 'latin1').split('\0')[0];
        if (environ.includes(marker) && exe === process.env.TALVORIN_EXECUTABLE) pids.push(Number(entry));
      } catch {
        // gone meanwhile, or not ours to read
      }
    }
    return pids;
  }

  async openApp() {
    const created = await this.request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': {
        binary: process.env.TALVORIN_EXECUTABLE, args: ['--automation'] } } },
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
    writeFileSync(join(this.#folder, 'crash-at'), step);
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
      rmSync(join(this.#folder, 'crash-at'), { force: true });
    }
    await this.request('DELETE', `/session/${this.session}`, undefined, 20000).catch(() => {});
    this.session = undefined;
  }

  async quitApp() {
    if (!this.session) return;
    await this.request('DELETE', `/session/${this.session}`, undefined, 20000).catch(() => {});
    this.session = undefined;
    await waitFor('the application to end', () => this.appPids().length === 0, 30000);
  }

  run(script, args = []) {
    return this.request('POST', `/session/${this.session}/execute/sync`, { script, args });
  }

  // Invokes a command through the page's bridge; the reply or the refusal comes back as data.
  invoke(command, args) {
    return this.run(`return window.__TALVORIN_INTERNALS__.invoke(arguments[0], arguments[1])
       .then((value) => ({ value }), (error) => ({ error }));`, [command, args ?? {}]);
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

  async check(name, body) {
    try {
      await body();
      this.results.push([name, true]);
      console.log(`ok   ${name}`);
    } catch (error) {
      this.results.push([name, false]);
      console.log(`FAIL ${name}: ${error.stack ?? error}`);
    }
  }

  async finish(error) {
    if (error) {
      this.results.push(['session', false]);
      console.log(`FAIL session: ${error.stack ?? error}`);
    }
    await this.quitApp().catch(() => {});
    this.#driver?.kill('SIGTERM');
    if (this.#providerDir) spawnSync(join(sourceDir, 'scripts', 'lib', 'dev-idp'), ['stop', this.#providerDir]);
    rmSync(this.#folder, { recursive: true, force: true });
    const passed = this.results.filter(([, ok]) => ok).length;
    const failed = this.results.length - passed;
    console.log(`${passed} passed, ${failed} failed`);
    process.exit(failed === 0 ? 0 : 1);
  }
}
