// Draws every glyph of both key-screen fonts and every built-in icon and sprite into one PNG sheet, for a person
// to look at. Usage: node tools/artwork/sheet.mjs [out.png]   (default build/artwork-sheet.png)
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Sheet } from './png.mjs';
import { SmallFont, BigFont } from '../../web/src/key-screen-fonts.js';
import { SmallIcons, BigIcons, BuiltinIconNames } from '../../web/src/key-screen-icons.js';
import { drawLabel, drawKeyLabel, drawPageState } from '../../web/src/key-screen.js';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const out = process.argv[2] ?? join(root, 'build', 'artwork-sheet.png');

const ON = [214, 246, 255];
const OFF = [6, 8, 12];
const FRAME = [70, 70, 90];

// Lays items out left to right in rows; each item is {w, h, px(x, y) -> bool}.
function section(items, zoom, perRow, gap) {
  const cellW = Math.max(...items.map((i) => i.w)) * zoom + gap;
  const cellH = Math.max(...items.map((i) => i.h)) * zoom + gap;
  return { items, zoom, perRow, cellW, cellH, height: Math.ceil(items.length / perRow) * cellH };
}

function glyphItems(font) {
  return font.glyphs.map(([, w, off]) => ({
    w, h: font.height, px: (x, y) => (font.columns[off + x] >>> y) & 1,
  }));
}

const smallIcon = (n) => {
  const [w, h, off] = SmallIcons.sprites[n];
  return { w, h, px: (x, y) => (SmallIcons.columns[off + x] >>> y) & 1 };
};
const bigIcon = (n) => ({ w: 36, h: 33, px: (x, y) => (BigIcons[n * 180 + x * 5 + (y >> 3)] >> (y & 7)) & 1 });
const screen = (buf) => ({ w: 72, h: 40, px: (x, y) => (buf[(y >> 3) * 72 + x] >> (y & 7)) & 1 });

const sections = [
  section(glyphItems(SmallFont), 4, 27, 6),
  section(glyphItems(BigFont), 3, 27, 6),
  section(Array.from({ length: SmallIcons.sprites.length }, (_, n) => smallIcon(n)), 3, 20, 6),
  section(Array.from({ length: BuiltinIconNames.length }, (_, n) => bigIcon(n)), 2, 20, 6),
  section([
    'Copiar', 'ACEPTAR', 'SIN PANTALLA', 'Abrir navegador', '3 teclas', 'A la derecha', 'Año nuevo', '¿Qué tal?',
    'mayúsculas', 'Pegado esp.', 'jpg y qué', 'MMMMMMMMMMMMMMMM', 'WWWWWWWWWWWWWWWWWWWWWWWWWW', '0123456789', '+10 s',
  ].map((t) => screen(drawLabel(t)))
    .concat(['COPY', 'PASTESP', 'AUTOCON', 'RES', 'ZOOM100', '#MISIL'].map((l) => screen(drawKeyLabel('', l, false))))
    .concat([screen(drawPageState(2, 5, 'Página 3 de 5'))]), 3, 8, 8),
];

const width = Math.max(...sections.map((s) => s.cellW * s.perRow)) + 16;
const height = sections.reduce((a, s) => a + s.height + 16, 16);
const sheet = new Sheet(width, height);
let top = 16;
for (const s of sections) {
  s.items.forEach((it, i) => {
    const x0 = 8 + (i % s.perRow) * s.cellW;
    const y0 = top + Math.floor(i / s.perRow) * s.cellH;
    sheet.rect(x0 - 1, y0 - 1, it.w * s.zoom + 2, it.h * s.zoom + 2, FRAME);
    for (let y = 0; y < it.h; y++) {
      for (let x = 0; x < it.w; x++) sheet.rect(x0 + x * s.zoom, y0 + y * s.zoom, s.zoom, s.zoom, it.px(x, y) ? ON : OFF);
    }
  });
  top += s.height + 16;
}
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, sheet.png());
console.log(out);
