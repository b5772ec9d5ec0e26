import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  newIconBitmap, getPixel, setPixel, invertBitmap, clearBitmap, floodFill, drawBitmapLine, drawBorder, boxBlur,
  rgbaToBitmap, litBounds, combineBitmaps, layerBox, fitScale, layerInk, layerSize, textLayer,
} from '../../web/src/oled-bitmap.js';

const count = (bm) => {
  let n = 0;
  for (let y = 0; y < 40; y++) for (let x = 0; x < 72; x++) n += getPixel(bm, x, y);
  return n;
};

// 72×40 RGBA pixels filled by a function of (x, y) returning [r, g, b, a].
function rgba(fn) {
  const data = new Uint8ClampedArray(72 * 40 * 4);
  for (let y = 0; y < 40; y++) for (let x = 0; x < 72; x++) data.set(fn(x, y), (y * 72 + x) * 4);
  return data;
}

describe('pixels', () => {
  test('byte and bit of a pixel', () => {
    const bm = newIconBitmap();
    assert.equal(bm.length, 360);
    setPixel(bm, 5, 13, 1);
    assert.equal(bm[72 + 5], 1 << 5);
    assert.equal(getPixel(bm, 5, 13), 1);
    setPixel(bm, 5, 13, 0);
    assert.equal(bm[72 + 5], 0);
  });

  test('outside the screen', () => {
    const bm = newIconBitmap().fill(0xff);
    assert.equal(getPixel(bm, -1, 0), 0);
    assert.equal(getPixel(bm, 72, 0), 0);
    assert.equal(getPixel(bm, 0, 40), 0);
    const empty = newIconBitmap();
    setPixel(empty, 72, 0, 1);
    setPixel(empty, 0, -1, 1);
    assert.ok(empty.every((b) => b === 0));
  });

  test('invert and clear', () => {
    const bm = newIconBitmap();
    setPixel(bm, 1, 1, 1);
    invertBitmap(bm);
    assert.equal(getPixel(bm, 1, 1), 0);
    assert.equal(count(bm), 72 * 40 - 1);
    assert.ok(bm.every((b) => b <= 255));
    clearBitmap(bm);
    assert.equal(count(bm), 0);
  });

  test('border', () => {
    const bm = drawBorder(newIconBitmap());
    assert.equal(count(bm), 2 * 72 + 2 * 38);
    assert.equal(getPixel(bm, 71, 39), 1);
    assert.equal(getPixel(bm, 1, 1), 0);
  });

  test('lit bounds', () => {
    assert.equal(litBounds(newIconBitmap()), null);
    const bm = newIconBitmap();
    setPixel(bm, 3, 30, 1);
    setPixel(bm, 10, 2, 1);
    assert.deepEqual(litBounds(bm), { x: 3, y: 2, width: 8, height: 29 });
  });

  test('combining', () => {
    const base = newIconBitmap();
    const over = newIconBitmap();
    setPixel(base, 0, 0, 1);
    setPixel(over, 1, 0, 1);
    const merged = combineBitmaps(base, over, 'merge');
    assert.deepEqual([getPixel(merged, 0, 0), getPixel(merged, 1, 0)], [1, 1]);
    const replaced = combineBitmaps(base, over);
    assert.deepEqual([getPixel(replaced, 0, 0), getPixel(replaced, 1, 0)], [0, 1]);
    assert.notEqual(replaced, over);
  });
});

describe('lines', () => {
  test('a point', () => {
    const bm = drawBitmapLine(newIconBitmap(), 4, 4, 4, 4, 1);
    assert.equal(count(bm), 1);
    assert.equal(getPixel(bm, 4, 4), 1);
  });

  test('the diagonal lights exactly one pixel per column', () => {
    for (const [x0, y0, x1, y1] of [[0, 0, 71, 39], [71, 39, 0, 0], [0, 39, 71, 0]]) {
      const bm = drawBitmapLine(newIconBitmap(), x0, y0, x1, y1, 1);
      for (let x = 0; x < 72; x++) {
        let n = 0;
        for (let y = 0; y < 40; y++) n += getPixel(bm, x, y);
        assert.equal(n, 1, `column ${x}`);
      }
      assert.equal(getPixel(bm, x0, y0), 1);
      assert.equal(getPixel(bm, x1, y1), 1);
    }
  });

  test('a steep line lights one pixel per row; a line may run off the screen; value 0 clears', () => {
    const bm = drawBitmapLine(newIconBitmap(), 10, 0, 13, 39, 1);
    for (let y = 0; y < 40; y++) {
      let n = 0;
      for (let x = 0; x < 72; x++) n += getPixel(bm, x, y);
      assert.equal(n, 1);
    }
    const off = drawBitmapLine(newIconBitmap(), -10, 5, 80, 5, 1);
    assert.equal(count(off), 72);
    drawBitmapLine(off, 0, 5, 9, 5, 0);
    assert.equal(count(off), 62);
  });
});

