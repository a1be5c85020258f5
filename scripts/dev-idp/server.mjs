// Development and test OpenID Connect provider (npm oidc-provider), started by scripts/lib/dev-idp.
//
//   node server.mjs --state <dir> --modules <node_modules dir> [--port <n>]
//
// Serves HTTPS on 127.0.0.1 with the certificate dev-idp generated into <dir>, writes <dir>/issuer once it
// listens, and keeps its signing key, cookie keys and grants in <dir> so a restart keeps signed-in sessions.
//
// One public native client, "talvorin-desktop": no secret, PKCE S256, loopback redirects to
// http://127.0.0.1/oauth/callback or http://[::1]/oauth/callback on any port, authorisation code and
// refresh token grants, EdDSA (Ed25519) ID tokens, revocation and user info (name, e-mail).
// A refresh token is issued whenever offline_access is asked for, without a consent prompt.
// "prompt=create" shows an account-creation form; created accounts are kept in <dir>/accounts.json.
//
// Forms (the scripted browser in tests/e2e/idp_browser.mjs fills them):
//   POST /interaction/<uid>        prompt=login&login=<e-mail>&password=<pw>
//                                  prompt=create&name=<name>&login=<e-mail>&password=<pw>
//                                  prompt=consent
//   POST /interaction/<uid>/abort  ends the sign-in with error=access_denied
//
// Test faults, served only when started with TALVORIN_IDP_TEST_FAULTS=1:
//   POST /__test/faults  JSON object; each key arms one fault (merged into the armed set):
//     {"idToken": {"claims": {...}, "signature": "foreign"|"corrupt"}}
//         the next token response's id_token: claims overridden (null removes one) and re-signed with the
//         real key; "foreign" signs with another key under the same key id; "corrupt" breaks the signature.
//     {"refresh": "reject"}      the next refresh token grant answers 400 invalid_grant.
//     {"down": true|"close"|false}  every other request gets 503, or its connection is closed, until false.
//     {"state": "mismatch"}      the next redirect to the client carries another state.
//   POST /__test/reset   disarms every fault.   GET /__test/faults   the armed faults.
//   GET /__test/refreshes  {"granted": n, "rejected": n}: the refresh token grants answered so far.
//     {"serviceReply": {"status": n, "body": "...", "headers": {...}}}  the next feedback or partner
//         service request (scripts/dev-idp/services.mjs) gets this reply.
// One-shot faults are disarmed once applied.

import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { pathToFileURL } from 'node:url';

import { isServicePath, serveServices } from './services.mjs';

const { values: args } = parseArgs({
  options: { state: { type: 'string' }, modules: { type: 'string' }, port: { type: 'string', default: '0' } },
});
if (!args.state || !args.modules) {
  console.error('usage: server.mjs --state <dir> --modules <node_modules dir> [--port <n>]');
  process.exit(2);
}
const stateDir = path.resolve(args.state);
const { default: Provider, interactionPolicy } = await import(
  pathToFileURL(path.join(args.modules, 'oidc-provider/lib/index.js')).href);
// The development partner team's HPKE suite, the one the page seals with.
const hpke = {
  ...await import(pathToFileURL(path.join(args.modules, '@hpke/core/esm/mod.js')).href),
  ...await import(pathToFileURL(path.join(args.modules, '@hpke/hybridkem-x-wing/esm/mod.js')).href),
};

const CLIENT_ID = 'talvorin-desktop';
const TEST_USERS = [
  { sub: 'f1c0a7e2-alex', name: 'Alex Morgan', email: 'alex@example.test', password: 'alex-password' },
  { sub: 'f1c0a7e2-sam', name: 'Sam Rivera', email: 'sam@example.test', password: 'sam-password' },
  { sub: 'f1c0a7e2-jordan', name: 'Jordan Lee', email: 'jordan@example.test', password: 'jordan-password' },
];

// ---- state files ---------------------------------------------------------------------------------------

