// The partner application sealed on the page: opened again with the team's secret key, bound to its
// outer fields, and refused before sealing when the roster or the answers are not usable.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Aes256Gcm, CipherSuite, HkdfSha256 } from '@hpke/core';
import { XWing } from '@hpke/hybridkem-x-wing';
import {
  associatedData, base64url, checkApplication, fromBase64url, INFO, SealError, sealApplication, teamKey,
} from '../../ui/src/partner-seal.js';

const suite = new CipherSuite({ kem: new XWing(), kdf: new HkdfSha256(), aead: new Aes256Gcm() });
const pairFrom = async (byte) => {
  const pair = await suite.kem.deriveKeyPair(new Uint8Array(32).fill(byte));
  return { pair, publicKey: new Uint8Array(await suite.kem.serializePublicKey(pair.publicKey)) };
};
const team = await pairFrom(7);
const stranger = await pairFrom(9);
const form = { name: 'Robin Vale', practice: 'Harbour Counselling', reason: 'I would like to help shape the notes.' };

async function open(privateKey, envelope, context = envelope.team.context) {
  const recipient = await suite.createRecipientContext({
    recipientKey: privateKey, enc: fromBase64url(envelope.team.enc), info: new TextEncoder().encode(INFO) });
  const plain = await recipient.open(fromBase64url(envelope.team.ct), associatedData(envelope.id, envelope.team.keyId, context));
  return JSON.parse(new TextDecoder().decode(plain));
}

test('the derived team key is the same every time, so the known pair stays known', async () => {
  assert.deepEqual((await pairFrom(7)).publicKey, team.publicKey);
  assert.equal(team.publicKey.length, 1216);
});

test('a sealed application has the forwarded form and opens only with the team key and its own context', async () => {
  const key = { keyId: 'team-key-3', publicKey: team.publicKey };
  const envelope = await sealApplication({ form, author: 'owner-subject', key, id: 'app-1' });
  assert.deepEqual(Object.keys(envelope), ['id', 'teamKeyId', 'team']);
  assert.deepEqual(Object.keys(envelope.team), ['v', 'alg', 'keyId', 'enc', 'ct', 'context']);
  assert.equal(envelope.teamKeyId, 'team-key-3');
  assert.equal(envelope.team.keyId, 'team-key-3');
  assert.equal(envelope.team.enc.length, 1494);
  assert.match(envelope.team.ct, /^[A-Za-z0-9_-]{64,120000}$/);
  assert.deepEqual(envelope.team.context, { space: 'application', thread: 'app-1', entity: 'app-1', kind: 'application',
    author: 'owner-subject', role: 'applicant' });
  assert.ok(!JSON.stringify(envelope).includes('Harbour'), 'an answer travelled in the clear');

  assert.deepEqual(await open(team.pair.privateKey, envelope), form);
  await assert.rejects(open(stranger.pair.privateKey, envelope));
  await assert.rejects(open(team.pair.privateKey, envelope, { ...envelope.team.context, author: 'someone-else' }));
});

test('each seal is fresh: a new identifier and a new encapsulation', async () => {
  const key = { keyId: 'k', publicKey: team.publicKey };
  const [a, b] = await Promise.all([sealApplication({ form, author: 's', key }), sealApplication({ form, author: 's', key })]);
  assert.match(a.id, /^[A-Za-z0-9_-]{1,160}$/);
  assert.notEqual(a.id, b.id);
  assert.notEqual(a.team.enc, b.team.enc);
});

test('only a roster with exactly one usable X-Wing key is sealed to', () => {
  const good = { keyId: 'team-key-1', alg: 'HPKE-XWING-SHA256-A256GCM', publicKey: base64url(team.publicKey) };
  assert.deepEqual(teamKey(JSON.stringify({ teamId: 't', keys: [good] })), { keyId: 'team-key-1', publicKey: team.publicKey });
  const other = { ...good, alg: 'HPKE-X25519-SHA256-A128GCM' };
  assert.equal(teamKey(JSON.stringify({ keys: [other, good] })).keyId, 'team-key-1');
  const refused = [
    ['not JSON', 'team'],
    ['no keys', JSON.stringify({ teamId: 't' })],
    ['another algorithm only', JSON.stringify({ keys: [other] })],
    ['two candidates', JSON.stringify({ keys: [good, { ...good, keyId: 'team-key-2' }] })],
    ['identifier with a space', JSON.stringify({ keys: [{ ...good, keyId: 'team key' }] })],
    ['short key', JSON.stringify({ keys: [{ ...good, publicKey: base64url(team.publicKey.slice(1)) }] })],
    ['padded base64', JSON.stringify({ keys: [{ ...good, publicKey: `${base64url(team.publicKey)}==` }] })],
  ];
  for (const [what, text] of refused) {
    assert.throws(() => teamKey(text), (error) => error instanceof SealError && /team key/.test(error.message), what);
  }
});

test('the answers are checked before anything is sealed, each refusal worded for its field', () => {
  const cases = [
    [{ ...form, name: '   ' }, { name: 'Enter your name.' }],
    [{ ...form, name: 'n'.repeat(121) }, { name: 'Use up to 120 characters for your name.' }],
    [{ ...form, practice: 'p'.repeat(161) }, { practice: 'Use up to 160 characters for the practice.' }],
    [{ ...form, reason: '\n' }, { reason: 'Say in a few words why you would like to join.' }],
    [{ ...form, reason: 'r'.repeat(4001) }, { reason: 'Use up to 4000 characters here.' }],
    [{ name: '', practice: '', reason: '' }, { name: 'Enter your name.', reason: 'Say in a few words why you would like to join.' }],
  ];
  for (const [answers, errors] of cases) assert.deepEqual(checkApplication(answers), { errors }, JSON.stringify(answers).slice(0, 60));
  assert.deepEqual(checkApplication({ name: ' Robin ', practice: '', reason: 'x'.repeat(4000) }).form,
    { name: 'Robin', practice: '', reason: 'x'.repeat(4000) });
});
