// The update tests' minisign key (test-key.json: an Ed25519 seed and a key
// id, for tests only): its public key file as the configuration holds it
// (Base64 of the file), and minisign signature files of given bytes.
import crypto from 'node:crypto';
import fs from 'node:fs';

const KEY = JSON.parse(fs.readFileSync(new URL('./test-key.json', import.meta.url), 'utf8'));
const seed = Buffer.from(KEY.seed, 'hex');
const keyId = Buffer.from(KEY.keyId, 'hex');
const privateKey = crypto.createPrivateKey({
  key: Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), seed]),
  format: 'der',
  type: 'pkcs8',
});
const publicRaw = crypto.createPublicKey(privateKey).export({ format: 'der', type: 'spki' }).subarray(-32);

export function publicKeyFile() {
  const line = Buffer.concat([Buffer.from('Ed'), keyId, publicRaw]).toString('base64');
  return Buffer.from(`untrusted comment: minisign public key ${KEY.keyId.toUpperCase()}\n${line}\n`).toString('base64');
}

// Base64 of the signature file of `bytes`; `trustedComment` is signed too.
export function signatureFile(bytes, trustedComment = 'timestamp:0\tfile:quillmar') {
  const signature = crypto.sign(null, bytes, privateKey);
  const global = crypto.sign(null, Buffer.concat([signature, Buffer.from(trustedComment)]), privateKey);
  const text =
    'untrusted comment: signature from minisign secret key\n' +
    `${Buffer.concat([Buffer.from('Ed'), keyId, signature]).toString('base64')}\n` +
    `trusted comment: ${trustedComment}\n${global.toString('base64')}\n`;
  return Buffer.from(text).toString('base64');
}
