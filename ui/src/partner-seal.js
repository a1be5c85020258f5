// The partner application is sealed here, on the page, to the programme team's X-Wing key, so the
// desktop and everything between it and the team only ever carry ciphertext. The roster is read with
// the same care as any outside text: one usable key of the one algorithm, or a sentence saying why not.
import { Aes256Gcm, CipherSuite, HkdfSha256 } from '@hpke/core';
import { XWing } from '@hpke/hybridkem-x-wing';

export const ALGORITHM = 'HPKE-XWING-SHA256-A256GCM';
// Both ends bind the suite to this use; the team's opener uses the same text.
export const INFO = 'talvorin partner application v2';
const PUBLIC_KEY_BYTES = 1216;
const IDENTIFIER = /^[A-Za-z0-9_-]{1,160}$/;
// The envelope's ciphertext may be at most 120,000 base64url characters, 90,000 bytes with the tag.
const MAX_PLAINTEXT_BYTES = 90000 - 16;

export const LIMITS = { name: 120, practice: 160, reason: 4000 };

const suite = () => new CipherSuite({ kem: new XWing(), kdf: new HkdfSha256(), aead: new Aes256Gcm() });
const utf8 = (text) => new TextEncoder().encode(text);

export function base64url(bytes) {
  let binary = '';
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export function fromBase64url(text) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) return null;
  const binary = atob(text.replace(/-/g, '+').replace(/_/g, '/'));
  return Uint8Array.from(binary, (c) => c.charCodeAt(0));
}

export class SealError extends Error {}

const ROSTER_UNUSABLE = "The partner programme's team key can't be used. Try again later, or update Talvorin.";

// The team key to seal to, from the roster document's text: {keyId, publicKey} or a SealError.
export function teamKey(rosterText) {
  let roster;
  try {
    roster = JSON.parse(rosterText);
  } catch {
    throw new SealError(ROSTER_UNUSABLE);
  }
  const keys = Array.isArray(roster?.keys) ? roster.keys.filter((key) => key?.alg === ALGORITHM) : [];
  // More than one candidate would leave the choice to chance; the team publishes one at a time.
  if (keys.length !== 1 || typeof keys[0].keyId !== 'string' || !IDENTIFIER.test(keys[0].keyId)) {
    throw new SealError(ROSTER_UNUSABLE);
  }
  const publicKey = fromBase64url(keys[0].publicKey);
  if (!publicKey || publicKey.length !== PUBLIC_KEY_BYTES) throw new SealError(ROSTER_UNUSABLE);
  return { keyId: keys[0].keyId, publicKey };
}

// The person's answers, trimmed, or the sentence for each field that needs changing.
export function checkApplication({ name = '', practice = '', reason = '' }) {
  const form = { name: name.trim(), practice: practice.trim(), reason: reason.trim() };
  const errors = {};
  if (!form.name) errors.name = 'Enter your name.';
  else if ([...form.name].length > LIMITS.name) errors.name = `Use up to ${LIMITS.name} characters for your name.`;
  if ([...form.practice].length > LIMITS.practice) errors.practice = `Use up to ${LIMITS.practice} characters for the practice.`;
  if (!form.reason) errors.reason = 'Say in a few words why you would like to join.';
  else if ([...form.reason].length > LIMITS.reason) errors.reason = `Use up to ${LIMITS.reason} characters here.`;
  return Object.keys(errors).length ? { errors } : { form };
}

// The additional data ties the ciphertext to its outer fields, so an envelope cannot be re-addressed.
export function associatedData(id, keyId, context) {
  return utf8(JSON.stringify({ id, keyId, context }));
}

// Seals the checked answers for `author` (the owner's account subject) to the team key; returns the
// `submit_partner_application` input. `id` is the new application's identifier.
export async function sealApplication({ form, author, key, id = crypto.randomUUID() }) {
  const plaintext = utf8(JSON.stringify({ name: form.name, practice: form.practice, reason: form.reason }));
  if (plaintext.length > MAX_PLAINTEXT_BYTES) throw new SealError('The application is too long to send. Shorten it and try again.');
  const context = { space: 'application', thread: id, entity: id, kind: 'application', author, role: 'applicant' };
  const hpke = suite();
  let recipientPublicKey;
  try {
    recipientPublicKey = await hpke.kem.deserializePublicKey(key.publicKey);
  } catch {
    throw new SealError(ROSTER_UNUSABLE);
  }
  const sender = await hpke.createSenderContext({ recipientPublicKey, info: utf8(INFO) });
  const ct = await sender.seal(plaintext, associatedData(id, key.keyId, context));
  return {
    id,
    teamKeyId: key.keyId,
    team: { v: 2, alg: ALGORITHM, keyId: key.keyId, enc: base64url(new Uint8Array(sender.enc)),
      ct: base64url(new Uint8Array(ct)), context },
  };
}