function readJson(name, fallback) {
  try {
    return JSON.parse(fs.readFileSync(path.join(stateDir, name), 'utf8'));
  } catch (error) {
    if (error.code === 'ENOENT') return fallback;
    throw error;
  }
}

function writeJson(name, value) {
  const target = path.join(stateDir, name);
  const temporary = `${target}.${process.pid}.tmp`;
  fs.writeFileSync(temporary, JSON.stringify(value), { mode: 0o600 });
  fs.renameSync(temporary, target);
}

function loadOrCreate(name, create) {
  const existing = readJson(name, undefined);
  if (existing !== undefined) return existing;
  const value = create();
  writeJson(name, value);
  return value;
}

const signingJwk = loadOrCreate('signing-key.json', () => {
  const { privateKey } = crypto.generateKeyPairSync('ed25519');
  return { ...privateKey.export({ format: 'jwk' }), kid: crypto.randomBytes(8).toString('hex'), alg: 'EdDSA', use: 'sig' };
});
const signingKey = crypto.createPrivateKey({ key: signingJwk, format: 'jwk' });
const cookieKeys = loadOrCreate('cookie-keys.json', () => [crypto.randomBytes(32).toString('base64url')]);

// ---- accounts ------------------------------------------------------------------------------------------

const accounts = new Map();
for (const user of [...TEST_USERS, ...readJson('accounts.json', [])]) accounts.set(user.email.toLowerCase(), user);

function digest(text) {
  return crypto.createHash('sha256').update(String(text)).digest();
}

// Created accounts keep a salted scrypt hash; the test users' passwords are fixed and public.
function passwordHash(password, salt) {
  return crypto.scryptSync(String(password), Buffer.from(salt, 'base64url'), 32).toString('base64url');
}

function checkPassword(email, password) {
  const user = accounts.get(String(email).trim().toLowerCase());
  const expected = user?.passwordHash ?? digest(user?.password ?? crypto.randomUUID()).toString('base64url');
  const given = user?.passwordHash ? passwordHash(password, user.salt) : digest(password).toString('base64url');
  const ok = crypto.timingSafeEqual(digest(expected), digest(given));
  return ok && user ? user : undefined;
}

function createAccount(name, email, password) {
  const key = String(email).trim().toLowerCase();
  if (!name.trim() || !/^[^\s@]+@[^\s@]+$/.test(key) || password.length < 8) {
    return { error: 'Enter a name, an e-mail address and a password of at least 8 characters.' };
  }
  if (accounts.has(key)) return { error: 'An account with this e-mail address exists already.' };
  const salt = crypto.randomBytes(16).toString('base64url');
  const user = { sub: crypto.randomUUID(), name: name.trim(), email: key, salt, passwordHash: passwordHash(password, salt) };
  accounts.set(key, user);
  writeJson('accounts.json', [...accounts.values()].filter((u) => !TEST_USERS.includes(u)));
  return { user };
}

function findAccountBySub(sub) {
  for (const user of accounts.values()) if (user.sub === sub) return user;
  return undefined;
}

// ---- persistent adapter: one JSON file, small enough for a development provider ---------------------------

class FileStore {
  constructor(file) {
    this.file = file;
    this.entries = new Map(Object.entries(readJson(file, {})));
  }

  get(key) {
    const entry = this.entries.get(key);
    if (!entry) return undefined;
    if (entry.expiresAt && entry.expiresAt <= Date.now()) {
      this.entries.delete(key);
      return undefined;
    }
    return entry.payload;
  }

  set(key, payload, expiresIn) {
    this.entries.set(key, { payload, expiresAt: expiresIn ? Date.now() + expiresIn * 1000 : 0 });
    this.save();
  }

  delete(keys) {
    for (const key of keys) this.entries.delete(key);
    this.save();
  }

  save() {
    const now = Date.now();
    for (const [key, entry] of this.entries) if (entry.expiresAt && entry.expiresAt <= now) this.entries.delete(key);
    writeJson(this.file, Object.fromEntries(this.entries));
  }
}

const store = new FileStore('store.json');

class FileAdapter {
  constructor(model) {
    this.model = model;
  }

