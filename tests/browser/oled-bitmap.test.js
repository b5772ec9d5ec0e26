// The bitmap toolkit's canvas parts in Chromium: conversion of drawn canvases, picture, SVG and text layers,
// ink boxes and the enlarged preview.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { root } from './support/page-rig.js';
import { openModulePage } from './support/module-page.js';

let modules;
let page;

before(async () => {
  modules = await openModulePage({
    contents: `export * from ${JSON.stringify(join(root, 'web/src/oled-bitmap.js'))};`,
    globalName: 'ob',
  });
  ({ page } = modules);
});

after(() => modules?.close());

const run = (fn, arg) => page.evaluate(fn, arg);

describe('canvas conversion', () => {
  test('a white rectangle becomes the lit box; the screen canvas is 72×40', async () => {
    const r = await run(() => {
      const ctx = ob.screenCanvas();
      ctx.fillStyle = '#fff';
      ctx.fillRect(10, 5, 20, 10);
      const bm = ob.canvasToBitmap(ctx);
      return { size: [ctx.canvas.width, ctx.canvas.height], box: ob.litBounds(bm), n: bm.reduce((a, b) => a + b.toString(2).split('1').length - 1, 0) };
    });
    assert.deepEqual(r.size, [72, 40]);
    assert.deepEqual(r.box, { x: 10, y: 5, width: 20, height: 10 });
    assert.equal(r.n, 200);
  });

  test('mid-grey: all lit at threshold 128, a pattern with dithering', async () => {
    const r = await run(() => {
      const ctx = ob.screenCanvas();
      ctx.fillStyle = 'rgb(128,128,128)';
      ctx.fillRect(0, 0, 72, 40);
      const lit = (bm) => bm.reduce((a, b) => a + b.toString(2).split('1').length - 1, 0);
      return { plain: lit(ob.canvasToBitmap(ctx)), dithered: lit(ob.canvasToBitmap(ctx, { dither: true })) };
    });
    assert.equal(r.plain, 2880);
    assert.ok(r.dithered > 1000 && r.dithered < 1900, `${r.dithered}`);
  });
});

const SQUARE_SVG = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 256 256">' +
  '<rect x="64" y="32" width="128" height="64" fill="#fff"/></svg>';

