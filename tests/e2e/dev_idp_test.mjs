// The development identity provider over HTTPS, driven the way the desktop client drives it: discovery,
// authorisation code with PKCE through the scripted browser to a loopback listener, token, ID token checked
// against the key set, user info, refresh, revocation, and each test fault switch.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { completeSignIn } from './idp_browser.mjs';

const root = process.env.TALVORIN_SOURCE_DIR ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const devIdp = path.join(root, 'scripts/lib/dev-idp');
const CLIENT_ID = 'talvorin-desktop';
const SCOPE = 'openid profile email offline_access talvorin:desktop';
const ALEX = { user: 'alex@example.test', password: 'alex-password', name: 'Alex Morgan' };

// The HPKE suite the page seals partner applications with, from the server's own packages.
const modules = path.join(process.env.TALVORIN_THIRD_PARTY_DIR ?? path.join(root, 'third_party'), 'dev-idp/node_modules');
const hpke = {
  ...await import(pathToFileURL(path.join(modules, '@hpke/core/esm/mod.js')).href),
  ...await import(pathToFileURL(path.join(modules, '@hpke/hybridkem-x-wing/esm/mod.js')).href),
};
const hpkeSuite = new hpke.CipherSuite({ kem: new hpke.XWing(), kdf: new hpke.HkdfSha256(), aead: new hpke.Aes256Gcm() });

const b64url = (bytes) => Buffer.from(bytes).toString('base64url');
const random = (n) => b64url(crypto.randomBytes(n));

function startProvider(name, env = {}) {
  const base = process.env.TALVORIN_TEST_OUTPUT ?? os.tmpdir();
  fs.mkdirSync(base, { recursive: true });
  const dir = fs.mkdtempSync(path.join(base, `${name}-`));
  execFileSync(devIdp, ['start', dir], { env: { ...process.env, TALVORIN_IDP_PORT: '', ...env }, stdio: 'pipe' });
  return {
    dir,
    issuer: fs.readFileSync(path.join(dir, 'issuer'), 'utf8').trim(),
    ca: fs.readFileSync(path.join(dir, 'ca.pem')),
    caFile: path.join(dir, 'ca.pem'),
    stop() {
      execFileSync(devIdp, ['stop', dir], { stdio: 'pipe' });
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

function call(idp, url, { method = 'GET', form, json, bearer } = {}) {
  const headers = {};
  let body;
  if (form) {
    body = new URLSearchParams(form).toString();
    headers['Content-Type'] = 'application/x-www-form-urlencoded';
  } else if (json) {
    body = JSON.stringify(json);
    headers['Content-Type'] = 'application/json';
  }
  if (bearer) headers.Authorization = `Bearer ${bearer}`;
  return new Promise((resolve, reject) => {
    const req = https.request(new URL(url, idp.issuer), { method, headers, ca: idp.ca, agent: false, timeout: 10_000 }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let parsed;
        try { parsed = JSON.parse(text); } catch { parsed = text; }
        resolve({ status: res.statusCode, body: parsed });
      });
    });
    req.on('timeout', () => req.destroy(new Error('timed out')));
    req.on('error', reject);
    req.end(body);
  });
}

