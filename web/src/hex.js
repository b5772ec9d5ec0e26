// Bytes as lower-case hexadecimal digit pairs, the form the device and the stored copies use.

export function bytesToHex(bytes) {
  let out = '';
  for (const b of bytes) out += (b & 255).toString(16).padStart(2, '0');
  return out;
}

// The value of one hexadecimal digit's character code (either case), -1 for any other character.
function digit(code) {
  if (code >= 48 && code <= 57) return code - 48;
  const lower = code | 32;
  return lower >= 97 && lower <= 102 ? lower - 87 : -1;
}

// Reads pairs of hexadecimal digits into target from its start, as many as both hold, and answers how many.
// A pair whose first digit is not one reads 0, one whose second is not reads its first digit alone. Reads
// the characters in place: screens arrive many times a second, and no piece of text is made per byte.
export function readHexInto(target, hex) {
  const n = Math.min(target.length, Math.floor(hex.length / 2));
  for (let i = 0; i < n; i++) {
    const high = digit(hex.charCodeAt(i * 2));
    const low = digit(hex.charCodeAt(i * 2 + 1));
    target[i] = high < 0 ? 0 : low < 0 ? high : high * 16 + low;
  }
  return n;
}

// Pairs of hexadecimal digits, one byte each (either case); an odd trailing digit is dropped.
export function hexToBytes(hex) {
  const out = new Uint8Array(Math.floor(hex.length / 2));
  readHexInto(out, hex);
  return out;
}
