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
  { id: 'apagado', name: 'Apagado', version: '2', description: 'Desactivado', author: '', icon: 'plug', enabled: false,
    error: null, actions: [], views: [], hasRead: false, settings: null, values: {} },
  { id: 'roto', name: 'roto', version: '—', description: '', author: '', icon: 'plug', enabled: false,
    error: 'no se encuentra plugin.json', actions: [], views: [], hasRead: false, settings: null, values: {} },
];

describe('plugins pane in the built page', () => {
  let rig;
  before(async () => { rig = await startRig(); });
  after(async () => { await rig.stop(); });

  test('rows, the settings card and a hostile name shown as text; the styles that carry meaning apply', async () => {
    const { page, context, errors } = await rig.open({
      initScript: `window.dalu.plugins = { list: () => Promise.resolve(${JSON.stringify(summaries)}),
        read: () => Promise.resolve({ ok: false }), setSettings: () => Promise.resolve({}) };`,
    });
    await page.waitForFunction(() => document.querySelectorAll('#plugin-list .plugin-row').length === 3);
    await page.click('#btn-settings');
    await page.waitForSelector('#view-settings.active');
    const names = await page.$$eval('#plugin-list .plugin-row-name', (els) => els.map((e) => e.textContent));
    assert.deepEqual(names, ['Lámpara <b>"x"</b> 1.0', 'Apagado 2', 'roto —']);
    assert.equal(await page.$$eval('#plugin-list .plugin-row-name b b', (els) => els.length), 0);
    assert.equal(await page.getAttribute('#plugin-settings-cards [data-key="key"]', 'type'), 'password');
    const looks = await page.evaluate(() => {
      const style = (sel) => getComputedStyle(document.querySelector(sel));
      const on = style('[data-act="plugin-enable"][data-plugin="lamp"]');
      const off = style('[data-act="plugin-enable"][data-plugin="apagado"]');
      const knob = (id) => getComputedStyle(document.querySelector(`[data-plugin="${id}"] .switch-knob`)).transform;
      const card = style('#plugin-settings-cards .settings-card');
      const label = document.querySelector('#plugin-settings-cards .field-label').getBoundingClientRect();
      const input = document.querySelector('#plugin-settings-cards [data-key="host"]').getBoundingClientRect();
      const test = document.querySelector('[data-act="plugin-test"]');
      const enabledOpacity = getComputedStyle(test).opacity;
      test.disabled = true;
      const disabledOpacity = getComputedStyle(test).opacity;
      test.disabled = false;
      return {
        on: [on.backgroundColor, on.width, knob('lamp')], off: [off.backgroundColor, off.width, knob('apagado')],
        cardBorder: [card.borderTopStyle, card.borderTopWidth, card.paddingTop],
        labelAbove: label.bottom <= input.top, enabledOpacity, disabledOpacity,
      };
    });
    // The switch of a plugin that is on looks unlike one that is off: another colour, the knob moved over.
    assert.notEqual(looks.on[0], looks.off[0], JSON.stringify(looks));
    assert.notEqual(looks.on[2], looks.off[2], JSON.stringify(looks));
    assert.equal(looks.on[1], '38px');
    // The settings card is framed and padded; a field's label sits above its input; a disabled "Probar" is dimmed.
    assert.equal(looks.cardBorder[0], 'solid');
    assert.notEqual(looks.cardBorder[1], '0px');
    assert.notEqual(looks.cardBorder[2], '0px');
    assert.equal(looks.labelAbove, true);
    assert.equal(looks.enabledOpacity, '1');
    assert.ok(Number(looks.disabledOpacity) < 1, looks.disabledOpacity);
    await page.locator('#pane-complementos').screenshot({ path: join(process.env.TEKO_SCREENSHOTS ?? '/tmp', 'plugins-pane.png') });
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