  key(id) {
    return `${this.model}:${id}`;
  }

  async upsert(id, payload, expiresIn) {
    store.set(this.key(id), payload, expiresIn);
  }

  async find(id) {
    return store.get(this.key(id));
  }

  async findByUid(uid) {
    return this.findWhere((payload) => payload.uid === uid);
  }

  async findByUserCode(userCode) {
    return this.findWhere((payload) => payload.userCode === userCode);
  }

  findWhere(match) {
    for (const key of store.entries.keys()) {
      if (!key.startsWith(`${this.model}:`)) continue;
      const payload = store.get(key);
      if (payload && match(payload)) return payload;
    }
    return undefined;
  }

  async consume(id) {
    const payload = store.get(this.key(id));
    if (payload) {
      payload.consumed = Math.floor(Date.now() / 1000);
      const entry = store.entries.get(this.key(id));
      store.set(this.key(id), payload, entry.expiresAt ? (entry.expiresAt - Date.now()) / 1000 : 0);
    }
  }

  async destroy(id) {
    store.delete([this.key(id)]);
  }

  async revokeByGrantId(grantId) {
    const keys = [];
    for (const [key, entry] of store.entries) if (entry.payload.grantId === grantId) keys.push(key);
    store.delete(keys);
  }
}

// ---- provider ------------------------------------------------------------------------------------------

const policy = interactionPolicy.base();
policy.add(new interactionPolicy.Prompt({ name: 'create', requestable: true }), 0);

function configuration() {
  return {
    adapter: FileAdapter,
    clients: [{
      client_id: CLIENT_ID,
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      redirect_uris: ['http://127.0.0.1/oauth/callback', 'http://[::1]/oauth/callback'],
      id_token_signed_response_alg: 'EdDSA',
    }],
    jwks: { keys: [signingJwk] },
    cookies: { keys: cookieKeys },
    scopes: ['openid', 'offline_access', 'profile', 'email', 'talvorin:desktop'],
    claims: { openid: ['sub'], profile: ['name'], email: ['email', 'email_verified'] },
    enabledJWA: { idTokenSigningAlgValues: ['EdDSA'] },
    features: {
      devInteractions: { enabled: false },
      revocation: { enabled: true },
      userinfo: { enabled: true },
    },
    interactions: { policy, url: (ctx, interaction) => `/interaction/${interaction.uid}` },
    // The library keeps offline_access only with prompt=consent; the desktop client asks for it without.
    issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
    expiresWithSession: async () => false,
    pkce: { required: () => true },
    ttl: { AccessToken: 600, IdToken: 600, RefreshToken: 30 * 24 * 3600, Grant: 30 * 24 * 3600 },
    async findAccount(ctx, sub) {
      const user = findAccountBySub(sub);
      if (!user) return undefined;
      return {
        accountId: sub,
        claims: async () => ({ sub, name: user.name, email: user.email, email_verified: true }),
      };
    },
    renderError(ctx, out) {
      ctx.type = 'html';
      ctx.body = page('Sign-in error', `<p class="error">${escapeHtml(out.error)}: ${escapeHtml(out.error_description)}</p>`);
    },
  };
}

// ---- pages ---------------------------------------------------------------------------------------------

