// Leaving the icon editor, on the built page in Chromium with the virtual keyboard behind the test bridge: the
// user leaving with unsaved work and the Esc rules, and the keyboard going with another device taking its place.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  editorFile, KEYBOARD, sentLines, clickAct, clickPixel, waitToast,
} from './support/editor-page.js';

const editor = editorFile();

describe('leaving and keys', () => {
  test('a placed layer alone asks before leaving; Esc cancels the layer, leaves a field, then exits', async () => {
    const { page, context, errors } = await editor();
    await page.click('[data-act="lib-pick"][data-id="arrow-up"]');
    await page.waitForSelector('.ie-layer');
    await clickAct(page, 'exit');
    await page.waitForSelector('.alert');
    assert.equal(await page.$eval('.alert h2', (h) => h.textContent), '¿Descartar los cambios?');
    await page.click('.alert .alert-cancel');
    await page.waitForSelector('.alert', { state: 'detached' });
    assert.equal(await page.$eval('.view.active', (v) => v.id), 'view-oled');
    assert.ok(await page.$('.ie-layer'));

    await page.keyboard.press('Escape');
    assert.equal(await page.$('.ie-layer'), null, 'Esc drops the layer');
    assert.equal(await page.$eval('.view.active', (v) => v.id), 'view-oled');
    await page.focus('[data-act="lib-search"]');
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-act')), null);
    assert.equal(await page.$eval('.view.active', (v) => v.id), 'view-oled');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.querySelector('.view.active').id !== 'view-oled');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('with a drawing, leaving through the back button asks; accepting discards', async () => {
    const { page, context } = await editor();
    await clickPixel(page, 3, 3);
    await page.click('#btn-back');
    await page.waitForSelector('.alert');
    await page.click('.alert .is-danger');
    await page.waitForFunction(() => document.querySelector('.view.active').id !== 'view-oled');
    await context.close();
  });
});

// The keyboard the editor was opened for goes and another device takes its place: what was drawn or asked for
// the first is never sent to the next one.
describe('another device in use', () => {
  const OTHER_KEYBOARD = { port: '/dev/ttyV1', serial: 'KB2' };
  const WHEEL = { port: '/dev/ttyV2', serial: 'WHEEL1', modelName: 'DALU_WHEEL', options: { keys: 2, oleds: 0 } };
  const iconWrites = (lines) => lines.filter((l) => /^(OLED_CHUNK|OLED_CLEAR|SAVE_STATE)/.test(l));
  const cases = [
    {
      what: 'an unsaved drawing of the profile icon',
      target: { profile: 0, kind: 'profile' },
      async start(page) {
        await clickPixel(page, 3, 3);
      },
      toast: 'El teclado ya no está conectado: el icono dibujado no se ha guardado',
    },
    {
      what: '"¿Quitar el icono?" open',
      target: { profile: 0, key: 1 },
      async start(page) {
        await clickAct(page, 'reset-slot');
        await page.waitForSelector('.alert');
      },
      toast: 'El teclado ya no está conectado',
    },
  ];
  for (const c of cases) {
    for (const next of [OTHER_KEYBOARD, WHEEL]) {
      test(`${c.what}; the keyboard unplugged and ${next.serial} in use: the editor closes and sends it nothing`, async () => {
        const { page, context, errors } = await editor(c.target, { devices: [KEYBOARD, next] });
        await c.start(page);
        const mark = (await sentLines(page)).length;
        await page.evaluate((port) => window.__vk.unplug(port), KEYBOARD.port);
        await page.waitForFunction((serial) => window.__teko.store.connected
          && window.__vk.connectedAt().length >= 2 && !document.querySelector('.alert-backdrop:not(.leaving)')
          && document.querySelector('.view.active').id !== 'view-oled', next.serial);
        await waitToast(page, c.toast);
        // Whatever is still clickable for the icon does nothing to the device now in use.
        await page.keyboard.press('Control+s');
        await page.waitForFunction(() => window.__teko.store.connected && !window.__teko.store.syncing);
        assert.deepEqual(iconWrites((await sentLines(page)).slice(mark)), []);
        assert.deepEqual(errors, []);
        await context.close();
      });
    }
  }
});
