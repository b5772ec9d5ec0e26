// The byte frame that carries the key screens of a game, and the reading of the device lines that drive games.
import { SCREENS, SCREEN_BYTES } from './kit.js';

export const FULL_MASK = (1 << SCREENS) - 1;

// The frame for `current` (ten 360-byte screens) against `last` (the picture sent before, or null for a full
// frame): {bytes, mask, count}, or null when no screen differs.
export function encodeGameFrame(last, current, seq) {
  let mask = 0;
  for (let s = 0; s < SCREENS; s++) {
    if (!last || !sameBytes(last[s], current[s])) mask |= 1 << s;
  }
  if (!mask) return null;
  const header = new TextEncoder().encode(`\nGAME_BIN:${mask}:${seq}\n`);
  let count = 0;
  for (let s = 0; s < SCREENS; s++) if (mask & (1 << s)) count++;
  const bytes = new Uint8Array(header.length + count * SCREEN_BYTES);
  bytes.set(header, 0);
  let at = header.length;
  for (let s = 0; s < SCREENS; s++) {
    if (!(mask & (1 << s))) continue;
    bytes.set(current[s], at);
    at += SCREEN_BYTES;
  }
  return { bytes, mask, count };
}

function sameBytes(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

const INT = /^-?\d+$/;
const num = (s) => (INT.test(s ?? '') ? Number(s) : null);

// The screen under a key: keys 1-9 their own screen, key 11 screen 10, the others none.
export function screenOfKey(key) {
  if (key >= 1 && key <= 9) return key;
  if (key === 11) return 10;
  return null;
}

// A device line as a game input record, or null. `t` is the interface's clock when the record is made.
export function parseGameLine(line, t = 0) {
  line = String(line ?? '');
  const f = line.split(':');
  switch (f[0]) {
    case 'KEY_EV': {
      if (f.length !== 3 && f.length !== 4) return null;
      const tecla = num(f[1]);
      if (tecla === null) return null;
      const us = f.length === 4 && /^\d+$/.test(f[3]) ? Number(f[3]) >>> 0 : null;
      return { tipo: 'tecla', tecla, pantalla: screenOfKey(tecla), pulsada: f[2] === '1', us, t };
    }
    case 'ENC_SW': {
      const mando = num(f[1]);
      if (f.length !== 3 || mando === null) return null;
      return { tipo: 'mando-boton', mando, pulsado: f[2] === '1', t };
    }
    case 'ENC': {
      const mando = num(f[1]);
      const delta = num(f[2]);
      if (f.length !== 3 || mando === null || delta === null) return null;
      return { tipo: 'mando', mando, delta, t };
    }
    case 'WHEEL': {
      if (f.length !== 3) return null;
      const delta = num(f[1]);
      const angulo = num(f[2]);
      if (delta === null || angulo === null) return null;
      return { tipo: 'rueda', delta, angulo, t };
    }
    case 'GAME': {
      if (f[1] === 'SHOWN') {
        const n = num(f[2]);
        if (n === null) return null;
        const us = /^\d+$/.test(f[3] ?? '') ? Number(f[3]) >>> 0 : null;
        return { tipo: 'acuse', n, us, t };
      }
      if (line === 'GAME:TIMEOUT') return { tipo: 'fin', motivo: 'timeout', t };
      return null;
    }
    case 'MODE':
      return { tipo: 'fin', motivo: 'menu', t };
    default:
      return null;
  }
}

// Milliseconds between two stamps of the device's 32-bit microsecond clock (it wraps).
export function deviceMs(from, to) {
  return (((to - from) % 0x100000000) + 0x100000000) % 0x100000000 / 1000;
}