describe('layers', () => {
  test('an SVG layer: crisp, 256 square, ink box of what it shows, fitted and rasterised', async () => {
    const r = await run(async (svg) => {
      const src = await ob.imageLayerFromSvg(svg);
      const ink = ob.layerInk(src);
      const scale = ob.fitScale(src);
      const t = { x: 1 - ink.x * scale, y: 1 - ink.y * scale, scale, threshold: 128, blur: 0, dither: false, invert: 'none', mode: 'merge' };
      const bm = ob.rasterizeLayer(src, t);
      return { crisp: src.crisp, size: ob.layerSize(src), ink, scale, box: ob.layerBox(src, t), lit: ob.litBounds(bm), same: ob.layerInk(src) === ink };
    }, SQUARE_SVG);
    assert.equal(r.crisp, true);
    assert.deepEqual(r.size, { width: 256, height: 256 });
    assert.deepEqual(r.ink, { x: 64, y: 32, width: 128, height: 64 });
    assert.equal(r.same, true);
    assert.equal(r.scale, Math.min(70 / 128, 38 / 64));
    assert.deepEqual(r.box, { x: 1, y: 1, width: 128 * r.scale, height: 64 * r.scale });
    assert.deepEqual(r.lit, { x: 1, y: 1, width: 70, height: 35 });
  });

  test('"box" inversion lights the transparent margin inside the placed ink box', async () => {
    const r = await run(async (svg) => {
      const src = await ob.imageLayerFromSvg(svg, { size: 64 });
      const t = { x: 0, y: 0, scale: 1, threshold: 128, blur: 0, dither: false, invert: 'box', mode: 'merge' };
      const bm = ob.rasterizeLayer(src, t);
      const colors = ob.rasterizeLayer(src, { ...t, invert: 'colors' });
      return { box: ob.layerBox(src, t), inside: ob.getPixel(bm, 20, 10), outside: ob.getPixel(bm, 5, 5), lit: ob.litBounds(bm), colors: ob.litBounds(colors) };
    }, '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64"><rect x="10" y="5" width="30" height="20" fill="none" stroke="#fff" stroke-width="2"/></svg>');
    assert.equal(r.inside, 1);
    assert.equal(r.outside, 0);
    assert.deepEqual(r.lit, { x: 11, y: 6, width: 28, height: 18 });
    assert.equal(r.colors, null); // white on transparent: nothing light under "colors"
  });

  test('a broken SVG fails with "SVG no válido"', async () => {
    const msg = await run(() => ob.imageLayerFromSvg('<svg').then(() => 'loaded', (e) => e.message));
    assert.equal(msg, 'SVG no válido');
  });

  test('a picture file: decoded size and the box of its opaque pixels', async () => {
    const r = await run(async () => {
      const c = new OffscreenCanvas(600, 300);
      const ctx = c.getContext('2d');
      ctx.fillStyle = '#000';
      ctx.fillRect(150, 60, 300, 120);
      const blob = await c.convertToBlob({ type: 'image/png' });
      const src = await ob.imageLayerFromFile(blob);
      return { kind: src.kind, crisp: src.crisp, w: src.naturalWidth, h: src.naturalHeight, ink: ob.layerInk(src) };
    });
    assert.deepEqual([r.kind, r.crisp, r.w, r.h], ['image', false, 600, 300]);
    // measured on a copy of 512 px on the longer side, then scaled back
    for (const [k, v] of Object.entries({ x: 150, y: 60, width: 300, height: 120 })) assert.ok(Math.abs(r.ink[k] - v) < 2, `${k} ${r.ink[k]}`);
  });

  test('text: four lines at most, blank text measures as its natural box', async () => {
    const r = await run(() => {
      const five = ob.textLayer('A\nB\nC\nD\nE', { fontSize: 10 });
      const blank = ob.textLayer('\n\n');
      const word = ob.textLayer('Hola', { fontSize: 20, font: 'DejaVu Sans' });
      const t = { x: 2, y: 2, scale: 1, threshold: 128, blur: 0, dither: false, invert: 'none', mode: 'merge' };
      return {
        five: ob.layerSize(five), blank: ob.layerSize(blank), blankInk: ob.layerInk(blank),
        word: ob.layerSize(word), wordInk: ob.layerInk(word), lit: ob.litBounds(ob.rasterizeLayer(word, t)), fit: ob.fitScale(word),
      };
    });
    assert.equal(r.five.height, 4 * 12);
    assert.deepEqual(r.blank, { width: 1, height: 3 * 18 });
    assert.deepEqual(r.blankInk, { x: 0, y: 0, width: 1, height: 54 });
    assert.equal(r.word.height, 22);
    assert.ok(r.wordInk.width > 20 && r.wordInk.width <= r.word.width + 2);
    assert.ok(r.wordInk.height > 8 && r.wordInk.height < 22);
    assert.ok(r.lit && r.lit.x >= 1 && r.lit.width > 20, JSON.stringify(r.lit));
    assert.equal(r.fit, Math.min(70 / r.wordInk.width, 38 / r.wordInk.height));
  });
});

describe('preview', () => {
  test('lit pixels as squares; grid lines from zoom 5; outline with corner handles', async () => {
    const r = await run(() => {
      const bm = ob.newIconBitmap();
      ob.setPixel(bm, 2, 1, 1);
      const rgbAt = (c, x, y) => Array.from(c.getContext('2d').getImageData(x, y, 1, 1).data.slice(0, 3));
      const c4 = ob.drawIconPreview(bm, document.createElement('canvas'), { zoom: 4 });
      const c5 = ob.drawIconPreview(bm, document.createElement('canvas'), { zoom: 5 });
      const c8 = ob.drawIconPreview(bm, document.createElement('canvas'), { zoom: 8, grid: false, outline: { x: 10, y: 10, width: 20, height: 10 } });
      const plain4 = (() => {
        const d = c4.getContext('2d').getImageData(0, 0, c4.width, c4.height).data;
        let other = 0;
        for (let i = 0; i < d.length; i += 4) if (!(d[i] === 1 && d[i + 1] === 2 && d[i + 2] === 3) && !(d[i] === 0xd6 && d[i + 1] === 0xf6 && d[i + 2] === 0xff)) other++;
        return other;
      })();
      return {
        size4: [c4.width, c4.height], lit4: rgbAt(c4, 9, 5), plain4,
        grid5: rgbAt(c5, 0, 20), band5: rgbAt(c5, 30, 40), off5: rgbAt(c5, 3, 3),
        handle: rgbAt(c8, 80, 80), mid8: rgbAt(c8, 150, 150),
      };
    });
    assert.deepEqual(r.size4, [288, 160]);
    assert.deepEqual(r.lit4, [0xd6, 0xf6, 0xff]);
    assert.equal(r.plain4, 0);
    assert.notDeepEqual(r.grid5, [1, 2, 3]);
    assert.notDeepEqual(r.band5, r.grid5);
    assert.deepEqual(r.off5, [1, 2, 3]);
    assert.deepEqual(r.handle, [0xff, 0x9f, 0x0a]);
    assert.deepEqual(r.mid8, [1, 2, 3]);
  });
});
