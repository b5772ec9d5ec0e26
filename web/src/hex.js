// Bytes as lower-case hexadecimal digit pairs, the form the device and the stored copies use.

export function bytesToHex(bytes) {
  let out = '';
  for (const b of bytes) out += (b & 255).toString(16).padStart(2, '0');
  return out;
}

// Pairs of hexadecimal digits, one byte each (either case); an odd trailing digit is dropped.
export function hexToBytes(hex) {
  const out = new Uint8Array(Math.floor(hex.length / 2));
  for (let i = 0; i < out.length; i++) {
    const v = Number.parseInt(hex.substr(i * 2, 2), 16);
    out[i] = Number.isNaN(v) ? 0 : v;
  }
  return out;
}
