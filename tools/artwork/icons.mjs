// Rasterises the built-in key-screen icons from Lucide (ISC licence, npm lucide-static) at the two key-screen
// sizes and builds the small sprite set (icons, switch pictures, page dots); writes web/src/key-screen-icons.js.
import { readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { ICONS } from './icon-map.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(join(root, 'web', 'package.json'));
const { Resvg } = require('@resvg/resvg-js');
const lucideDir = join(dirname(require.resolve('lucide-static/package.json')), 'icons');

const SUPER = 8; // supersampling per output pixel
// Size of each set: the sprite box, the square the 24-unit icon is drawn into, its offset, stroke and threshold.
export const SMALL = { w: 24, h: 22, box: 22, dx: 1, dy: 0, stroke: 1.75, threshold: 0.42 };
export const BIG = { w: 36, h: 33, box: 33, dx: 1, dy: 0, stroke: 1.9, threshold: 0.45 };

function iconBody(source) {
  if (typeof source === 'object') return source.svg;
  const text = readFileSync(join(lucideDir, `${source}.svg`), 'utf8');
  const m = text.match(/<svg[^>]*>([\s\S]*)<\/svg>/);
  if (!m) throw new Error(`lucide ${source}: no svg body`);
  return m[1];
}

// Coverage of each output pixel (0..1) for SVG markup drawn on a w×h box at SUPER× resolution.
function coverage(svgInner, w, h) {
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="${w * SUPER}" height="${h * SUPER}" ` +
    `viewBox="0 0 ${w} ${h}">${svgInner}</svg>`;
  const img = new Resvg(svg, { background: 'rgba(0,0,0,0)', font: { loadSystemFonts: false } }).render();
  const px = img.pixels;
  const out = new Float64Array(w * h);
  for (let y = 0; y < h * SUPER; y++) {
    for (let x = 0; x < w * SUPER; x++) out[Math.floor(y / SUPER) * w + Math.floor(x / SUPER)] += px[(y * w * SUPER + x) * 4 + 3] / 255;
  }
  return out.map((v) => v / (SUPER * SUPER));
}

// A built-in icon as rows of 0/1 in the given set's box.
export function rasteriseIcon(source, set) {
  const s = set.box / 24;
  const inner = `<g transform="translate(${set.dx} ${set.dy}) scale(${s})" fill="none" stroke="#000" ` +
    `stroke-width="${set.stroke}" stroke-linecap="round" stroke-linejoin="round">${iconBody(source).replace(/currentColor/g, '#000')}</g>`;
  const cov = coverage(inner, set.w, set.h);
  const rows = [];
  for (let y = 0; y < set.h; y++) rows.push(Array.from({ length: set.w }, (_, x) => (cov[y * set.w + x] >= set.threshold ? 1 : 0)));
  return rows;
}

function shapeRows(svgInner, w, h, threshold = 0.5) {
  const cov = coverage(svgInner, w, h);
  const rows = [];
  for (let y = 0; y < h; y++) rows.push(Array.from({ length: w }, (_, x) => (cov[y * w + x] >= threshold ? 1 : 0)));
  return rows;
}

// Switch pictures, 34×18: on = a filled rounded bar with its knob cut out at the right; off = an outlined bar with
// a filled knob at the left.
function switchOn() {
  return shapeRows('<mask id="m"><rect width="34" height="18" fill="#fff"/><circle cx="25" cy="9" r="6" fill="#000"/></mask>' +
    '<rect x="0" y="0" width="34" height="18" rx="9" mask="url(#m)"/>', 34, 18);
}
function switchOff() {
  return shapeRows('<rect x="0.75" y="0.75" width="32.5" height="16.5" rx="8.25" fill="none" stroke="#000" stroke-width="1.5"/>' +
    '<circle cx="9" cy="9" r="5.5"/>', 34, 18);
}

// Page dots, 7×7: a disc whose rows are 3, 5, 7, 7, 7, 5, 3 pixels wide, and the same disc's outline.
const DOT_ON = ['..###..', '.#####.', '#######', '#######', '#######', '.#####.', '..###..'];
const DOT_OFF = ['..###..', '.#...#.', '#.....#', '#.....#', '#.....#', '.#...#.', '..###..'];
const artRows = (art) => art.map((r) => [...r].map((c) => (c === '#' ? 1 : 0)));

const columnsOf = (rows) => {
  const w = rows[0].length;
  const cols = new Array(w).fill(0);
  rows.forEach((r, y) => r.forEach((b, x) => { if (b) cols[x] = (cols[x] | (1 << y)) >>> 0; }));
  return cols;
};

export async function buildIcons() {
  const names = ICONS.map(([n]) => n);
  const sprites = [];
  const columns = [];
  const addSprite = (rows) => {
    sprites.push([rows[0].length, rows.length, columns.length]);
    columns.push(...columnsOf(rows));
  };
  const big = new Uint8Array(ICONS.length * 180);
  ICONS.forEach(([, source], n) => {
    addSprite(rasteriseIcon(source, SMALL));
    const rows = rasteriseIcon(source, BIG);
    rows.forEach((r, y) => r.forEach((b, x) => { if (b) big[n * 180 + x * 5 + (y >> 3)] |= 1 << (y & 7); }));
  });
  addSprite(switchOn());
  addSprite(switchOff());
  addSprite(artRows(DOT_ON));
  addSprite(artRows(DOT_OFF));
  return { names, sprites, columns, big };
}

function wrap(items, per, indent = '    ') {
  const lines = [];
  for (let i = 0; i < items.length; i += per) lines.push(indent + items.slice(i, i + per).join(', ') + ',');
  return lines.join('\n');
}

function base64Lines(bytes) {
  const b64 = Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString('base64');
  const lines = [];
  for (let i = 0; i < b64.length; i += 100) lines.push(`  '${b64.slice(i, i + 100)}'`);
  return lines.join(' +\n');
}

export function iconsModule({ names, sprites, columns, big }) {
  const colBytes = new Uint8Array(new Uint32Array(columns).buffer); // little-endian words
  return `// Generated by tools/artwork/generate.mjs from Lucide icons (see README, "Key-screen artwork").
// Do not edit by hand: change the generator or its icon map and run it again.

function fromBase64(text) {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

function littleEndianWords(bytes) {
  const words = new Uint32Array(bytes.length >> 2);
  for (let i = 0; i < words.length; i++) {
    words[i] = (bytes[i * 4] | (bytes[i * 4 + 1] << 8) | (bytes[i * 4 + 2] << 16) | (bytes[i * 4 + 3] << 24)) >>> 0;
  }
  return words;
}

// The built-in icons' names; the position is the icon number.
export const BuiltinIconNames = Object.freeze([
${wrap(names.map((n) => `'${n}'`), 8)}
]);

export const DOT_ON = 316;
export const DOT_OFF = 317;

// Small sprites: 0-313 the icons at 24×22, 314-315 the switch pictures (34×18), 316-317 the page dots (7×7).
// sprites: [width, height, offset of the first column]; columns: bit r = row r.
export const SmallIcons = Object.freeze({
  sprites: Object.freeze([
${wrap(sprites.map(([w, h, o]) => `[${w}, ${h}, ${o}]`), 8)}
  ]),
  columns: littleEndianWords(fromBase64(
${base64Lines(colBytes)})),
});

// Big icons: 36×33 each, 180 bytes per icon; column i at byte i × 5, row a is bit (a & 7) of byte (a >> 3).
export const BigIcons = fromBase64(
${base64Lines(big)});
`;
}
