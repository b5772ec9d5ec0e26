// Byte blobs kept in the device's flash stores (the macro store, the profile archive): the CRC-32 they are
// checked with, reading one in chunks and writing one back with a read-back check.
import { bytesToHex, hexToBytes } from './hex.js';

export const BLOB_CHUNK = 192;

const TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

// The reflected CRC-32 of IEEE 802.3 (zlib's crc32).
export function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = TABLE[(c ^ b) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// Lists keep their order; objects get their keys sorted at every level and lose undefined members.
export function sortedCopy(value) {
  if (Array.isArray(value)) return value.map((v) => (v === undefined ? null : sortedCopy(v)));
  if (value && typeof value === 'object') {
    const out = {};
    for (const key of Object.keys(value).sort()) {
      if (value[key] !== undefined) out[key] = sortedCopy(value[key]);
    }
    return out;
  }
  return value;
}

export const sameValue = (a, b) => JSON.stringify(sortedCopy(a) ?? null) === JSON.stringify(sortedCopy(b) ?? null);

// A BlobCopy {len, crc, hex} of bytes.
export function blobCopyOf(bytes) {
  return { len: bytes.length, crc: crc32(bytes), hex: bytesToHex(bytes) };
}

// Reads a device blob: info() → {len, crc, max}, chunk(offset, count) → bytes.
export async function readDeviceBlob(info, chunk) {
  const head = await info();
  if (!head.len) return { len: 0, crc: head.crc, hex: '' };
  const bytes = new Uint8Array(head.len);
  for (let offset = 0; offset < head.len; offset += BLOB_CHUNK) {
    const part = await chunk(offset, Math.min(BLOB_CHUNK, head.len - offset));
    bytes.set(Uint8Array.from(part).subarray(0, head.len - offset), offset);
  }
  if (crc32(bytes) !== head.crc) throw new Error('un bloque llegó dañado del teclado');
  return { len: head.len, crc: head.crc, hex: bytesToHex(bytes) };
}

// Writes a saved blob back unless the device holds it already. `empty` is the BlobCopy of the store's empty
// list (written when the copy is empty and the device is not). Answers whether it wrote.
// store: { info, begin(len, crc), write(offset, hex), end() }.
export async function writeDeviceBlob(saved, empty, store) {
  const head = await store.info();
  let bytes;
  if (!saved || !saved.len || !saved.hex) {
    if (!head.len) return false;
    if (!empty?.hex) throw new Error('no se sabe cómo queda vacío este bloque');
    bytes = hexToBytes(empty.hex);
  } else {
    bytes = hexToBytes(saved.hex);
    if (!bytes.length) throw new Error('bloque vacío sin contenido que escribir');
  }
  const crc = crc32(bytes);
  if (head.len === bytes.length && head.crc === crc) return false;
  await store.begin(bytes.length, crc);
  for (let offset = 0; offset < bytes.length; offset += BLOB_CHUNK) {
    await store.write(offset, bytesToHex(bytes.subarray(offset, offset + BLOB_CHUNK)));
  }
  await store.end();
  const after = await store.info();
  if (after.len !== bytes.length || after.crc !== crc) throw new Error('el teclado no ha guardado el bloque restaurado');
  return true;
}

// Whether a saved blob and a current one hold the same: for an empty copy, a device blob equal to the store's
// empty list counts as empty too.
export function blobsEqual(saved, now, empty) {
  const s = saved ?? {};
  const c = now ?? {};
  if (Number(s.len) > 0) return Number(c.len) === Number(s.len) && Number(c.crc) >>> 0 === Number(s.crc) >>> 0;
  if (!c.len) return true;
  return !!empty && Number(c.len) === Number(empty.len) && Number(c.crc) >>> 0 === Number(empty.crc) >>> 0;
}
