// A scripted browser for the development identity provider: it takes the system browser's place in tests.
// It follows the authorisation URL, fills the provider's login (or account-creation) and consent forms,
// and finally GETs the loopback redirect so the application's listener receives the callback.
//
//   import { completeSignIn } from './idp_browser.mjs';
//   const callback = await completeSignIn(url, { user, password, caFile });
//
//   node tests/e2e/idp_browser.mjs --ca <ca.pem> --user <email> --password <pw> [--name <n>] [--deny] <url>
//
// Options: `name` fills the account-creation form (prompt=create); `deny` cancels at the first form, which
// sends the browser back with error=access_denied; `waitForCallback` = false sends the callback request
// without waiting for the answer. The command line does that, because the application serves its callback
// only after its link opener has exited. A refused login or a provider error page throws.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import { parseArgs } from 'node:util';
import { fileURLToPath } from 'node:url';

const MAX_STEPS = 20;

function request(url, { method = 'GET', headers = {}, body, ca }) {
  const target = new URL(url);
  const client = target.protocol === 'https:' ? https : http;
  return new Promise((resolve, reject) => {
    const req = client.request(target, { method, headers, ca, agent: false, timeout: 10_000 }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`request to ${target.origin} timed out`)));
    req.on('error', reject);
    req.end(body);
  });
}

class CookieJar {
  constructor() {
    this.cookies = new Map();
  }

  store(setCookie = []) {
    for (const line of setCookie) {
      const [pair, ...attributes] = line.split(';');
      const eq = pair.indexOf('=');
      const name = pair.slice(0, eq).trim();
      const value = pair.slice(eq + 1).trim();
      const expired = attributes.some((a) => /^\s*max-age=0\s*$/i.test(a) || /^\s*expires=Thu, 01 Jan 1970/i.test(a));
      if (expired || value === '') this.cookies.delete(name);
      else this.cookies.set(name, value);
    }
  }

  header() {
    return [...this.cookies].map(([name, value]) => `${name}=${value}`).join('; ');
  }
}

function decodeHtml(text) {
  return text.replace(/&#(\d+);/g, (_, code) => String.fromCharCode(Number(code)))
    .replace(/&quot;/g, '"').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&');
}

function attribute(tag, name) {
  const match = new RegExp(`\\s${name}="([^"]*)"`, 'i').exec(tag);
  return match ? decodeHtml(match[1]) : undefined;
}

// The provider's pages: a main form with a hidden `prompt` field and a cancel form posting to .../abort.
function parseForms(html) {
  const forms = [];
  for (const match of html.matchAll(/<form\b([^>]*)>([\s\S]*?)<\/form>/gi)) {
    const fields = new URLSearchParams();
    for (const input of match[2].matchAll(/<input\b[^>]*>/gi)) {
      const name = attribute(input[0], 'name');
      if (name) fields.set(name, attribute(input[0], 'value') ?? '');
    }
    forms.push({ action: attribute(match[1], 'action'), fields });
  }
  return forms;
}

function fillForm(forms, options) {
  const abort = forms.find((form) => form.action?.endsWith('/abort'));
  if (options.deny && abort) return abort;
  const form = forms.find((candidate) => candidate.fields.has('prompt'));
  if (!form) return undefined;
  const prompt = form.fields.get('prompt');
  if (prompt === 'login' || prompt === 'create') {
    form.fields.set('login', options.user ?? '');
    form.fields.set('password', options.password ?? '');
  }
  if (prompt === 'create') form.fields.set('name', options.name ?? '');
  return form;
}

// Hands the request to the loopback listener's queue and returns once it is written.
function sendWithoutWaiting(target) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: target.hostname.replace(/^\[|\]$/g, ''), port: Number(target.port || 80) });
    socket.on('error', reject);
    socket.on('connect', () => {
      const head = `GET ${target.pathname}${target.search} HTTP/1.1\r\nHost: ${target.host}\r\nConnection: close\r\n\r\n`;
      // Once the kernel has the bytes the listener reads them whenever it accepts; the answer is not read.
      socket.end(head, () => {
        socket.destroy();
        resolve();
      });
    });
  });
}

export async function completeSignIn(authorizationUrl,
  { user, password, caFile, name, deny = false, waitForCallback = true } = {}) {
  const ca = caFile ? fs.readFileSync(caFile) : undefined;
  const issuerOrigin = new URL(authorizationUrl).origin;
  const jar = new CookieJar();
  let next = { url: authorizationUrl, method: 'GET' };
  for (let step = 0; step < MAX_STEPS; step += 1) {
    const target = new URL(next.url);
    if (target.origin !== issuerOrigin) {
      // The redirect back to the application: deliver it like a browser would and stop.
      if (target.protocol !== 'http:') throw new Error(`unexpected redirect to ${target.href}`);
      if (waitForCallback) await request(target.href, {});
      else await sendWithoutWaiting(target);
      return target.href;
    }
    const headers = { Cookie: jar.header(), Accept: 'text/html' };
    if (next.body) headers['Content-Type'] = 'application/x-www-form-urlencoded';
    const res = await request(target.href, { method: next.method, headers, body: next.body, ca });
    jar.store(res.headers['set-cookie']);
    if (res.status >= 300 && res.status < 400 && res.headers.location) {
      next = { url: new URL(res.headers.location, target).href, method: 'GET' };
      continue;
    }
    if (res.status === 401) throw new Error(`sign-in refused for ${user}`);
    if (res.status !== 200) throw new Error(`identity provider answered ${res.status}: ${res.body.slice(0, 400)}`);
    const form = fillForm(parseForms(res.body), { user, password, name, deny });
    if (!form) throw new Error(`no form on the provider's page: ${res.body.slice(0, 400)}`);
    next = { url: new URL(form.action, target).href, method: 'POST', body: form.fields.toString() };
  }
  throw new Error('too many steps before the redirect back to the application');
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const { values, positionals } = parseArgs({
    allowPositionals: true,
    options: {
      ca: { type: 'string' }, user: { type: 'string' }, password: { type: 'string' },
      name: { type: 'string' }, deny: { type: 'boolean', default: false },
    },
  });
  if (positionals.length !== 1) {
    console.error('usage: idp_browser.mjs --ca <ca.pem> --user <email> --password <pw> [--name <n>] [--deny] <url>');
    process.exit(2);
  }
  completeSignIn(positionals[0], { ...values, caFile: values.ca, waitForCallback: false }).then(
    (callback) => {
      console.log(callback);
      process.exit(0);
    },
    (error) => {
      console.error(`idp_browser: ${error.message}`);
      process.exit(1);
    });
}
