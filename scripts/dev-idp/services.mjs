// The development feedback and partner services, served by the development provider on its own
// origin so a build pointed at it can send feedback and apply to the partner programme on one
// machine. What they receive is kept under <state>/services/ (feedback/ one file per message,
// partners/ the applications by account) and each request is logged as one line, without bodies.
//
//   POST /v1/feedback               202 {"status":"sent","replyTo":<e-mail or null>}; a message that
//                                   allows contact must carry the sender's access token.
//   GET  /api/app/v1/team           the development team's roster document, with the public half of an
//                                   X-Wing key pair made on first use (the secret half stays in
//                                   partners/team-key.json, 0600).
//   GET  /api/app/v1/application    the caller's application {"state","createdAt","decidedAt"}.
//   POST /api/app/v1/application    202 with the new application, or 409 with the existing one. The
//                                   envelope is opened with the team key and kept with what it held;
//                                   one that does not open is refused (400).
//
// With test faults on, {"serviceReply": {"status": n, "body": "...", "headers": {...}}} answers the
// next service request with that reply instead.

import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

const FEEDBACK_BYTES = 16384;
const APPLICATION_BYTES = 131072;
const KINDS = ['feedback', 'bug', 'suggestion', 'other'];

export function isServicePath(url) {
  const pathname = url.split('?')[0];
  return pathname === '/v1/feedback' || pathname.startsWith('/api/app/v1/');
}

function folder(stateDir, name) {
  const dir = path.join(stateDir, 'services', name);
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  return dir;
}

function writePrivate(file, value) {
  const temporary = `${file}.tmp`;
  fs.writeFileSync(temporary, `${JSON.stringify(value, null, 2)}\n`, { mode: 0o600 });
  fs.renameSync(temporary, file);
}

function reply(res, status, body, headers = {}) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store', ...headers });
  res.end(text);
  return status;
}

async function readBody(req, limit) {
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > limit) return null;
    chunks.push(chunk);
  }
  return Buffer.concat(chunks).toString('utf8');
}

function isJson(req) {
  return (req.headers['content-type'] ?? '').split(';')[0].trim().toLowerCase() === 'application/json';
}

// The account a bearer access token of this provider belongs to, or null.
async function bearerAccount(provider, req, findAccountBySub) {
  const header = req.headers.authorization ?? '';
  if (!header.startsWith('Bearer ')) return null;
  const token = await provider.AccessToken.find(header.slice('Bearer '.length));
  if (!token || token.isExpired) return null;
  return findAccountBySub(token.accountId) ?? null;
}

const ALGORITHM = 'HPKE-XWING-SHA256-A256GCM';
const KEY_ID = 'development-team-key-1';
// The page seals with this text and binds the envelope's outer fields as additional data.
const INFO = 'talvorin partner application v2';

const suite = (hpke) => new hpke.CipherSuite({ kem: new hpke.XWing(), kdf: new hpke.HkdfSha256(), aead: new hpke.Aes256Gcm() });

// The team key pair, made on first use: {secretKey, roster} where roster is the published document.
// One promise per state folder, so requests racing on first use all see the same pair.
const teamKeys = new Map();
function teamKey(stateDir, hpke) {
  if (!teamKeys.has(stateDir)) teamKeys.set(stateDir, loadTeamKey(stateDir, hpke));
  return teamKeys.get(stateDir);
}

async function loadTeamKey(stateDir, hpke) {
  const file = path.join(folder(stateDir, 'partners'), 'team-key.json');
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    const kem = suite(hpke).kem;
    const pair = await kem.generateKeyPair();
    const encode = (bytes) => Buffer.from(bytes).toString('base64url');
    const roster = { teamId: 'development-team', epoch: 1, development: true,
      keys: [{ keyId: KEY_ID, alg: ALGORITHM, publicKey: encode(await kem.serializePublicKey(pair.publicKey)) }] };
    const key = { secretKey: encode(await kem.serializePrivateKey(pair.privateKey)), roster };
    writePrivate(file, key);
    return key;
  }
}

// What a sealed application holds, or null when it does not open with the team key.
async function openApplication(stateDir, hpke, body) {
  try {
    const { secretKey } = await teamKey(stateDir, hpke);
    const hpkeSuite = suite(hpke);
    const recipient = await hpkeSuite.createRecipientContext({
      recipientKey: await hpkeSuite.kem.deserializePrivateKey(Buffer.from(secretKey, 'base64url')),
      enc: Buffer.from(body.team.enc, 'base64url'), info: Buffer.from(INFO) });
    const aad = Buffer.from(JSON.stringify({ id: body.id, keyId: body.team.keyId, context: body.team.context }));
    const plain = await recipient.open(Buffer.from(body.team.ct, 'base64url'), aad);
    return JSON.parse(Buffer.from(plain).toString('utf8'));
  } catch {
    return null;
  }
}

function applicationFile(stateDir, sub) {
  const name = crypto.createHash('sha256').update(sub).digest('hex');
  return path.join(folder(stateDir, 'partners'), `application-${name}.json`);
}

