// Operations on key-screen images: 72×40 one-bit pixels in 360 bytes, pixel (x, y) at bit (y & 7) of byte
// (y >> 3) × 72 + x, a set bit lit. Pixel work, lines, fills and the border; the conversion of anything a canvas can
// draw (pictures, SVG icons, text) into such an image (luminance and transparency, inversion, box blur,
// Floyd–Steinberg dithering, threshold); the visible extent ("ink") of pictures and text; and enlarged previews.

import { SCREEN_WIDTH as WIDTH, SCREEN_HEIGHT as HEIGHT, SCREEN_BYTES as SIZE } from './key-screen-size.js';

export { WIDTH, HEIGHT, SIZE };
export const BYTES_PER_COLUMN = HEIGHT / 8;

const inside = (x, y) => x >= 0 && x < WIDTH && y >= 0 && y < HEIGHT;
const finite = (...values) => values.every(Number.isFinite);

export function newIconBitmap() {
  return new Uint8Array(SIZE);
}

// Pixels are addressed by whole coordinates: a fractional one means the pixel that holds it; anything that is not
// a finite number, or lies off the screen, addresses no pixel.
export function getPixel(bitmap, x, y) {
  if (!inside(x, y)) return 0;
  x = Math.floor(x);
  y = Math.floor(y);
  return (bitmap[(y >> 3) * WIDTH + x] >> (y & 7)) & 1;
}

export function setPixel(bitmap, x, y, on) {
  if (!inside(x, y)) return;
  x = Math.floor(x);
  y = Math.floor(y);
  const i = (y >> 3) * WIDTH + x;
  if (on) bitmap[i] |= 1 << (y & 7);
  else bitmap[i] &= ~(1 << (y & 7)) & 0xff;
}

export function invertBitmap(bitmap) {
  for (let i = 0; i < bitmap.length; i++) bitmap[i] = ~bitmap[i] & 0xff;
  return bitmap;
}

export function clearBitmap(bitmap) {
  bitmap.fill(0);
  return bitmap;
}

// Fills the 4-connected region of (x, y)'s value with `value`; diagonal neighbours are not connected.
// A start off the screen fills nothing. Each pixel changes at most once, so the work is bounded by the screen.
export function floodFill(bitmap, x, y, value) {
  if (!inside(x, y)) return bitmap;
  const on = value ? 1 : 0;
  const from = getPixel(bitmap, x, y);
  if (from === on) return bitmap;
  const stack = [[Math.floor(x), Math.floor(y)]];
  while (stack.length) {
    const [px, py] = stack.pop();
    if (!inside(px, py) || getPixel(bitmap, px, py) !== from) continue;
    setPixel(bitmap, px, py, on);
    stack.push([px + 1, py], [px - 1, py], [px, py + 1], [px, py - 1]);
  }
  return bitmap;
}

// The part of the segment (x0, y0)–(x1, y1) inside the box [lo x, hi x] × [lo y, hi y] (Liang–Barsky), or null.
function clipSegment(x0, y0, x1, y1, xlo, xhi, ylo, yhi) {
  let t0 = 0;
  let t1 = 1;
  const dx = x1 - x0;
  const dy = y1 - y0;
  for (const [p, q] of [[-dx, x0 - xlo], [dx, xhi - x0], [-dy, y0 - ylo], [dy, yhi - y0]]) {
    if (p === 0) {
      if (q < 0) return null;
      continue;
    }
    const r = q / p;
    if (p < 0) {
      if (r > t1) return null;
      if (r > t0) t0 = r;
    } else {
      if (r < t0) return null;
      if (r < t1) t1 = r;
    }
  }
  return [x0 + t0 * dx, y0 + t0 * dy, x0 + t1 * dx, y0 + t1 * dy];
}

