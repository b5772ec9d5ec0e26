// Runs the bitmap routines on coordinates that are not finite, fractional or far off the screen, in a thread
// of its own: a routine that loops for good leaves the answer unsent and the test ends the thread.
import { parentPort } from 'node:worker_threads';
import { newIconBitmap, getPixel, setPixel, floodFill, drawBitmapLine, rgbaToBitmap } from '../../../web/src/oled-bitmap.js';

const lit = (bm) => {
  const out = [];
  for (let y = 0; y < 40; y++) for (let x = 0; x < 72; x++) if (getPixel(bm, x, y)) out.push(`${x},${y}`);
  return out;
};

const CASES = {
  'getPixel NaN': () => [getPixel(newIconBitmap().fill(0xff), NaN, 3)],
  'getPixel fractional': () => [getPixel(Uint8Array.from({ length: 360 }, (_, i) => (i === 5 ? 4 : 0)), 5.9, 2.1)],
  'setPixel Infinity': () => { const b = newIconBitmap(); setPixel(b, Infinity, 2, 1); setPixel(b, 3, -Infinity, 1); return lit(b); },
  'setPixel fractional': () => { const b = newIconBitmap(); setPixel(b, 3.7, 2.2, 1); return lit(b); },
  'floodFill NaN': () => lit(floodFill(newIconBitmap(), NaN, NaN, 1)),
  'floodFill fractional': () => [lit(floodFill(newIconBitmap(), 3.5, 2.5, 1)).length],
  'floodFill far': () => lit(floodFill(newIconBitmap(), 1e12, -1e12, 1)),
  'line to Infinity': () => lit(drawBitmapLine(newIconBitmap(), 10, 10, Infinity, 10, 1)),
  'line from NaN': () => lit(drawBitmapLine(newIconBitmap(), NaN, NaN, 10, 10, 1)),
  'line fractional': () => lit(drawBitmapLine(newIconBitmap(), 0.5, 0.5, 5.9, 0.2, 1)),
  'line far right': () => [lit(drawBitmapLine(newIconBitmap(), 10, 10, 1e9, 10, 1)).length],
  'line across, far both ends': () => [lit(drawBitmapLine(newIconBitmap(), -1e12, 20, 1e12, 20, 1)).length],
  'line down, far both ends': () => [lit(drawBitmapLine(newIconBitmap(), 36, -1e9, 36, 1e9, 1)).length],
  'diagonal, far both ends': () => {
    const points = lit(drawBitmapLine(newIconBitmap(), -1e6, -1e6, 1e6, 1e6, 1));
    return [points.length, points.every((p) => p.split(',')[0] === p.split(',')[1])];
  },
  'line wholly off the screen': () => lit(drawBitmapLine(newIconBitmap(), -1e9, -5, 1e9, -5, 1)),
  'conversion box not finite': () => [lit(rgbaToBitmap(new Uint8ClampedArray(72 * 40 * 4), { invert: 'box', bounds: { x: NaN, y: 0, width: Infinity, height: 5 } })).length],
  'conversion box far': () => [lit(rgbaToBitmap(new Uint8ClampedArray(72 * 40 * 4), { invert: 'box', bounds: { x: -1e12, y: -1e12, width: 2e12, height: 2e12 } })).length],
};

const results = {};
for (const [name, run] of Object.entries(CASES)) results[name] = run();
parentPort.postMessage(results);