function readApplication(stateDir, sub) {
  try {
    return JSON.parse(fs.readFileSync(applicationFile(stateDir, sub), 'utf8'));
  } catch {
    return null;
  }
}

function feedbackValid(body) {
  if (!body || typeof body !== 'object' || Array.isArray(body)) return false;
  const keys = Object.keys(body).join(',');
  if (keys !== 'kind,subject,message,allowContact,app') return false;
  if (!KINDS.includes(body.kind) || typeof body.subject !== 'string' || typeof body.message !== 'string') return false;
  if (typeof body.allowContact !== 'boolean' || !body.app || typeof body.app !== 'object') return false;
  return ['version', 'channel', 'os'].every((key) => typeof body.app[key] === 'string');
}

async function feedback(req, res, { stateDir, provider, findAccountBySub }) {
  if (req.method !== 'POST') return reply(res, 405, { code: 'invalid' });
  if (!isJson(req)) return reply(res, 415, { code: 'invalid' });
  const text = await readBody(req, FEEDBACK_BYTES);
  if (text === null) return reply(res, 413, { code: 'invalid' });
  let body;
  try {
    body = JSON.parse(text);
  } catch {
    return reply(res, 400, { code: 'invalid' });
  }
  if (!feedbackValid(body)) return reply(res, 400, { code: 'invalid' });
  let replyTo = null;
  if (body.allowContact) {
    const account = await bearerAccount(provider, req, findAccountBySub);
    if (!account) return reply(res, 401, { code: 'unauthorized' });
    replyTo = account.email;
  }
  const received = new Date().toISOString();
  const name = `${received.replace(/[:.]/g, '-')}-${crypto.randomBytes(4).toString('hex')}.json`;
  writePrivate(path.join(folder(stateDir, 'feedback'), name), { received, replyTo, message: body });
  return reply(res, 202, { status: 'sent', replyTo });
}

function applicationValid(body, sub) {
  if (!body || typeof body !== 'object' || Array.isArray(body)) return false;
  const team = body.team;
  if (typeof body.id !== 'string' || typeof body.teamKeyId !== 'string' || !team || typeof team !== 'object') {
    return false;
  }
  return team.v === 2 && team.keyId === body.teamKeyId && typeof team.enc === 'string' && typeof team.ct === 'string' &&
    team.context?.author === sub && team.context?.thread === body.id;
}

async function application(req, res, { stateDir, provider, findAccountBySub, hpke }) {
  const account = await bearerAccount(provider, req, findAccountBySub);
  if (!account) return reply(res, 401, { error: { code: 'unauthorized' } });
  const existing = readApplication(stateDir, account.sub);
  if (req.method === 'GET') return reply(res, 200, existing?.application ?? { state: 'none', createdAt: null, decidedAt: null });
  if (req.method !== 'POST') return reply(res, 405, { error: { code: 'method' } });
  if (!isJson(req)) return reply(res, 415, { error: { code: 'media_type' } });
  const text = await readBody(req, APPLICATION_BYTES);
  if (text === null) return reply(res, 413, { error: { code: 'too_large' } });
  let body;
  try {
    body = JSON.parse(text);
  } catch {
    return reply(res, 400, { error: { code: 'invalid' } });
  }
  if (!applicationValid(body, account.sub)) return reply(res, 403, { error: { code: 'refused' } });
  if (existing) return reply(res, 409, existing.application);
  const opened = await openApplication(stateDir, hpke, body);
  if (!opened) return reply(res, 400, { error: { code: 'unreadable' } });
  const record = { state: 'received', createdAt: new Date().toISOString().replace(/\.\d+Z$/, 'Z'), decidedAt: null };
  writePrivate(applicationFile(stateDir, account.sub), { application: record, sealed: body, opened });
  return reply(res, 202, record);
}

// Answers one service request; `context` is {stateDir, provider, findAccountBySub, faults}.
export async function serveServices(req, res, context) {
  const pathname = req.url.split('?')[0];
  let status;
  const fault = context.faults.serviceReply;
  if (fault) {
    delete context.faults.serviceReply;
    for await (const chunk of req) void chunk;
    status = reply(res, fault.status, fault.body ?? '', fault.headers ?? {});
  } else if (pathname === '/v1/feedback') {
    status = await feedback(req, res, context);
  } else if (pathname === '/api/app/v1/team' && req.method === 'GET') {
    status = reply(res, 200, (await teamKey(context.stateDir, context.hpke)).roster);
  } else if (pathname === '/api/app/v1/application') {
    status = await application(req, res, context);
  } else {
    status = reply(res, 404, { error: { code: 'not_found' } });
  }
  const line = `${new Date().toISOString()} ${req.method} ${pathname} ${status}\n`;
  fs.appendFileSync(path.join(folder(context.stateDir, ''), 'requests.log'), line, { mode: 0o600 });
  console.log(`dev-services: ${req.method} ${pathname} ${status}`);
}
