// The recording keys' screen texts drawn in Chromium: each is fitted into the 72×40 screen and centred.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { root } from './support/page-rig.js';
import { openModulePage } from './support/module-page.js';

let modules;
let page;

before(async () => {
  modules = await openModulePage({
    contents: `export { keyScreenText } from ${JSON.stringify(join(root, 'web/src/views/record-panel.js'))};
      export { litBounds } from ${JSON.stringify(join(root, 'web/src/oled-bitmap.js'))};`,
    globalName: 'rp',
  });
  ({ page } = modules);
});

after(() => modules?.close());

test('every screen text is fitted and centred', async () => {
  const boxes = await page.evaluate(() => ['RECORD', 'PLAY', 'RESET', 'REC', 'RUN', 'OK', 'VACIO', '3', '10']
    .map((t) => [t, rp.litBounds(rp.keyScreenText(t))]));
  for (const [text, box] of boxes) {
    assert.ok(box && box.width > 0, `${text}: no ink`);
    const [left, right] = [box.x, 72 - box.x - box.width];
    const [top, bottom] = [box.y, 40 - box.y - box.height];
    assert.ok(Math.abs(left - right) <= 2 && Math.abs(top - bottom) <= 2, `${text}: off centre ${JSON.stringify(box)}`);
    // Fitted: the ink reaches near the screen's sides or its top and bottom.
    assert.ok(box.width >= 64 || box.height >= 32, `${text}: not fitted ${JSON.stringify(box)}`);
  }
});