// Integer Bresenham line in every direction between the pixels holding the two points; points off the screen
// are skipped. A coordinate that is not a finite number draws nothing. Ends far off the screen are first brought
// in to a margin of one screen around it, so the loop never runs more than a few screen widths.
export function drawBitmapLine(bitmap, x0, y0, x1, y1, value) {
  if (!finite(x0, y0, x1, y1)) return bitmap;
  [x0, y0, x1, y1] = [x0, y0, x1, y1].map(Math.floor);
  const far = (x, y) => x < -WIDTH || x > 2 * WIDTH || y < -HEIGHT || y > 2 * HEIGHT;
  if (far(x0, y0) || far(x1, y1)) {
    const part = clipSegment(x0, y0, x1, y1, -WIDTH, 2 * WIDTH, -HEIGHT, 2 * HEIGHT);
    if (!part) return bitmap;
    [x0, y0, x1, y1] = part.map(Math.round);
  }
  const dx = Math.abs(x1 - x0);
  const sx = x0 < x1 ? 1 : -1;
  const dy = -Math.abs(y1 - y0);
  const sy = y0 < y1 ? 1 : -1;
  let err = dx + dy;
  let x = x0;
  let y = y0;
  for (let steps = dx - dy; steps >= 0; steps--) {
    setPixel(bitmap, x, y, value);
    if (x === x1 && y === y1) break;
    const e2 = 2 * err;
    if (e2 >= dy) { err += dy; x += sx; }
    if (e2 <= dx) { err += dx; y += sy; }
  }
  return bitmap;
}

// Lights the outermost frame of pixels.
export function drawBorder(bitmap) {
  for (let x = 0; x < WIDTH; x++) {
    setPixel(bitmap, x, 0, 1);
    setPixel(bitmap, x, HEIGHT - 1, 1);
  }
  for (let y = 0; y < HEIGHT; y++) {
    setPixel(bitmap, 0, y, 1);
    setPixel(bitmap, WIDTH - 1, y, 1);
  }
  return bitmap;
}

// Separable mean over 72×40 row-major values: along each row, then along each column; near the edges only the
// values on the screen are averaged. A radius of 0 or less returns the values as they are.
export function boxBlur(values, radius) {
  if (!(radius > 0)) return values;
  const r = Math.floor(radius);
  const tmp = new Float64Array(WIDTH * HEIGHT);
  const out = new Float64Array(WIDTH * HEIGHT);
  for (let y = 0; y < HEIGHT; y++) {
    for (let x = 0; x < WIDTH; x++) {
      let sum = 0;
      let n = 0;
      for (let k = Math.max(0, x - r); k <= Math.min(WIDTH - 1, x + r); k++) { sum += values[y * WIDTH + k]; n++; }
      tmp[y * WIDTH + x] = sum / n;
    }
  }
  for (let x = 0; x < WIDTH; x++) {
    for (let y = 0; y < HEIGHT; y++) {
      let sum = 0;
      let n = 0;
      for (let k = Math.max(0, y - r); k <= Math.min(HEIGHT - 1, y + r); k++) { sum += tmp[k * WIDTH + x]; n++; }
      out[y * WIDTH + x] = sum / n;
    }
  }
  return out;
}