describe('flood fill', () => {
  test('fills the region inside a closed outline', () => {
    const bm = newIconBitmap();
    for (let i = 10; i <= 20; i++) {
      setPixel(bm, i, 10, 1); setPixel(bm, i, 20, 1); setPixel(bm, 10, i, 1); setPixel(bm, 20, i, 1);
    }
    floodFill(bm, 15, 15, 1);
    assert.equal(count(bm), 11 * 11);
    assert.equal(getPixel(bm, 9, 15), 0);
  });

  test('a diagonal outline stops the fill', () => {
    const bm = newIconBitmap();
    // a diamond whose edges touch only at corners
    for (let i = 0; i <= 5; i++) {
      setPixel(bm, 20 + i, 10 + i, 1); setPixel(bm, 20 - i, 10 + i, 1);
      setPixel(bm, 20 + i, 20 - i, 1); setPixel(bm, 20 - i, 20 - i, 1);
    }
    const before = count(bm);
    floodFill(bm, 20, 15, 1);
    assert.equal(getPixel(bm, 0, 0), 0);
    assert.equal(getPixel(bm, 20, 15), 1);
    assert.equal(count(bm) - before, 41); // the points with |dx| + |dy| < 5
  });

  test('the same value changes nothing; filling dark clears a lit region', () => {
    const bm = drawBorder(newIconBitmap());
    const copy = bm.slice();
    floodFill(bm, 0, 0, 1);
    assert.deepEqual(bm, copy);
    floodFill(bm, 0, 0, 0);
    assert.equal(count(bm), 0);
    floodFill(bm, -5, -5, 0);
    assert.equal(count(bm), 0);
  });
});

describe('box blur', () => {
  test('radius 0 returns the values', () => {
    const v = new Float64Array(2880).map((_, i) => i % 7);
    assert.equal(boxBlur(v, 0), v);
  });

  test('means over the pixels on the screen', () => {
    const v = new Float64Array(2880);
    v[0] = 90; // top-left corner
    v[20 * 72 + 36] = 90; // middle
    const out = boxBlur(v, 1);
    assert.equal(out.length, 2880);
    assert.equal(out[0], 90 / 4); // 2×2 neighbourhood at the corner
    assert.equal(out[20 * 72 + 36], 90 / 9);
    assert.equal(out[19 * 72 + 35], 90 / 9);
    assert.equal(out[18 * 72 + 36], 0);
    const flat = boxBlur(new Float64Array(2880).fill(200), 3);
    assert.ok(flat.every((x) => Math.abs(x - 200) < 1e-9));
  });
});