function escapeHtml(text) {
  return String(text ?? '').replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function page(title, body) {
  return `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>${escapeHtml(title)}</title>
<style>body{font-family:sans-serif;max-width:28rem;margin:3rem auto;padding:0 1rem}label,input,button{display:block;width:100%;margin:.4rem 0}
.error{color:#b00020}.hint{color:#555;font-size:.9rem}</style></head><body><h1>${escapeHtml(title)}</h1>${body}</body></html>`;
}

function abortForm(uid) {
  return `<form method="post" action="/interaction/${escapeHtml(uid)}/abort"><button type="submit">Cancel</button></form>`;
}

function loginPage(uid, error, email) {
  const hint = TEST_USERS.map((u) => `${escapeHtml(u.email)} / ${escapeHtml(u.password)}`).join('<br>');
  return page('Sign in', `${error ? `<p class="error">${escapeHtml(error)}</p>` : ''}
<form method="post" action="/interaction/${escapeHtml(uid)}"><input type="hidden" name="prompt" value="login">
<label>E-mail <input name="login" type="email" autocomplete="username" value="${escapeHtml(email)}" required></label>
<label>Password <input name="password" type="password" autocomplete="current-password" required></label>
<button type="submit">Sign in</button></form>${abortForm(uid)}
<p class="hint">Development provider. Test users:<br>${hint}</p>`);
}

function createPage(uid, error) {
  return page('Create account', `${error ? `<p class="error">${escapeHtml(error)}</p>` : ''}
<form method="post" action="/interaction/${escapeHtml(uid)}"><input type="hidden" name="prompt" value="create">
<label>Name <input name="name" autocomplete="name" required></label>
<label>E-mail <input name="login" type="email" autocomplete="username" required></label>
<label>Password <input name="password" type="password" autocomplete="new-password" minlength="8" required></label>
<button type="submit">Create account</button></form>${abortForm(uid)}`);
}

function consentPage(uid, clientId, scope) {
  return page('Allow access', `<p>${escapeHtml(clientId)} asks for: ${escapeHtml(scope)}</p>
<form method="post" action="/interaction/${escapeHtml(uid)}"><input type="hidden" name="prompt" value="consent">
<button type="submit">Continue</button></form>${abortForm(uid)}`);
}

async function readForm(req, limit = 16 * 1024) {
  let size = 0;
  const chunks = [];
  for await (const chunk of req) {
    size += chunk.length;
    if (size > limit) throw new Error('form too large');
    chunks.push(chunk);
  }
  return new URLSearchParams(Buffer.concat(chunks).toString('utf8'));
}

async function finish(ctx, provider, result, merge = false) {
  const target = await provider.interactionResult(ctx.req, ctx.res, result, { mergeWithLastSubmission: merge });
  ctx.status = 303;
  ctx.redirect(target);
}

async function consent(provider, interaction) {
  const { prompt: { details }, params, session: { accountId } } = interaction;
  const grant = interaction.grantId
    ? await provider.Grant.find(interaction.grantId)
    : new provider.Grant({ accountId, clientId: params.client_id });
  if (details.missingOIDCScope) grant.addOIDCScope(details.missingOIDCScope.join(' '));
  if (details.missingOIDCClaims) grant.addOIDCClaims(details.missingOIDCClaims);
  for (const [indicator, scopes] of Object.entries(details.missingResourceScopes ?? {})) {
    grant.addResourceScope(indicator, scopes.join(' '));
  }
  return { consent: { grantId: await grant.save() } };
}

function interactions(provider) {
  return async (ctx, next) => {
    const match = /^\/interaction\/([A-Za-z0-9_-]+)(\/abort)?$/.exec(ctx.path);
    if (!match) return next();
    ctx.set('Cache-Control', 'no-store');
    const interaction = await provider.interactionDetails(ctx.req, ctx.res);
    const prompt = interaction.prompt.name;
    const uid = interaction.uid;
    if (ctx.method === 'GET' && !match[2]) {
      ctx.type = 'html';
      if (prompt === 'login') ctx.body = loginPage(uid);
      else if (prompt === 'create') ctx.body = createPage(uid);
      else ctx.body = consentPage(uid, interaction.params.client_id, interaction.params.scope);
      return undefined;
    }
    if (ctx.method !== 'POST') ctx.throw(405);
    if (match[2]) {
      return finish(ctx, provider, { error: 'access_denied', error_description: 'End-User aborted interaction' });
    }
    const form = await readForm(ctx.req);
    if (form.get('prompt') !== prompt) ctx.throw(400, 'unexpected form for this step');
    ctx.type = 'html';
    if (prompt === 'login') {
      const user = checkPassword(form.get('login') ?? '', form.get('password') ?? '');
      if (!user) {
        ctx.status = 401;
        ctx.body = loginPage(uid, 'Wrong e-mail or password.', form.get('login'));
        return undefined;
      }
      return finish(ctx, provider, { login: { accountId: user.sub } });
    }
    if (prompt === 'create') {
      const made = createAccount(form.get('name') ?? '', form.get('login') ?? '', form.get('password') ?? '');
      if (made.error) {
        ctx.status = 400;
        ctx.body = createPage(uid, made.error);
        return undefined;
      }
      return finish(ctx, provider, { create: {}, login: { accountId: made.user.sub } });
    }
    if (prompt === 'consent') return finish(ctx, provider, await consent(provider, interaction), true);
    return ctx.throw(400, `unsupported prompt ${prompt}`);
  };
}

// ---- test faults ---------------------------------------------------------------------------------------

const faultsEnabled = process.env.TALVORIN_IDP_TEST_FAULTS === '1';
let faults = {};
const refreshes = { granted: 0, rejected: 0 };

function validFaults(update) {
  if (!update || typeof update !== 'object' || Array.isArray(update)) return false;
  for (const [key, value] of Object.entries(update)) {
    if (key === 'idToken') {
      if (!value || typeof value !== 'object') return false;
      if (value.signature !== undefined && !['foreign', 'corrupt'].includes(value.signature)) return false;
      if (value.claims !== undefined && (typeof value.claims !== 'object' || Array.isArray(value.claims))) return false;
    } else if (key === 'refresh') {
      if (value !== 'reject') return false;
    } else if (key === 'down') {
      if (![true, false, 'close'].includes(value)) return false;
    } else if (key === 'state') {
      if (value !== 'mismatch') return false;
    } else if (key === 'serviceReply') {
      if (!value || typeof value !== 'object' || !Number.isInteger(value.status)) return false;
    } else {
      return false;
    }
  }
  return true;
}

function signJwt(header, payload, key) {
  const input = `${Buffer.from(JSON.stringify(header)).toString('base64url')}.${Buffer.from(JSON.stringify(payload)).toString('base64url')}`;
  return `${input}.${crypto.sign(null, Buffer.from(input), key).toString('base64url')}`;
}

function alterIdToken(token, fault) {
  const [headerPart, payloadPart, signaturePart] = token.split('.');
  const header = JSON.parse(Buffer.from(headerPart, 'base64url'));
  const payload = JSON.parse(Buffer.from(payloadPart, 'base64url'));
  for (const [claim, value] of Object.entries(fault.claims ?? {})) {
    if (value === null) delete payload[claim];
    else payload[claim] = value;
  }
  if (fault.signature === 'foreign') return signJwt(header, payload, crypto.generateKeyPairSync('ed25519').privateKey);
  if (fault.signature === 'corrupt') {
    const signature = Buffer.from(fault.claims ? signJwt(header, payload, signingKey).split('.')[2] : signaturePart, 'base64url');
    signature[0] ^= 0x01;
    return `${headerPart}.${Buffer.from(JSON.stringify(payload)).toString('base64url')}.${signature.toString('base64url')}`;
  }
  return signJwt(header, payload, signingKey);
}

// The library puts at_hash only into ID tokens of the authorisation response; the desktop client checks it on
// the token endpoint's ID token too, so add it there (left half of SHA-512 for Ed25519) and sign again.
async function addAccessTokenHash(ctx, next) {
  await next();
  const body = ctx.oidc?.route === 'token' && ctx.status === 200 ? ctx.body : undefined;
  if (!body?.id_token || !body.access_token) return;
  const [headerPart, payloadPart] = body.id_token.split('.');
  const payload = JSON.parse(Buffer.from(payloadPart, 'base64url'));
  payload.at_hash = crypto.createHash('sha512').update(body.access_token).digest().subarray(0, 32).toString('base64url');
  ctx.body = { ...body, id_token: signJwt(JSON.parse(Buffer.from(headerPart, 'base64url')), payload, signingKey) };
}

// Applied after the provider answered: the provider really ran each request.
async function applyFaults(ctx, next) {
  await next();
  if (ctx.oidc?.route === 'token') {
    if (ctx.oidc.params?.grant_type === 'refresh_token') {
      if (ctx.status === 200 && !faults.refresh) refreshes.granted += 1;
      else refreshes.rejected += 1;
    }
    if (faults.refresh === 'reject' && ctx.oidc.params?.grant_type === 'refresh_token') {
      delete faults.refresh;
      ctx.status = 400;
      ctx.body = { error: 'invalid_grant', error_description: 'grant request is invalid' };
      return;
    }
    if (faults.idToken && ctx.status === 200 && ctx.body?.id_token) {
      ctx.body = { ...ctx.body, id_token: alterIdToken(ctx.body.id_token, faults.idToken) };
      delete faults.idToken;
    }
  }
  const location = ctx.status >= 300 && ctx.status < 400 ? ctx.response.get('Location') : '';
  if (faults.state === 'mismatch' && location) {
    const url = new URL(location, 'https://invalid.invalid');
    if (url.pathname === '/oauth/callback' && url.searchParams.has('state')) {
      url.searchParams.set('state', crypto.randomBytes(16).toString('base64url'));
      ctx.set('Location', url.href);
      delete faults.state;
    }
  }
}

async function testRoute(req, res) {
  const reply = (status, body) => {
    res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
    res.end(JSON.stringify(body));
  };
  if (req.method === 'GET' && req.url === '/__test/faults') return reply(200, faults);
  if (req.method === 'GET' && req.url === '/__test/refreshes') return reply(200, refreshes);
  if (req.method === 'POST' && req.url === '/__test/reset') {
    faults = {};
    return reply(200, faults);
  }
  if (req.method === 'POST' && req.url === '/__test/faults') {
    let update;
    try {
      const chunks = [];
      for await (const chunk of req) chunks.push(chunk);
      update = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch {
      return reply(400, { error: 'body is not JSON' });
    }
    if (!validFaults(update)) return reply(400, { error: 'unknown fault', faults: update });
    faults = { ...faults, ...update };
    if (faults.down === false) delete faults.down;
    return reply(200, faults);
  }
  return reply(404, { error: 'not found' });
}

// ---- server --------------------------------------------------------------------------------------------

let handler = (req, res) => {
  res.writeHead(503);
  res.end();
};
const server = https.createServer({
  key: fs.readFileSync(path.join(stateDir, 'server.key')),
  cert: fs.readFileSync(path.join(stateDir, 'server.pem')),
}, (req, res) => handler(req, res));

await new Promise((resolve, reject) => {
  server.once('error', reject);
  server.listen(Number(args.port), '127.0.0.1', resolve);
});
const issuer = `https://127.0.0.1:${server.address().port}`;

const provider = new Provider(issuer, configuration());
provider.use(applyFaults);
provider.use(addAccessTokenHash);
provider.use(interactions(provider));
provider.on('server_error', (ctx, error) => console.error('server_error', error));
const callback = provider.callback();

handler = (req, res) => {
  if (faultsEnabled && req.url.startsWith('/__test/')) {
    testRoute(req, res).catch(() => res.destroy());
    return;
  }
  if (faults.down === 'close') {
    req.socket.destroy();
    return;
  }
  if (faults.down) {
    res.writeHead(503, { 'Content-Type': 'application/json', 'Retry-After': '1' });
    res.end('{"error":"temporarily_unavailable"}');
    return;
  }
  if (isServicePath(req.url)) {
    serveServices(req, res, { stateDir, provider, findAccountBySub, faults, hpke }).catch((error) => {
      console.error('dev-services', error);
      res.destroy();
    });
    return;
  }
  callback(req, res);
};

fs.writeFileSync(path.join(stateDir, 'issuer.tmp'), `${issuer}\n`);
fs.renameSync(path.join(stateDir, 'issuer.tmp'), path.join(stateDir, 'issuer'));
console.log(`dev-idp: ${issuer} (test faults ${faultsEnabled ? 'on' : 'off'})`);

// State is written synchronously on every change: nothing to flush.
process.on('SIGTERM', () => process.exit(0));
process.on('SIGINT', () => process.exit(0));
