// The drawing kit the games share: primitives on one key screen (72×40, one bit a pixel, byte (y>>3)·72+x,
// bit y&7) and `GameCanvas`, one picture spread over several screens with the physical gaps between them.
// Every primitive clips at the screen edges and truncates fractional coordinates.
import { drawLabel, drawKeyLabel, drawIconWithCaption, labelLayout, drawText } from '../key-screen.js';

export const SCREEN_W = 72;
export const SCREEN_H = 40;
export const SCREEN_BYTES = 360;
export const SCREENS = 10;

export function newScreens() {
  return Array.from({ length: SCREENS }, () => new Uint8Array(SCREEN_BYTES));
}

export function setPx(screen, x, y, on = 1) {
  x = Math.trunc(x);
  y = Math.trunc(y);
  if (x < 0 || y < 0 || x >= SCREEN_W || y >= SCREEN_H) return;
  const i = (y >> 3) * SCREEN_W + x;
  if (on) screen[i] |= 1 << (y & 7);
  else screen[i] &= ~(1 << (y & 7));
}

export function getPx(screen, x, y) {
  x = Math.trunc(x);
  y = Math.trunc(y);
  if (x < 0 || y < 0 || x >= SCREEN_W || y >= SCREEN_H) return 0;
  return (screen[(y >> 3) * SCREEN_W + x] >> (y & 7)) & 1;
}

export function fillRect(screen, x, y, w, h, on = 1) {
  x = Math.trunc(x);
  y = Math.trunc(y);
  w = Math.trunc(w);
  h = Math.trunc(h);
  const x0 = Math.max(0, x);
  const y0 = Math.max(0, y);
  const x1 = Math.min(SCREEN_W, x + w);
  const y1 = Math.min(SCREEN_H, y + h);
  for (let yy = y0; yy < y1; yy++) for (let xx = x0; xx < x1; xx++) setPx(screen, xx, yy, on);
}

export function fillEllipse(screen, cx, cy, rx, ry, on = 1) {
  cx = Math.trunc(cx);
  cy = Math.trunc(cy);
  for (let dy = -ry; dy <= ry; dy++) {
    const c = Math.round(rx * Math.sqrt(Math.max(0, 1 - (dy * dy) / (ry * ry + 0.5 * ry))));
    for (let x = cx - c; x <= cx + c; x++) setPx(screen, x, cy + dy, on);
  }
}

export function drawLine(screen, x0, y0, x1, y1, on = 1) {
  const dx = x1 - x0;
  const dy = y1 - y0;
  const n = Math.max(Math.abs(dx), Math.abs(dy), 1);
  for (let i = 0; i <= n; i++) setPx(screen, Math.round(x0 + (dx * i) / n), Math.round(y0 + (dy * i) / n), on);
}

export function drawSparkle(screen, x, y, r, on = 1) {
  fillRect(screen, x - r, y, 2 * r + 1, 1, on);
  fillRect(screen, x, y - r, 1, 2 * r + 1, on);
  fillRect(screen, x - 1, y - 1, 3, 3, on);
}

// dir 1 points right, −1 left: each row's run of `len` pixels starts at the tip side and goes against dir.
export function drawChevron(screen, x, y, half, dir, len = 3, on = 1) {
  for (let c = -half; c <= half; c++) {
    const sx = x - dir * Math.abs(c);
    for (let k = 0; k < len; k++) setPx(screen, sx - dir * k, y + c, on);
  }
}

export function fillRoundRect(screen, x, y, w, h, r, on = 1) {
  for (let c = 0; c < h; c++) {
    const s = Math.max(0, r - c, c - (h - 1 - r));
    const l = s > 0 ? r - Math.round(Math.sqrt(Math.max(0, r * r - s * s))) : 0;
    fillRect(screen, x + l, y + c, w - 2 * l, 1, on);
  }
}

export function invertScreen(screen) {
  for (let i = 0; i < screen.length; i++) screen[i] ^= 0xff;
}

export function drawValue(screen, value) {
  drawLabel(String(value ?? ''), screen);
}

export function drawGameIcon(screen, label) {
  drawKeyLabel('', String(label ?? ''), true, screen);
}

export function shiftUp(screen, n) {
  n = Math.trunc(n);
  for (let y = 0; y < SCREEN_H; y++) {
    for (let x = 0; x < SCREEN_W; x++) setPx(screen, x, y, y + n < SCREEN_H ? getPx(screen, x, y + n) : 0);
  }
}

export function drawValueWithCaption(screen, caption, value) {
  const layout = new Uint8Array(SCREEN_BYTES);
  drawLabel(String(value ?? ''), layout);
  shiftUp(layout, 7);
  drawIconWithCaption(null, String(caption ?? ''), screen);
  for (let i = 0; i < SCREEN_BYTES; i++) screen[i] |= layout[i];
}

// Plain text at a position in the small or big font (used by the games for short words).
export { labelLayout, drawText };

// A virtual surface over several screens: `filas` rows of screen numbers (1-10), gaps in pixels between them.
export class GameCanvas {
  constructor(lienzo, filas, huecoX = 70, huecoY = 70) {
    this.lienzo = lienzo;
    this.filas = filas;
    this.huecoX = huecoX;
    this.huecoY = huecoY;
    const cols = Math.max(...filas.map((f) => f.length));
    this.ancho = cols * SCREEN_W + (cols - 1) * huecoX;
    this.alto = filas.length * SCREEN_H + (filas.length - 1) * huecoY;
  }

  destino(x, y) {
    x = Math.trunc(x);
    y = Math.trunc(y);
    if (x < 0 || y < 0 || x >= this.ancho || y >= this.alto) return null;
    const cw = SCREEN_W + this.huecoX;
    const ch = SCREEN_H + this.huecoY;
    const col = Math.floor(x / cw);
    const row = Math.floor(y / ch);
    const sx = x - col * cw;
    const sy = y - row * ch;
    if (sx >= SCREEN_W || sy >= SCREEN_H) return null;
    const pantalla = this.filas[row]?.[col];
    if (!pantalla) return null;
    return { pantalla, x: sx, y: sy };
  }

  px(x, y, on = 1) {
    const d = this.destino(x, y);
    if (d) setPx(this.lienzo[d.pantalla - 1], d.x, d.y, on);
  }

  rect(x, y, w, h, on = 1) {
    x = Math.trunc(x);
    y = Math.trunc(y);
    for (let yy = y; yy < y + h; yy++) for (let xx = x; xx < x + w; xx++) this.px(xx, yy, on);
  }

  disco(cx, cy, r, on = 1) {
    for (let dy = -r; dy <= r; dy++) {
      for (let dx = -r; dx <= r; dx++) if (dx * dx + dy * dy <= r * r + 0.5 * r) this.px(cx + dx, cy + dy, on);
    }
  }

  limpiar() {
    for (const fila of this.filas) for (const n of fila) if (n) this.lienzo[n - 1].fill(0);
  }
}