// A loopback listener like the application's: records each request target and answers with a fixed page.
async function listen() {
  const targets = [];
  const server = http.createServer((req, res) => {
    targets.push(req.url);
    res.end('ok');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { port: server.address().port, targets, close: () => new Promise((resolve) => server.close(resolve)) };
}

function authorizationUrl(metadata, { redirectUri, state, nonce, challenge, method = 'S256', prompt }) {
  const url = new URL(metadata.authorization_endpoint);
  const params = {
    response_type: 'code', client_id: CLIENT_ID, redirect_uri: redirectUri, scope: SCOPE, state, nonce,
    code_challenge: challenge, code_challenge_method: method, ...(prompt ? { prompt } : {}),
  };
  for (const [key, value] of Object.entries(params)) if (value !== undefined) url.searchParams.set(key, value);
  return url.href;
}

// One sign-in as the desktop client runs it; `overrides` changes the authorisation request.
async function signIn(idp, metadata, account = ALEX, overrides = {}) {
  const listener = await listen();
  try {
    const verifier = random(32);
    const request = {
      redirectUri: `http://127.0.0.1:${listener.port}/oauth/callback`, state: random(16), nonce: random(16),
      challenge: b64url(crypto.createHash('sha256').update(verifier).digest()), ...overrides,
    };
    const callback = await completeSignIn(authorizationUrl(metadata, request), { ...account, caFile: idp.caFile });
    assert.deepEqual(listener.targets, [new URL(callback).pathname + new URL(callback).search]);
    return { ...request, verifier, callback: new URL(callback).searchParams };
  } finally {
    await listener.close();
  }
}

async function exchange(idp, metadata, flow) {
  return call(idp, metadata.token_endpoint, {
    method: 'POST',
    form: {
      grant_type: 'authorization_code', code: flow.callback.get('code'), redirect_uri: flow.redirectUri,
      client_id: CLIENT_ID, code_verifier: flow.verifier,
    },
  });
}

async function refresh(idp, metadata, refreshToken) {
  return call(idp, metadata.token_endpoint, {
    method: 'POST', form: { grant_type: 'refresh_token', refresh_token: refreshToken, client_id: CLIENT_ID },
  });
}

// Verifies an ID token against the provider's key set; returns its claims or throws.
async function verifyIdToken(idp, metadata, token) {
  const [headerPart, payloadPart, signature] = token.split('.');
  const header = JSON.parse(Buffer.from(headerPart, 'base64url'));
  assert.equal(header.alg, 'EdDSA');
  const { body: jwks } = await call(idp, metadata.jwks_uri);
  const jwk = jwks.keys.find((key) => key.kid === header.kid);
  assert.ok(jwk, 'signing key in the key set');
  const key = crypto.createPublicKey({ key: jwk, format: 'jwk' });
  if (!crypto.verify(null, Buffer.from(`${headerPart}.${payloadPart}`), key, Buffer.from(signature, 'base64url'))) {
    throw new Error('bad signature');
  }
  return JSON.parse(Buffer.from(payloadPart, 'base64url'));
}

function atHash(accessToken) {
  return b64url(crypto.createHash('sha512').update(accessToken).digest().subarray(0, 32));
}

async function signedInTokens(idp, metadata, account = ALEX) {
  const flow = await signIn(idp, metadata, account);
  const { status, body } = await exchange(idp, metadata, flow);
  assert.equal(status, 200, JSON.stringify(body));
  return { flow, tokens: body };
}

describe('development identity provider', () => {
  let idp;
  let metadata;

  before(async () => {
    idp = startProvider('dev-idp', { TALVORIN_IDP_TEST_FAULTS: '1' });
    ({ body: metadata } = await call(idp, '/.well-known/openid-configuration'));
  });

  after(() => idp?.stop());

  test('discovery names every endpoint on the issuer origin and EdDSA ID tokens', () => {
    assert.equal(metadata.issuer, idp.issuer);
    assert.match(idp.issuer, /^https:\/\/127\.0\.0\.1:\d+$/);
    for (const name of ['authorization_endpoint', 'token_endpoint', 'jwks_uri', 'userinfo_endpoint', 'revocation_endpoint']) {
      assert.equal(new URL(metadata[name]).origin, idp.issuer, name);
    }
    assert.deepEqual(metadata.id_token_signing_alg_values_supported, ['EdDSA']);
    assert.deepEqual(metadata.code_challenge_methods_supported, ['S256']);
    assert.ok(metadata.scopes_supported.includes('talvorin:desktop'));
    assert.equal(fs.statSync(idp.dir).mode & 0o777, 0o700);
  });

  test('a sign-in returns code, state and issuer; the tokens, user info, refresh and revocation work', async () => {
    const { flow, tokens } = await signedInTokens(idp, metadata);
    assert.equal(flow.callback.get('state'), flow.state);
    assert.equal(flow.callback.get('iss'), idp.issuer);
    assert.equal(tokens.token_type, 'Bearer');
    assert.ok(tokens.refresh_token, 'refresh token without a consent prompt');

    const claims = await verifyIdToken(idp, metadata, tokens.id_token);
    assert.equal(claims.iss, idp.issuer);
    assert.equal(claims.aud, CLIENT_ID);
    assert.equal(claims.nonce, flow.nonce);
    assert.ok(claims.exp > Date.now() / 1000);
    assert.equal(claims.at_hash, atHash(tokens.access_token));

    const userinfo = await call(idp, metadata.userinfo_endpoint, { bearer: tokens.access_token });
    assert.equal(userinfo.status, 200);
    assert.deepEqual([userinfo.body.sub, userinfo.body.name, userinfo.body.email], [claims.sub, ALEX.name, ALEX.user]);

    const refreshed = await refresh(idp, metadata, tokens.refresh_token);
    assert.equal(refreshed.status, 200);
    assert.notEqual(refreshed.body.refresh_token, tokens.refresh_token, 'refresh tokens rotate');
    assert.equal((await verifyIdToken(idp, metadata, refreshed.body.id_token)).sub, claims.sub);
    assert.equal((await call(idp, metadata.userinfo_endpoint, { bearer: refreshed.body.access_token })).status, 200);

    const revoked = await call(idp, metadata.revocation_endpoint, {
      method: 'POST',
      form: { token: refreshed.body.refresh_token, token_type_hint: 'refresh_token', client_id: CLIENT_ID },
    });
    assert.equal(revoked.status, 200);
    assert.equal((await refresh(idp, metadata, refreshed.body.refresh_token)).body.error, 'invalid_grant');
  });

  test('a replayed refresh token or code is refused and ends the grant', async () => {
    const first = await signedInTokens(idp, metadata);
    const rotated = await refresh(idp, metadata, first.tokens.refresh_token);
    assert.equal(rotated.status, 200);
    assert.equal((await refresh(idp, metadata, first.tokens.refresh_token)).body.error, 'invalid_grant');
    assert.equal((await refresh(idp, metadata, rotated.body.refresh_token)).body.error, 'invalid_grant');

    const second = await signedInTokens(idp, metadata);
    assert.equal((await exchange(idp, metadata, second.flow)).body.error, 'invalid_grant');
    assert.equal((await refresh(idp, metadata, second.tokens.refresh_token)).body.error, 'invalid_grant');
  });

  test('each test user signs in with their own name; a wrong verifier or password is refused', async () => {
    const sam = { user: 'sam@example.test', password: 'sam-password' };
    const { tokens } = await signedInTokens(idp, metadata, sam);
    const userinfo = await call(idp, metadata.userinfo_endpoint, { bearer: tokens.access_token });
    assert.deepEqual([userinfo.body.name, userinfo.body.email], ['Sam Rivera', sam.user]);

    const flow = await signIn(idp, metadata, { user: 'jordan@example.test', password: 'jordan-password' });
    assert.equal((await exchange(idp, metadata, { ...flow, verifier: random(32) })).body.error, 'invalid_grant');

    await assert.rejects(signIn(idp, metadata, { ...sam, password: 'alex-password' }), /sign-in refused/);
  });

  test('authorisation requests the client registration refuses', async () => {
    const cases = [
      { name: 'plain PKCE', overrides: { method: 'plain' }, error: 'invalid_request' },
      { name: 'no PKCE', overrides: { challenge: undefined, method: undefined }, error: 'invalid_request' },
    ];
    for (const { name, overrides, error } of cases) {
      const flow = await signIn(idp, metadata, ALEX, overrides);
      assert.equal(flow.callback.get('error'), error, name);
      assert.equal(flow.callback.get('code'), null, name);
    }
    // A redirect the client did not register never reaches a listener: the provider shows an error page.
    for (const redirectUri of ['http://127.0.0.1:9/other', 'http://localhost:9/oauth/callback', 'https://127.0.0.1:9/oauth/callback']) {
      await assert.rejects(
        completeSignIn(authorizationUrl(metadata, { redirectUri, state: 's', nonce: 'n', challenge: random(32) }),
          { ...ALEX, caFile: idp.caFile }),
        /answered 400/, redirectUri);
    }
  });

  test('cancelling in the browser sends access_denied back', async () => {
    const listener = await listen();
    try {
      const url = authorizationUrl(metadata, {
        redirectUri: `http://127.0.0.1:${listener.port}/oauth/callback`, state: 'st', nonce: 'n', challenge: random(32),
      });
      const callback = new URL(await completeSignIn(url, { deny: true, caFile: idp.caFile }));
      assert.equal(callback.searchParams.get('error'), 'access_denied');
      assert.equal(callback.searchParams.get('state'), 'st');
    } finally {
      await listener.close();
    }
  });

  test('prompt=create makes a new account that can then sign in', async () => {
    const account = { user: `new-${random(4).toLowerCase()}@example.test`, password: 'new-password', name: 'Robin Vale' };
    const flow = await signIn(idp, metadata, account, { prompt: 'create' });
    const { body } = await exchange(idp, metadata, flow);
    const userinfo = await call(idp, metadata.userinfo_endpoint, { bearer: body.access_token });
    assert.deepEqual([userinfo.body.name, userinfo.body.email], [account.name, account.user]);
    assert.ok((await signedInTokens(idp, metadata, account)).tokens.refresh_token);
  });

  test('ID token faults apply to the next token response only', async () => {
    const foreign = { iss: 'https://issuer.invalid', aud: 'someone-else', nonce: 'other', exp: 0 };
    const cases = [
      { fault: { signature: 'foreign' }, verifies: false },
      { fault: { signature: 'corrupt' }, verifies: false },
      { fault: { claims: foreign }, verifies: true, claims: foreign },
      { fault: { claims: { nonce: null } }, verifies: true, claims: { nonce: undefined } },
    ];
    for (const { fault, verifies, claims } of cases) {
      assert.equal((await call(idp, '/__test/faults', { method: 'POST', json: { idToken: fault } })).status, 200);
      const { tokens } = await signedInTokens(idp, metadata);
      const label = JSON.stringify(fault);
      if (!verifies) {
        await assert.rejects(verifyIdToken(idp, metadata, tokens.id_token), /bad signature/, label);
      } else {
        const got = await verifyIdToken(idp, metadata, tokens.id_token);
        for (const [claim, value] of Object.entries(claims)) assert.deepEqual(got[claim], value, `${label} ${claim}`);
      }
      // Disarmed once applied: the refresh answer carries a good token.
      const next = await refresh(idp, metadata, tokens.refresh_token);
      assert.equal((await verifyIdToken(idp, metadata, next.body.id_token)).iss, idp.issuer, label);
    }
  });

  test('a rejected refresh answers invalid_grant once', async () => {
    const { tokens } = await signedInTokens(idp, metadata);
    await call(idp, '/__test/faults', { method: 'POST', json: { refresh: 'reject' } });
    const rejected = await refresh(idp, metadata, tokens.refresh_token);
    assert.deepEqual([rejected.status, rejected.body.error], [400, 'invalid_grant']);
    const second = await signedInTokens(idp, metadata);
    assert.equal((await refresh(idp, metadata, second.tokens.refresh_token)).status, 200);
  });

  test('a provider that is down answers 503 or closes connections until it is up again', async () => {
    await call(idp, '/__test/faults', { method: 'POST', json: { down: true } });
    assert.equal((await call(idp, '/.well-known/openid-configuration')).status, 503);
    await call(idp, '/__test/faults', { method: 'POST', json: { down: 'close' } });
    await assert.rejects(call(idp, '/.well-known/openid-configuration'));
    await call(idp, '/__test/faults', { method: 'POST', json: { down: false } });
    assert.equal((await call(idp, '/.well-known/openid-configuration')).status, 200);
  });

  test('a state mismatch changes the state of the next redirect only', async () => {
    await call(idp, '/__test/faults', { method: 'POST', json: { state: 'mismatch' } });
    const flow = await signIn(idp, metadata);
    assert.notEqual(flow.callback.get('state'), flow.state);
    assert.ok(flow.callback.get('code'));
    const next = await signIn(idp, metadata);
    assert.equal(next.callback.get('state'), next.state);
  });

  test('the feedback service keeps each message and answers with the reply address it may use', async () => {
    const message = (allowContact) => ({ kind: 'bug', subject: 'S', message: 'M', allowContact,
      app: { version: '0.1.4', channel: 'development', os: 'Debian GNU/Linux 12' } });
    const anonymous = await call(idp, '/v1/feedback', { method: 'POST', json: message(false) });
    assert.deepEqual([anonymous.status, anonymous.body], [202, { status: 'sent', replyTo: null }]);
    assert.deepEqual((await call(idp, '/v1/feedback', { method: 'POST', json: message(true) })).body,
      { code: 'unauthorized' });
    const { tokens } = await signedInTokens(idp, metadata);
    const contact = await call(idp, '/v1/feedback', { method: 'POST', json: message(true), bearer: tokens.access_token });
    assert.deepEqual([contact.status, contact.body], [202, { status: 'sent', replyTo: ALEX.user }]);
    assert.deepEqual((await call(idp, '/v1/feedback', { method: 'POST', json: { ...message(false), extra: 1 } })).body,
      { code: 'invalid' });
    assert.equal((await call(idp, '/v1/feedback', { method: 'POST', form: { a: 'b' } })).status, 415);
    const kept = fs.readdirSync(path.join(idp.dir, 'services', 'feedback'));
    assert.equal(kept.length, 2);
    assert.equal(fs.statSync(path.join(idp.dir, 'services', 'feedback', kept[0])).mode & 0o777, 0o600);
    assert.match(fs.readFileSync(path.join(idp.dir, 'services', 'requests.log'), 'utf8'), /POST \/v1\/feedback 202/);
  });

  test('the partner service publishes a real team key, opens what is sealed to it and keeps one application per account', async () => {
    assert.equal((await call(idp, '/api/app/v1/application')).status, 401);
    const { tokens } = await signedInTokens(idp, metadata);
    const bearer = tokens.access_token;
    const sub = JSON.parse(Buffer.from(tokens.id_token.split('.')[1], 'base64url')).sub;
    const roster = await call(idp, '/api/app/v1/team');
    const [key] = roster.body.keys;
    assert.deepEqual([key.keyId, key.alg, Buffer.from(key.publicKey, 'base64url').length],
      ['development-team-key-1', 'HPKE-XWING-SHA256-A256GCM', 1216]);
    const keyFile = path.join(idp.dir, 'services', 'partners', 'team-key.json');
    assert.equal(fs.statSync(keyFile).mode & 0o777, 0o600);
    assert.deepEqual((await call(idp, '/api/app/v1/application', { bearer })).body,
      { state: 'none', createdAt: null, decidedAt: null });

    const answers = { name: 'Robin Vale', practice: '', reason: 'To help.' };
    const sealed = async (author, { aadAuthor = author } = {}) => {
      const id = 'a1';
      const context = { space: 'application', thread: id, entity: id, kind: 'application', author, role: 'applicant' };
      const sender = await hpkeSuite.createSenderContext({
        recipientPublicKey: await hpkeSuite.kem.deserializePublicKey(Buffer.from(key.publicKey, 'base64url')),
        info: Buffer.from('talvorin partner application v2') });
      const aad = Buffer.from(JSON.stringify({ id, keyId: key.keyId, context: { ...context, author: aadAuthor } }));
      const ct = await sender.seal(Buffer.from(JSON.stringify(answers)), aad);
      return { id, teamKeyId: key.keyId, team: { v: 2, alg: key.alg, keyId: key.keyId, enc: b64url(sender.enc), ct: b64url(ct), context } };
    };
    const post = async (json) => (await call(idp, '/api/app/v1/application', { method: 'POST', json, bearer })).status;
    assert.equal(await post(await sealed('other')), 403);
    const unopenable = [
      ['random bytes', { ...(await sealed(sub)), team: { ...(await sealed(sub)).team, enc: 'A'.repeat(1494), ct: 'B'.repeat(64) } }],
      ['context changed after sealing', await sealed(sub, { aadAuthor: 'other' })],
    ];
    for (const [what, envelope] of unopenable) assert.equal(await post(envelope), 400, what);
    const accepted = await call(idp, '/api/app/v1/application', { method: 'POST', json: await sealed(sub), bearer });
    assert.deepEqual([accepted.status, accepted.body.state], [202, 'received']);
    const kept = fs.readdirSync(path.join(idp.dir, 'services', 'partners')).filter((name) => name.startsWith('application-'));
    assert.equal(kept.length, 1);
    assert.deepEqual(JSON.parse(fs.readFileSync(path.join(idp.dir, 'services', 'partners', kept[0]), 'utf8')).opened, answers);
    const again = await call(idp, '/api/app/v1/application', { method: 'POST', json: await sealed(sub), bearer });
    assert.deepEqual([again.status, again.body.state], [409, 'received']);
    assert.equal((await call(idp, '/api/app/v1/team')).body.keys[0].publicKey, key.publicKey);
  });

  test('a scripted service reply answers the next service request only', async () => {
    await call(idp, '/__test/faults', { method: 'POST', json: { serviceReply: { status: 503, body: '{"code":"daily_limit"}' } } });
    assert.deepEqual((await call(idp, '/api/app/v1/team')).body, { code: 'daily_limit' });
    assert.equal((await call(idp, '/api/app/v1/team')).status, 200);
  });

  test('reset disarms every fault and unknown faults are refused', async () => {
    await call(idp, '/__test/faults', { method: 'POST', json: { refresh: 'reject', state: 'mismatch', down: true } });
    assert.deepEqual((await call(idp, '/__test/reset', { method: 'POST' })).body, {});
    assert.deepEqual((await call(idp, '/__test/faults')).body, {});
    for (const json of [{ refresh: 'sometimes' }, { idToken: { signature: 'other' } }, { unknown: 1 }, []]) {
      assert.equal((await call(idp, '/__test/faults', { method: 'POST', json })).status, 400, JSON.stringify(json));
    }
  });
});

test('without TALVORIN_IDP_TEST_FAULTS the fault switches do not exist; a restart keeps the issuer and grants', async () => {
  const idp = startProvider('dev-idp-plain', { TALVORIN_IDP_TEST_FAULTS: '' });
  try {
    const { body: metadata } = await call(idp, '/.well-known/openid-configuration');
    assert.equal((await call(idp, '/__test/faults', { method: 'POST', json: { down: true } })).status, 404);
    const { tokens } = await signedInTokens(idp, metadata);

    execFileSync(devIdp, ['stop', idp.dir], { stdio: 'pipe' });
    execFileSync(devIdp, ['start', idp.dir], { env: { ...process.env, TALVORIN_IDP_PORT: '' }, stdio: 'pipe' });
    assert.equal(fs.readFileSync(path.join(idp.dir, 'issuer'), 'utf8').trim(), idp.issuer);
    assert.equal((await refresh(idp, metadata, tokens.refresh_token)).status, 200);
  } finally {
    idp.stop();
  }
});
