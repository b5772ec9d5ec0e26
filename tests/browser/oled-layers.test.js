// The icon editor's layer arithmetic in Chromium (it needs a canvas): default transforms by source, the two-pass
// centring, the fit rounds, resizing, the corner drag and moving.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openModulePage } from './support/module-page.js';

let modules;
let page;

before(async () => {
  modules = await openModulePage({
    contents: `export * from './web/src/views/oled-layers.js'; export * as ob from './web/src/oled-bitmap.js';
export { iconById, iconSvg } from './web/src/icon-library.js';`,
    globalName: 'ly',
  });
  ({ page } = modules);
  // helpers inside the page: an opaque white picture of w × h, a layer state placed from a source
  await page.evaluate(() => {
    window.whitePicture = (w, h) => {
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      const ctx = c.getContext('2d');
      ctx.fillStyle = '#fff';
      ctx.fillRect(0, 0, w, h);
      return { kind: 'image', bitmap: c, naturalWidth: w, naturalHeight: h, crisp: false, cut: false, label: 'p' };
    };
    window.placed = (src) => {
      const s = { source: src, layerXf: ly.defaultTransform(src), layerMoved: false, dragging: null, selecting: null };
      ly.centreLayer(s);
      return s;
    };
  });
});

after(() => modules?.close());

test('default transforms: a picture blurs and replaces, an icon and a text merge without blur', async () => {
  const r = await page.evaluate(async () => {
    const pick = (xf) => ({ blur: xf.blur, mode: xf.mode, threshold: xf.threshold, dither: xf.dither, invert: xf.invert });
    const icon = await ly.ob.imageLayerFromSvg(ly.iconSvg(ly.iconById('star'), { size: 256, color: '#fff' }));
    return {
      picture: pick(ly.defaultTransform(whitePicture(30, 20))),
      icon: pick(ly.defaultTransform(icon)),
      text: pick(ly.defaultTransform(ly.ob.textLayer('Hi', { fontSize: 32 }))),
    };
  });
  const common = { threshold: 128, dither: false, invert: 'none' };
  assert.deepEqual(r, {
    picture: { ...common, blur: 1, mode: 'replace' },
    icon: { ...common, blur: 0, mode: 'merge' },
    text: { ...common, blur: 0, mode: 'merge' },
  });
});

test('centring: ink {0, 0, 100, 50} lands at x 1, y 3 and lights 70 × 35', async () => {
  const r = await page.evaluate(() => {
    const s = placed(whitePicture(100, 50));
    s.layerXf.blur = 0;
    return { x: s.layerXf.x, y: s.layerXf.y, scale: s.layerXf.scale, lit: ly.litBoxOf(s) };
  });
  assert.deepEqual(r, { x: 1, y: 3, scale: 0.7, lit: { x: 1, y: 3, width: 70, height: 35 } });
});

test('fitting a thin-stroked icon measures its lit pixels and fills the screen less a pixel', async () => {
  const r = await page.evaluate(async () => {
    const src = await ly.ob.imageLayerFromSvg(ly.iconSvg(ly.iconById('minus'), { size: 256, color: '#fff' }));
    const s = placed(src);
    s.layerMoved = true;
    const firstScale = s.layerXf.scale;
    ly.fitLayer(s);
    return { moved: s.layerMoved, lit: ly.litBoxOf(s), firstScale, scale: s.layerXf.scale };
  });
  assert.equal(r.moved, false);
  assert.ok(Math.abs(r.lit.width - 70) <= 1, JSON.stringify(r));
  assert.ok(r.lit.x >= 0 && r.lit.x + r.lit.width <= 72);
});

test('resizing keeps the top-left corner and clamps to 2..120; the corner drag and the move follow the pointer', async () => {
  const r = await page.evaluate(() => {
    const s = placed(whitePicture(40, 20));
    const before = ly.ob.layerBox(s.source, s.layerXf);
    ly.resizeLayer(s, 200);
    const big = ly.layerSizeOf(s);
    const corner = ly.ob.layerBox(s.source, s.layerXf);
    ly.resizeLayer(s, 0);
    const small = ly.layerSizeOf(s);
    ly.resizeLayer(s, 20);
    // corner drag from the bottom-right corner of a 40 × 20 box at (x, y), 10 px further down
    const box = ly.ob.layerBox(s.source, s.layerXf);
    ly.startDrag(s, box.x + box.width - 1, box.y + box.height - 1);
    const kind = s.dragging.kind;
    ly.dragTo(s, box.x + box.width - 1, box.y + box.height + 9);
    const dragged = ly.layerSizeOf(s);
    s.dragging = null;
    // moving: grabbed 5 px inside the box, dropped at (30, 25)
    const b2 = ly.ob.layerBox(s.source, s.layerXf);
    ly.startDrag(s, b2.x + 5, b2.y + 5);
    const moveKind = s.dragging.kind;
    ly.dragTo(s, 30, 25);
    const moved = ly.ob.layerBox(s.source, s.layerXf);
    return { before, big, corner, small, kind, dragged, moveKind, moved, layerMoved: s.layerMoved };
  });
  assert.equal(r.big, 120);
  assert.deepEqual([r.corner.x, r.corner.y], [r.before.x, r.before.y]);
  assert.equal(r.small, 2);
  assert.equal(r.kind, 'resize');
  assert.ok(Math.abs(r.dragged - 29) < 0.01, `${r.dragged}`);
  assert.equal(r.moveKind, 'move');
  assert.deepEqual([r.moved.x, r.moved.y], [25, 20]);
  assert.equal(r.layerMoved, true);
});
