// Test oracle for the post-quantum update signature: @noble/post-quantum makes the keys
// and signatures, and for mutated inputs gives its own verdict, so the C++ check is
// compared with an implementation it shares no code with.
//
//   node oracle.mjs key SEED_HEX              the key text (base64 SPKI and a line end)
//   node oracle.mjs cases SEED_HEX FILE       keys and signatures over FILE, as JSON
//   node oracle.mjs mutations SEED_HEX N RNG  N mutated inputs with verdicts, as JSON
//
// A verdict is "ok", "key" (the key text isn't canonical base64), "sig" (the signature
// text isn't) or "bad" (anything else fails). The rules are restated here on purpose,
// from other sources: trimming by the regular expression class \p{White_Space}, canonical
// base64 by Node's decoder and encoder agreeing, DER by the one encoding a key can have.
import { readFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { ml_dsa44, ml_dsa65, ml_dsa87 } from '@noble/post-quantum/ml-dsa.js';
import { sha256, sha512 } from '@noble/hashes/sha2.js';

const SETS = [
  { name: 'ML-DSA-44', dsa: ml_dsa44, oid: 0x11 },
  { name: 'ML-DSA-65', dsa: ml_dsa65, oid: 0x12 },
  { name: 'ML-DSA-87', dsa: ml_dsa87, oid: 0x13 },
];

// DER length octets (definite, minimal).
function derLength(n) {
  if (n < 0x80) return [n];
  const out = [];
  for (let v = n; v > 0; v = Math.floor(v / 256)) out.unshift(v & 0xff);
  return [0x80 | out.length, ...out];
}

function tlv(tag, content) {
  return Buffer.concat([Buffer.from([tag, ...derLength(content.length)]), Buffer.from(content)]);
}

// SubjectPublicKeyInfo: SEQUENCE { SEQUENCE { OID id-ml-dsa-NN }, BIT STRING (0 unused) key }.
function spki(set, publicKey) {
  const oid = tlv(0x06, Buffer.from([0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, set.oid]));
  const bits = tlv(0x03, Buffer.concat([Buffer.from([0]), Buffer.from(publicKey)]));
  return tlv(0x30, Buffer.concat([tlv(0x30, oid), bits]));
}

function keysFrom(seedHex) {
  const seed = Buffer.from(seedHex, 'hex');
  if (seed.length !== 32) throw new Error('the seed is 32 bytes in hexadecimal');
  // One seed for the ML-DSA-65 test key; the other sets derive theirs from it.
  return SETS.map((set) => {
    const s = set.oid === 0x12 ? seed : createHash('sha256').update(seed).update(set.name).digest();
    const { publicKey, secretKey } = set.dsa.keygen(new Uint8Array(s));
    return { ...set, publicKey, secretKey, spki: spki(set, publicKey) };
  });
}

const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const keyText = (key) => b64(key.spki) + '\n';
const sign = (key, msg, opts = {}) =>
  b64(key.dsa.sign(new Uint8Array(msg), key.secretKey, { extraEntropy: false, ...opts }));

// --- the verdict ---

const trim = (s) => s.replace(/^\p{White_Space}+|\p{White_Space}+$/gu, '');

function decodeCanonical(s) {
  if (s.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(s)) return null;
  const bytes = Buffer.from(s, 'base64');
  return bytes.toString('base64') === s ? bytes : null;
}

function verdict(key65, msg, sigText, keyTextIn) {
  const key = decodeCanonical(trim(keyTextIn));
  if (key === null) return 'key';
  const sig = decodeCanonical(trim(sigText));
  if (sig === null) return 'sig';
  // DER has one encoding for a key of this set: anything else is not one.
  const want = spki(key65, key.subarray(key.length - 1952));
  if (key.length !== 1974 || !key.equals(want)) return 'bad';
  try {
    return ml_dsa65.verify(new Uint8Array(sig), new Uint8Array(msg), new Uint8Array(key.subarray(22)))
      ? 'ok'
      : 'bad';
  } catch {
    return 'bad';
  }
}

// --- seeded mutations ---

function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const WHITE = [
  0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
  0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000,
].map((c) => String.fromCodePoint(c));
// Look-alikes that are not White_Space, and characters outside the alphabet.
const OTHER = ['\u200b', '\ufeff', '\u180e', '\u00ad', '\0', '-', '_', '=', '.', '\u00e9', '+', '/', 'A', 'z', '0'];

function mutations(seedHex, count, rngSeed) {
  const keys = keysFrom(seedHex);
  const key65 = keys[1];
  const rand = rng(rngSeed);
  const int = (n) => Math.floor(rand() * n);
  const pick = (list) => list[int(list.length)];
  const insert = (s, c) => {
    const at = pick([0, s.length, int(s.length + 1)]);
    return s.slice(0, at) + c + s.slice(at);
  };
  const replace = (s, c) => {
    if (s.length === 0) return c;
    const at = pick([0, s.length - 1, int(s.length)]);
    return s.slice(0, at) + c + s.slice(at + 1);
  };
  const flip = (bytes) => {
    const b = Buffer.from(bytes);
    if (b.length > 0) b[int(b.length)] ^= 1 << int(8);
    return b;
  };
  const resize = (bytes) => {
    const b = Buffer.from(bytes);
    return rand() < 0.5 ? b.subarray(0, Math.max(0, b.length - 1 - int(4))) : Buffer.concat([b, Buffer.from([int(256)])]);
  };

  const out = [];
  for (let i = 0; i < count; i++) {
    let msg = Buffer.from(Array.from({ length: int(300) }, () => int(256)));
    let sigBytes = Buffer.from(ml_dsa65.sign(new Uint8Array(msg), key65.secretKey, { extraEntropy: false }));
    let keyBytes = key65.spki;
    let sig = null;
    let key = null;
    const kinds = [];
    const rounds = rand() < 0.2 ? 2 : 1;
    for (let r = 0; r < rounds; r++) {
      const kind = int(16);
      kinds.push(kind);
      switch (kind) {
        case 0: break;
        case 1: msg = flip(msg); break;
        case 2: sigBytes = flip(sigBytes); break;
        case 3: keyBytes = flip(keyBytes); break;
        case 4: sigBytes = resize(sigBytes); break;
        case 5: keyBytes = resize(keyBytes); break;
        case 6: sig = insert(sig ?? b64(sigBytes), pick(rand() < 0.5 ? WHITE : OTHER)); break;
        case 7: key = insert(key ?? keyText({ spki: keyBytes }), pick(rand() < 0.5 ? WHITE : OTHER)); break;
        case 8: sig = replace(sig ?? b64(sigBytes), pick(OTHER)); break;
        case 9: key = replace(key ?? keyText({ spki: keyBytes }), pick(OTHER)); break;
        case 10: sig = (sig ?? b64(sigBytes)).replaceAll('+', '-').replaceAll('/', '_'); break;
        case 11: sigBytes = Buffer.from(ml_dsa65.sign(new Uint8Array(msg), key65.secretKey,
          { extraEntropy: false, context: Buffer.from([1 + int(255)]) })); break;
        case 12: sigBytes = Buffer.from(ml_dsa65.sign(sha256(new Uint8Array(msg)), key65.secretKey, { extraEntropy: false })); break;
        case 13: keyBytes = pick([keys[0], keys[2]]).spki; break;
        case 14: msg = resize(msg); break;
        case 15: sig = (sig ?? b64(sigBytes)).slice(0, -1 - int(3)); break;
      }
    }
    sig ??= b64(sigBytes);
    key ??= keyText({ spki: keyBytes });
    out.push({ kinds, message: msg.toString('hex'), signature: sig, key, verdict: verdict(key65, msg, sig, key) });
  }
  return out;
}

function cases(seedHex, file) {
  const [k44, k65, k87] = keysFrom(seedHex);
  const msg = readFileSync(file);
  return {
    key: keyText(k65),
    signature: sign(k65, msg),
    signatureWithContext: sign(k65, msg, { context: Buffer.from('x') }),
    signatureOfSha256: sign(k65, sha256(new Uint8Array(msg))),
    hashSignatureSha512: b64(k65.dsa.prehash(sha512).sign(new Uint8Array(msg), k65.secretKey, { extraEntropy: false })),
    key44: keyText(k44),
    signature44: sign(k44, msg),
    key87: keyText(k87),
    signature87: sign(k87, msg),
  };
}

const [cmd, seedHex, ...rest] = process.argv.slice(2);
if (cmd === 'key') {
  process.stdout.write(keyText(keysFrom(seedHex)[1]));
} else if (cmd === 'cases') {
  process.stdout.write(JSON.stringify(cases(seedHex, rest[0])));
} else if (cmd === 'mutations') {
  process.stdout.write(JSON.stringify(mutations(seedHex, Number(rest[0]), Number(rest[1]))));
} else {
  process.stderr.write('usage: oracle.mjs key|cases|mutations SEED_HEX ...\n');
  process.exit(2);
}
