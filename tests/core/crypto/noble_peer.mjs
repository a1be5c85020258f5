// The independent side of the interop tests: reads a JSON request on stdin, answers on stdout.
// Byte strings travel as hex.
import { pathToFileURL } from 'node:url';
import path from 'node:path';

const root = process.argv[2];
const { ml_dsa65 } = await import(pathToFileURL(path.join(root, 'ml-dsa.js')).href);
const { ml_kem768 } = await import(pathToFileURL(path.join(root, 'ml-kem.js')).href);

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const bytes = (text) => new Uint8Array(Buffer.from(text, 'hex'));

let input = '';
for await (const chunk of process.stdin) input += chunk;
const request = JSON.parse(input);
const reply = {};

if (request.verify) {
  const { publicKey, message, signature, context } = request.verify;
  reply.verified = ml_dsa65.verify(bytes(signature), bytes(message), bytes(publicKey), { context: bytes(context) });
}
if (request.sign) {
  const keys = ml_dsa65.keygen();
  const { message, context } = request.sign;
  reply.signed = {
    publicKey: hex(keys.publicKey),
    signature: hex(ml_dsa65.sign(bytes(message), keys.secretKey, { context: bytes(context) })),
  };
}
if (request.encapsulateTo) {
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(bytes(request.encapsulateTo));
  reply.encapsulated = { cipherText: hex(cipherText), sharedSecret: hex(sharedSecret) };
}
if (request.keygen) {
  const keys = ml_kem768.keygen();
  reply.kemKeys = { publicKey: hex(keys.publicKey), secretKey: hex(keys.secretKey) };
}
if (request.decapsulate) {
  const { cipherText, secretKey } = request.decapsulate;
  reply.decapsulated = hex(ml_kem768.decapsulate(bytes(cipherText), bytes(secretKey)));
}
process.stdout.write(JSON.stringify(reply));
