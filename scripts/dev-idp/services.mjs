// The development feedback and partner services, served by the development provider on its own
// origin so a build pointed at it can send feedback and apply to the partner programme on one
// machine. What they receive is kept under <state>/services/ (feedback/ one file per message,
// partners/ the applications by account) and each request is logged as one line, without bodies.
//
//   POST /v1/feedback               202 {"status":"sent","replyTo":<e-mail or null>}; a message that
//                                   allows contact must carry the sender's access token.
//   GET  /api/app/v1/team           the development team's roster document (its key is a stand-in:
//                                   nothing here can open a sealed application).
//   GET  /api/app/v1/application    the caller's application {"state","createdAt","decidedAt"}.
//   POST /api/app/v1/application    202 with the new application, or 409 with the existing one.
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

function roster(stateDir) {
  const file = path.join(folder(stateDir, 'partners'), 'team.json');
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    // An X-Wing public key is 1216 bytes; this one is random and its secret half does not exist.
    const document = {
      teamId: 'development-team',
      epoch: 1,
      keys: [{ keyId: 'development-team-key-1', alg: 'HPKE-XWING-SHA256-A256GCM',
        publicKey: crypto.randomBytes(1216).toString('base64url') }],
      development: true,
    };
    writePrivate(file, document);
    return fs.readFileSync(file, 'utf8');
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

async function application(req, res, { stateDir, provider, findAccountBySub }) {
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
  const record = { state: 'received', createdAt: new Date().toISOString().replace(/\.\d+Z$/, 'Z'), decidedAt: null };
  writePrivate(applicationFile(stateDir, account.sub), { application: record, sealed: body });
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
    status = reply(res, 200, roster(context.stateDir));
  } else if (pathname === '/api/app/v1/application') {
    status = await application(req, res, context);
  } else {
    status = reply(res, 404, { error: { code: 'not_found' } });
  }
  const line = `${new Date().toISOString()} ${req.method} ${pathname} ${status}\n`;
  fs.appendFileSync(path.join(folder(context.stateDir, ''), 'requests.log'), line, { mode: 0o600 });
  console.log(`dev-services: ${req.method} ${pathname} ${status}`);
}