// The conversion of 72×40 RGBA pixels into a key-screen image (see canvasToBitmap).
export function rgbaToBitmap(rgba, { threshold = 128, dither = false, blur = 0, invert = 'none', bounds = null } = {}) {
  let v = new Float64Array(WIDTH * HEIGHT);
  for (let i = 0; i < WIDTH * HEIGHT; i++) {
    // 0.299 R + 0.587 G + 0.114 B, in thousandths so that a grey stays exactly its own value
    const L = (299 * rgba[i * 4] + 587 * rgba[i * 4 + 1] + 114 * rgba[i * 4 + 2]) / 1000;
    const a = rgba[i * 4 + 3];
    v[i] = invert === 'colors' ? ((255 - L) * a) / 255 : (L * a) / 255;
  }
  v = Float64Array.from(boxBlur(v, blur));
  if (invert === 'box' && bounds) {
    const x0 = Math.max(0, Math.floor(bounds.x));
    const x1 = Math.min(WIDTH, Math.ceil(bounds.x + bounds.width));
    const y0 = Math.max(0, Math.floor(bounds.y));
    const y1 = Math.min(HEIGHT, Math.ceil(bounds.y + bounds.height));
    for (let y = y0; y < y1; y++) for (let x = x0; x < x1; x++) v[y * WIDTH + x] = 255 - v[y * WIDTH + x];
  }
  if (dither) {
    const spread = (x, y, e) => { if (inside(x, y)) v[y * WIDTH + x] += e; };
    for (let y = 0; y < HEIGHT; y++) {
      for (let x = 0; x < WIDTH; x++) {
        const old = v[y * WIDTH + x];
        const now = old < threshold ? 0 : 255;
        v[y * WIDTH + x] = now;
        const err = old - now;
        spread(x + 1, y, (err * 7) / 16);
        spread(x - 1, y + 1, (err * 3) / 16);
        spread(x, y + 1, (err * 5) / 16);
        spread(x + 1, y + 1, (err * 1) / 16);
      }
    }
  }
  const out = newIconBitmap();
  for (let y = 0; y < HEIGHT; y++) for (let x = 0; x < WIDTH; x++) if (v[y * WIDTH + x] >= threshold) setPixel(out, x, y, 1);
  return out;
}

// Smallest box holding every lit pixel, or null when nothing is lit.
export function litBounds(bitmap) {
  let minX = WIDTH;
  let minY = HEIGHT;
  let maxX = -1;
  let maxY = -1;
  for (let y = 0; y < HEIGHT; y++) {
    for (let x = 0; x < WIDTH; x++) {
      if (!getPixel(bitmap, x, y)) continue;
      if (x < minX) minX = x;
      if (x > maxX) maxX = x;
      if (y < minY) minY = y;
      if (y > maxY) maxY = y;
    }
  }
  return maxX < 0 ? null : { x: minX, y: minY, width: maxX - minX + 1, height: maxY - minY + 1 };
}

// A new image: base OR over for "merge", a copy of over for any other mode.
export function combineBitmaps(base, over, mode = 'replace') {
  const out = newIconBitmap();
  for (let i = 0; i < SIZE; i++) out[i] = mode === 'merge' ? base[i] | over[i] : over[i];
  return out;
}

// ---- canvas ---------------------------------------------------------------------------------------------------

function newCanvas(width, height) {
  if (typeof document !== 'undefined') {
    const c = document.createElement('canvas');
    c.width = width;
    c.height = height;
    return c;
  }
  return new OffscreenCanvas(width, height);
}

const context2d = (canvas) => canvas.getContext('2d', { willReadFrequently: true });

// A 72×40 drawing context meant for frequent reads.
export function screenCanvas() {
  return context2d(newCanvas(WIDTH, HEIGHT));
}

// Converts what a 72×40 context shows: luminance times opacity (or its complement with invert "colors"), box blur,
// the placed box inverted with invert "box", optional Floyd–Steinberg dithering, then the threshold.
export function canvasToBitmap(ctx, options = {}) {
  return rgbaToBitmap(ctx.getImageData(0, 0, WIDTH, HEIGHT).data, options);
}

// ---- layer sources -------------------------------------------------------------------------------------------

// The engine's own decoding errors are in English and vary by engine: every one of them is said here in one text.
export const UNREADABLE_IMAGE_TEXT = 'el archivo está dañado o no es un formato de imagen que se pueda abrir';

export async function imageLayerFromFile(file) {
  let bitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch {
    throw new Error(UNREADABLE_IMAGE_TEXT);
  }
  return {
    kind: 'image', bitmap, naturalWidth: bitmap.width, naturalHeight: bitmap.height, crisp: false, cut: false,
    label: file?.name ?? '',
  };
}

