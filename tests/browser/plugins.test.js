// Plugins in Chromium: the "Complementos" pane of the built page, and the live key-screen picture with the
// real icons rasterised by the browser.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startRig, root } from './support/page-rig.js';
import { openModulePage } from './support/module-page.js';

const summaries = [
  {
    id: 'lamp', name: 'Lámpara <b>"x"</b>', version: '1.0', description: 'Luz del salón', author: '', icon: 'bulb',
    enabled: true, error: null, actions: [], views: [{ op: 't', label: 'T', icon: 'sun' }], hasRead: true,
    settings: { description: 'Dirección de la lámpara', hasTest: true, fields: [
      { key: 'host', label: 'Dirección', type: 'text', placeholder: '192.168.1.10', hint: '', options: [] },
      { key: 'key', label: 'Clave', type: 'password', placeholder: '', hint: '', options: [] }] },
    values: { host: '10.0.0.2', key: 's3cr3t' },
  },
  { id: 'roto', name: 'roto', version: '—', description: '', author: '', icon: 'plug', enabled: false,
    error: 'no se encuentra plugin.json', actions: [], views: [], hasRead: false, settings: null, values: {} },
];

describe('plugins pane in the built page', () => {
  let rig;
  before(async () => { rig = await startRig(); });
  after(async () => { await rig.stop(); });

  test('rows, the settings card and a hostile name shown as text', async () => {
    const { page, context, errors } = await rig.open({
      initScript: `window.dalu.plugins = { list: () => Promise.resolve(${JSON.stringify(summaries)}),
        read: () => Promise.resolve({ ok: false }), setSettings: () => Promise.resolve({}) };`,
    });
    await page.waitForFunction(() => document.querySelectorAll('#plugin-list .plugin-row').length === 2);
    await page.click('#btn-settings');
    await page.waitForSelector('#view-settings.active');
    const names = await page.$$eval('#plugin-list .plugin-row-name', (els) => els.map((e) => e.textContent));
    assert.deepEqual(names, ['Lámpara <b>"x"</b> 1.0', 'roto —']);
    assert.equal(await page.$$eval('#plugin-list .plugin-row-name b b', (els) => els.length), 0);
    assert.equal(await page.getAttribute('#plugin-settings-cards [data-key="key"]', 'type'), 'password');
    await page.screenshot({ path: join(process.env.TEKO_SCREENSHOTS ?? '/tmp', 'plugins-pane.png'), fullPage: true });
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('live key-screen picture', () => {
  let modules;
  let page;
  before(async () => {
    modules = await openModulePage({
      contents: `export { createLiveViews } from ${JSON.stringify(join(root, 'web/src/live-oled.js'))};
        export { iconSource, placeIcon } from ${JSON.stringify(join(root, 'web/src/live-oled-icons.js'))};
        export { getPixel } from ${JSON.stringify(join(root, 'web/src/oled-bitmap.js'))};`,
      globalName: 'lv',
    });
    ({ page } = modules);
  });
  after(() => modules?.close());

  test('both icons 15 px high at their corners, the bar below', async () => {
    const box = await page.evaluate(async () => {
      const live = lv.createLiveViews({ iconSource: lv.iconSource, placeIcon: lv.placeIcon, log: console });
      const bm = await live.drawLiveView('bulb', 'sun', 50);
      const boxOf = (x0, x1) => {
        let top = 99, bottom = -1, left = 99, right = -1;
        for (let y = 0; y < 24; y++) for (let x = x0; x < x1; x++) if (lv.getPixel(bm, x, y)) {
          top = Math.min(top, y); bottom = Math.max(bottom, y); left = Math.min(left, x); right = Math.max(right, x);
        }
        return { top, bottom, left, right };
      };
      return { plugin: boxOf(0, 36), view: boxOf(36, 72), bar: lv.getPixel(bm, 36, 30) + lv.getPixel(bm, 37, 30) * 2 };
    });
    for (const [which, x] of [['plugin', 4], ['view', 53]]) {
      const b = box[which];
      assert.ok(Math.abs(b.left - x) <= 1 && Math.abs(b.top - 3) <= 1, `${which} ${JSON.stringify(b)}`);
      assert.ok(Math.abs(b.bottom - b.top + 1 - 15) <= 1, `${which} ${JSON.stringify(b)}`);
    }
    assert.equal(box.bar, 1);  // the fill ends at x 36 for 50
  });
});