describe('RGBA conversion', () => {
  const white = [255, 255, 255, 255];
  const grey = (g) => [g, g, g, 255];
  const clear = [0, 0, 0, 0];

  test('threshold on luminance times opacity', () => {
    assert.equal(count(rgbaToBitmap(rgba(() => grey(128)))), 2880);
    assert.equal(count(rgbaToBitmap(rgba(() => grey(127)))), 0);
    assert.equal(count(rgbaToBitmap(rgba(() => [255, 255, 255, 120]))), 0);
    assert.equal(count(rgbaToBitmap(rgba(() => [0, 255, 0, 255]), { threshold: 150 })), 0); // L = 149.7
    assert.equal(count(rgbaToBitmap(rgba(() => [0, 255, 0, 255]), { threshold: 149 })), 2880);
  });

  test('dithering turns mid-grey into a pattern', () => {
    const bm = rgbaToBitmap(rgba(() => grey(128)), { dither: true });
    const n = count(bm);
    assert.ok(n > 2880 * 0.4 && n < 2880 * 0.6, `${n} lit`);
    // neighbours differ somewhere in every row
    for (let y = 0; y < 40; y++) {
      let changes = 0;
      for (let x = 1; x < 72; x++) changes += getPixel(bm, x, y) !== getPixel(bm, x - 1, y);
      assert.ok(changes > 10, `row ${y}`);
    }
    assert.equal(count(rgbaToBitmap(rgba(() => white), { dither: true })), 2880);
    assert.equal(count(rgbaToBitmap(rgba(() => clear), { dither: true })), 0);
  });

  test('"colors" inversion leaves transparent pixels dark', () => {
    const img = rgba((x) => (x < 10 ? clear : x < 20 ? white : grey(0)));
    const bm = rgbaToBitmap(img, { invert: 'colors' });
    assert.equal(getPixel(bm, 5, 5), 0);
    assert.equal(getPixel(bm, 15, 5), 0);
    assert.equal(getPixel(bm, 30, 5), 1);
  });

  test('"box" inversion lights the transparent margin inside the bounds only', () => {
    const img = rgba((x, y) => (x >= 12 && x < 16 && y >= 12 && y < 16 ? white : clear));
    const bm = rgbaToBitmap(img, { invert: 'box', bounds: { x: 9.5, y: 10, width: 10.2, height: 8 } });
    assert.equal(getPixel(bm, 13, 13), 0); // the white square goes dark
    assert.equal(getPixel(bm, 9, 10), 1); // floor(9.5)
    assert.equal(getPixel(bm, 19, 17), 1); // ceil(19.7) is 20, exclusive
    assert.equal(getPixel(bm, 20, 17), 0);
    assert.equal(getPixel(bm, 9, 18), 0);
    assert.equal(count(bm), 11 * 8 - 16);
    // bounds past the screen are clipped; without bounds nothing is inverted
    assert.equal(count(rgbaToBitmap(rgba(() => clear), { invert: 'box', bounds: { x: -5, y: -5, width: 100, height: 100 } })), 2880);
    assert.equal(count(rgbaToBitmap(rgba(() => clear), { invert: 'box' })), 0);
  });

  test('blur spreads a lit line before the threshold', () => {
    const img = rgba((x) => (x === 36 ? white : clear));
    assert.equal(count(rgbaToBitmap(img, { blur: 1, threshold: 80 })), 40 * 3);
    assert.equal(count(rgbaToBitmap(img, { blur: 1, threshold: 90 })), 0);
  });
});

describe('layer geometry', () => {
  const image = (w, h) => ({ kind: 'image', bitmap: null, naturalWidth: w, naturalHeight: h, crisp: false, cut: false, label: '' });

  test('fit scale keeps one pixel free all round', () => {
    const wide = image(140, 10);
    assert.equal(layerSize(wide).width, 140);
    // images without a canvas to measure them in count whole
    assert.deepEqual(layerInk(wide), { x: 0, y: 0, width: 140, height: 10 });
    assert.equal(fitScale(wide), 0.5);
    assert.equal(fitScale(image(10, 76)), 0.5);
  });

  test('placed ink box', () => {
    const src = image(100, 50);
    layerInk(src);
    assert.deepEqual(layerBox(src, { x: 3, y: -2, scale: 0.5 }), { x: 3, y: -2, width: 50, height: 25 });
  });

  test('text sources keep their settings', () => {
    assert.deepEqual(textLayer('Hola'), { kind: 'text', text: 'Hola', fontSize: 16, bold: true, font: 'Segoe UI', label: 'Hola' });
    assert.equal(textLayer('x', { fontSize: 10, bold: false }).bold, false);
  });
});

// Coordinates from a pointer over a canvas that has no size on screen are Infinity or NaN; a pointer dragged far
// away gives huge ones. No routine may loop on them: they run in a thread of their own, ended when it hangs.
test('coordinates that are not finite, fractional or far off the screen', async () => {
  const { Worker } = await import('node:worker_threads');
  const worker = new Worker(new URL('./support/bitmap-bounds-worker.js', import.meta.url));
  let timer;
  const hang = new Promise((resolve) => {
    timer = setTimeout(() => resolve(null), 20000);
  });
  const answer = new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  const results = await Promise.race([answer, hang]);
  clearTimeout(timer);
  await worker.terminate();
  assert.ok(results, 'a bitmap routine never returned');
  const expected = {
    'getPixel NaN': [0],
    'getPixel fractional': [1],
    'setPixel Infinity': [],
    'setPixel fractional': ['3,2'],
    'floodFill NaN': [],
    'floodFill fractional': [72 * 40],
    'floodFill far': [],
    'line to Infinity': [],
    'line from NaN': [],
    'line fractional': ['0,0', '1,0', '2,0', '3,0', '4,0', '5,0'],
    'line far right': [62],
    'line across, far both ends': [72],
    'line down, far both ends': [40],
    'diagonal, far both ends': [40, true],
    'line wholly off the screen': [],
    'conversion box not finite': [0],
    'conversion box far': [72 * 40],
  };
  assert.deepEqual(results, expected);
});