export function imageLayerFromSvg(svgText, { size = 256 } = {}) {
  return new Promise((resolve, reject) => {
    const img = new Image(size, size);
    img.onload = () => resolve({
      kind: 'image', bitmap: img, naturalWidth: size, naturalHeight: size, crisp: true, cut: false, label: '',
    });
    img.onerror = () => reject(new Error('SVG no válido'));
    img.src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svgText)}`;
  });
}

// fallback: a family drawn when the chosen one is not installed (before the generic sans-serif).
export function textLayer(text, { fontSize = 16, bold = true, font = 'Segoe UI', fallback = null } = {}) {
  return { kind: 'text', text: String(text ?? ''), fontSize, bold, font, ...(fallback ? { fallback } : {}), label: String(text ?? '') };
}

const MAX_LINES = 4;
const lineHeight = (src) => src.fontSize + 2;
const textLines = (src) => src.text.split(/\r?\n/).slice(0, MAX_LINES);
const cssFont = (src) => `${src.bold ? '700 ' : ''}${src.fontSize}px "${src.font}", ${src.fallback ? `"${src.fallback}", ` : ''}sans-serif`;

let measureCtx = null;
function measuring(src) {
  measureCtx ??= context2d(newCanvas(1, 1));
  measureCtx.font = cssFont(src);
  return measureCtx;
}

// Natural size of a source: an image's own; a text's widest line by its lines' height.
export function layerSize(src) {
  if (src.kind === 'image') return { width: src.naturalWidth, height: src.naturalHeight };
  const ctx = measuring(src);
  const lines = textLines(src);
  const widest = Math.max(0, ...lines.map((l) => ctx.measureText(l).width));
  return { width: Math.max(1, widest), height: lines.length * lineHeight(src) };
}

const inkCache = new WeakMap();

function textInk(src) {
  const ctx = measuring(src);
  const size = layerSize(src);
  let left = Infinity;
  let right = -Infinity;
  let top = Infinity;
  let bottom = -Infinity;
  textLines(src).forEach((line, i) => {
    if (!line.trim()) return;
    const u = i * lineHeight(src);
    ctx.textBaseline = 'top';
    ctx.textAlign = 'left';
    const m = ctx.measureText(line);
    left = Math.min(left, -(m.actualBoundingBoxLeft ?? 0));
    right = Math.max(right, m.actualBoundingBoxRight ?? m.width);
    top = Math.min(top, u - (m.actualBoundingBoxAscent ?? 0));
    bottom = Math.max(bottom, u + (m.actualBoundingBoxDescent ?? 0));
  });
  if (!(right - left > 0 && bottom - top > 0)) return { x: 0, y: 0, width: size.width, height: size.height };
  return { x: left, y: top, width: right - left, height: bottom - top };
}

function imageInk(src) {
  const w = src.naturalWidth;
  const h = src.naturalHeight;
  const whole = { x: 0, y: 0, width: w, height: h };
  try {
    const s = Math.min(1, 512 / Math.max(w, h));
    const cw = Math.max(1, Math.round(w * s));
    const ch = Math.max(1, Math.round(h * s));
    const ctx = context2d(newCanvas(cw, ch));
    ctx.drawImage(src.bitmap, 0, 0, cw, ch);
    const data = ctx.getImageData(0, 0, cw, ch).data;
    let minX = cw;
    let minY = ch;
    let maxX = -1;
    let maxY = -1;
    for (let y = 0; y < ch; y++) {
      for (let x = 0; x < cw; x++) {
        if (data[(y * cw + x) * 4 + 3] < 8) continue;
        if (x < minX) minX = x;
        if (x > maxX) maxX = x;
        if (y < minY) minY = y;
        if (y > maxY) maxY = y;
      }
    }
    if (maxX < 0) return whole;
    const kx = w / cw;
    const ky = h / ch;
    return { x: minX * kx, y: minY * ky, width: (maxX - minX + 1) * kx, height: (maxY - minY + 1) * ky };
  } catch {
    return whole;
  }
}

// The box, in source units, of what a source really shows; measured once per source.
export function layerInk(src) {
  let ink = inkCache.get(src);
  if (!ink) {
    ink = src.kind === 'image' ? imageInk(src) : textInk(src);
    inkCache.set(src, ink);
  }
  return ink;
}

// Largest scale at which the source's ink fits the screen less one pixel all round.
export function fitScale(src) {
  const ink = layerInk(src);
  if (!ink.width || !ink.height) return 1;
  return Math.min((WIDTH - 2) / ink.width, (HEIGHT - 2) / ink.height);
}

// Draws a source at the transform's place and scale; returns the drawn rectangle.
export function drawLayer(ctx, src, transform) {
  const { x, y, scale } = transform;
  const size = layerSize(src);
  if (src.kind === 'image') {
    ctx.imageSmoothingEnabled = true;
    ctx.imageSmoothingQuality = 'high';
    ctx.drawImage(src.bitmap, x, y, size.width * scale, size.height * scale);
  } else {
    ctx.save();
    ctx.translate(x, y);
    ctx.scale(scale, scale);
    ctx.fillStyle = '#fff';
    ctx.textAlign = 'left';
    ctx.textBaseline = 'top';
    ctx.font = cssFont(src);
    textLines(src).forEach((line, i) => ctx.fillText(line, 0, i * lineHeight(src)));
    ctx.restore();
  }
  return { x, y, width: size.width * scale, height: size.height * scale };
}

// The source's ink box as placed on the screen by a transform.
export function layerBox(src, transform) {
  const ink = layerInk(src);
  const { x, y, scale } = transform;
  return { x: x + ink.x * scale, y: y + ink.y * scale, width: ink.width * scale, height: ink.height * scale };
}

// A source drawn by its transform and converted into a key-screen image.
export function rasterizeLayer(src, transform) {
  const ctx = screenCanvas();
  drawLayer(ctx, src, transform);
  const { threshold = 128, dither = false, blur = 0, invert = 'none' } = transform;
  return canvasToBitmap(ctx, { threshold, dither, blur, invert, bounds: layerBox(src, transform) });
}

// ---- preview -------------------------------------------------------------------------------------------------

// Draws an image enlarged into a canvas: lit pixels as squares, a pixel grid from zoom 5 on with the byte bands
// marked, and an optional dashed outline (in screen pixels) with handles on its corners.
export function drawIconPreview(bitmap, canvas, { zoom = 8, grid = true, color = '#d6f6ff', outline = null } = {}) {
  canvas.width = WIDTH * zoom;
  canvas.height = HEIGHT * zoom;
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#010203';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.fillStyle = color;
  for (let y = 0; y < HEIGHT; y++) for (let x = 0; x < WIDTH; x++) if (getPixel(bitmap, x, y)) ctx.fillRect(x * zoom, y * zoom, zoom, zoom);
  if (grid && zoom >= 5) {
    ctx.lineWidth = 1;
    ctx.strokeStyle = 'rgba(255,255,255,0.07)';
    ctx.beginPath();
    for (let i = 0; i <= WIDTH; i++) { ctx.moveTo(i * zoom + 0.5, 0); ctx.lineTo(i * zoom + 0.5, canvas.height); }
    for (let j = 0; j <= HEIGHT; j++) { ctx.moveTo(0, j * zoom + 0.5); ctx.lineTo(canvas.width, j * zoom + 0.5); }
    ctx.stroke();
    ctx.strokeStyle = 'rgba(79,227,255,0.22)';
    ctx.beginPath();
    for (const row of [8, 16, 24, 32]) { ctx.moveTo(0, row * zoom + 0.5); ctx.lineTo(canvas.width, row * zoom + 0.5); }
    ctx.stroke();
  }
  if (outline) {
    const ox = outline.x * zoom;
    const oy = outline.y * zoom;
    const ow = outline.width * zoom;
    const oh = outline.height * zoom;
    ctx.save();
    ctx.strokeStyle = '#ff9f0a';
    ctx.lineWidth = 2;
    ctx.setLineDash([6, 4]);
    ctx.strokeRect(ox, oy, ow, oh);
    ctx.restore();
    const side = Math.max(5, Math.min(10, zoom));
    ctx.fillStyle = '#ff9f0a';
    for (const [cx, cy] of [[ox, oy], [ox + ow, oy], [ox, oy + oh], [ox + ow, oy + oh]]) ctx.fillRect(cx - side / 2, cy - side / 2, side, side);
  }
  return canvas;
}
