// The icon editor and the keyboard, on the built page in Chromium with the virtual keyboard behind the test
// bridge: sending an icon (over a quick link and a slow one, the profile icon, a stroke held across Ctrl+S),
// reading it back and removing it.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import {
  editorFile, KEYBOARD, sentLines, modelIcon, clickAct, openTarget, shownPixels, litCount, clickPixel, pressAndDrag, waitToast,
} from './support/editor-page.js';

const editor = editorFile();

describe('device', () => {
  test('saving key 4: four chunks, the cache and the mask, the toast, and back', async () => {
    const { page, context, errors } = await editor({ profile: 0, key: 3 });
    assert.match(await page.$eval('#ie-head', (h) => h.textContent), /Tecla 4.*Fotos · Página 1 de 3/);
    assert.equal(await page.$eval('#btn-oled-upload', (b) => b.title), 'Mandar el icono a la tecla 4 (Ctrl S)');
    await clickAct(page, 'frame');
    const start = (await sentLines(page)).length;
    await page.keyboard.press('Control+s');
    await waitToast(page, 'Icono guardado en la tecla 4');
    const chunks = (await sentLines(page)).slice(start).filter((l) => l.startsWith('OLED_CHUNK'));
    assert.deepEqual(chunks.map((l) => l.split(':').slice(0, 4).join(':')), ['OLED_CHUNK:0:3:0', 'OLED_CHUNK:0:3:90', 'OLED_CHUNK:0:3:180', 'OLED_CHUNK:0:3:270']);
    const icon = await modelIcon(page, 0, 0, 3);
    assert.equal(icon.filter((b) => b).length, 72 * 2 + 2 * 3);
    const state = await page.evaluate(() => ({
      view: document.querySelector('.view.active').id,
      mask: window.__teko.store.profiles[0].pages[0].oledMask,
      cached: Array.from(window.__teko.iconCache.iconOf(0, 3, 0) ?? []).filter((b) => b).length,
    }));
    assert.equal(state.view, 'view-dashboard', 'back where the editor was opened from');
    assert.equal(state.mask & (1 << 3), 1 << 3);
    assert.equal(state.cached, 150);
    // The send is a change of the keyboard's: the automatic save follows it and writes the icon to its flash.
    await page.waitForFunction((n) => window.__vk.sent().slice(n).includes('SAVE_STATE'), start);
    await page.waitForFunction(() => !window.__teko.store.dirty);
    const flash = await page.evaluate(() => Array.from(window.__vk.model().flash.profiles[0].pages[0].icons[3] ?? []));
    assert.deepEqual(flash, icon);
    assert.deepEqual(errors, []);
    await context.close();
  });

  // What the editor's head looked like each time it or the tool palette changed (both drawn again on a send
  // that repaints the editor), with how many lines had been sent by then.
  const watchEditor = (page) => page.evaluate(() => {
    window.__changes = [];
    const watch = new MutationObserver(() => {
      window.__changes.push({ sent: window.__vk.sent().length, head: document.getElementById('ie-head')?.textContent ?? '' });
    });
    for (const id of ['ie-head', 'ie-palette']) {
      watch.observe(document.getElementById(id), { childList: true, subtree: true, characterData: true, attributes: true });
    }
  });

  test('a send over a quick link leaves the editor untouched between its chunks; a slow one shows "Guardando…"', async () => {
    for (const slow of [false, true]) {
      const { page, context, errors } = await editor({ profile: 0, key: 3 });
      // a slow link: each chunk reaches the keyboard 100 ms after it was handed over
      if (slow) {
        await page.evaluate(() => {
          const send = window.dalu.sendCommand;
          window.dalu.sendCommand = (text) => (text.startsWith('OLED_CHUNK')
            ? new Promise((resolve) => setTimeout(() => resolve(send(text)), 100))
            : send(text));
        });
      }
      // a placed library icon is fixed by the send itself
      await page.fill('[data-act=lib-search]', 'flecha arriba');
      await page.click('[data-act=lib-pick][data-id=arrow-up]');
      await page.waitForSelector('.ie-layer');
      const start = (await sentLines(page)).length;
      await watchEditor(page);
      await page.keyboard.press('Control+s');
      await waitToast(page, 'Icono guardado en la tecla 4');
      const sent = (await sentLines(page)).slice(start);
      const first = start + sent.findIndex((l) => l.startsWith('OLED_CHUNK:0:3:0:'));
      const last = start + sent.findIndex((l) => l.startsWith('OLED_CHUNK:0:3:270:'));
      assert.ok(first >= start && last > first, sent.join('\n'));
      const changes = await page.evaluate(() => window.__changes);
      const during = changes.filter((c) => c.sent > first && c.sent <= last);
      if (slow) assert.ok(during.some((c) => /Guardando…/.test(c.head)), JSON.stringify(changes));
      else assert.deepEqual(during, [], 'the editor changed while its chunks were under way');
      const icon = await modelIcon(page, 0, 0, 3);
      assert.ok(icon.filter((b) => b).length > 50, 'the placed arrow is what was sent');
      assert.deepEqual(errors, []);
      await context.close();
    }
  });

  test('the profile icon goes to slot 20 and bit 20 of page 0 while page 3 is shown', async () => {
    const { page, context } = await editor({ profile: 0, kind: 'profile' }, { devices: [{ ...KEYBOARD, commands: [...KEYBOARD.commands, 'SET_PAGE:2'] }] });
    assert.equal(await page.evaluate(() => window.__teko.store.pageIdx), 2);
    assert.match(await page.$eval('#ie-head', (h) => h.textContent), /Fotos.*Icono del menú de perfiles/);
    assert.equal(await page.$eval('#view-title', (t) => t.textContent), 'Icono del perfil');
    await clickPixel(page, 1, 1);
    const start = (await sentLines(page)).length;
    await clickAct(page, 'upload');
    await waitToast(page, 'Icono guardado en el perfil');
    const lines = (await sentLines(page)).slice(start);
    assert.ok(!lines.some((l) => l.startsWith('SET_PAGE')), lines.join('\n'));
    assert.equal(lines.filter((l) => l.startsWith('OLED_CHUNK:0:20:')).length, 4);
    assert.ok(await modelIcon(page, 0, 0, 20));
    const masks = await page.evaluate(() => window.__teko.store.profiles[0].pages.map((p) => p.oledMask));
    assert.deepEqual(masks.map((m) => Math.floor(m / 2 ** 20) % 2), [1, 0, 0]);
    await context.close();
  });

  test('reading back replaces the drawing and can be undone; removing asks, clears the slot and the drawing', async () => {
    const stored = Array.from({ length: 360 }, (_, i) => (i < 72 ? 0xff : 0));
    const hex = stored.map((b) => b.toString(16).padStart(2, '0')).join('');
    const commands = [...KEYBOARD.commands, ...[0, 90, 180, 270].map((o) => `OLED_CHUNK:0:1:${o}:${hex.slice(o * 2, (o + 90) * 2)}`)];
    const { page, context, errors } = await editor({ profile: 0, key: 1 }, { devices: [{ ...KEYBOARD, commands }] });
    await page.waitForFunction(() => window.__teko.iconCache.iconOf(0, 1, 0));
    await openTarget(page, { profile: 0, key: 1 });
    assert.equal(litCount(await shownPixels(page)), 72 * 8);
    await clickAct(page, 'clear');
    assert.equal(litCount(await shownPixels(page)), 0);
    await clickAct(page, 'load-current');
    await waitToast(page, 'Icono recuperado del teclado');
    assert.equal(litCount(await shownPixels(page)), 72 * 8);
    await page.keyboard.press('Control+z');
    assert.equal(litCount(await shownPixels(page)), 0);

    await clickAct(page, 'reset-slot');
    await page.waitForSelector('.alert');
    assert.equal(await page.$eval('.alert h2', (h) => h.textContent), '¿Quitar del teclado el icono de la tecla 2?');
    assert.equal(await page.$eval('.alert p', (p) => p.textContent), 'La tecla volverá a mostrar su nombre en la pantalla.');
    await page.click('.alert .is-danger');
    await waitToast(page, 'Icono quitado; vuelve el nombre de la tecla');
    assert.ok((await sentLines(page)).includes('OLED_CLEAR:0:1'));
    assert.equal(await modelIcon(page, 0, 0, 1), null);
    assert.equal(await page.evaluate(() => window.__teko.iconCache.hasIcon(0, 1, 0) && window.__teko.iconCache.iconOf(0, 1, 0)), null);
    assert.equal(await page.evaluate(() => window.__teko.store.profiles[0].pages[0].oledMask & 2), 0);
    assert.equal(await page.$eval('#ie-palette [data-act="undo"]', (b) => b.disabled), true);
    await clickAct(page, 'load-current');
    await waitToast(page, 'Esa tecla no tiene icono guardado');
    assert.deepEqual(errors, []);
    await context.close();
  });
});

test('a stroke held across Ctrl+S: the drawing is sent and saved to flash, and the page keeps answering', { timeout: 120000 }, async () => {
  const { page, context, errors } = await editor();
  const from = await pressAndDrag(page, [10, 10], [20, 10]);
  const start = (await sentLines(page)).length;
  await page.keyboard.press('Control+s');
  await waitToast(page, 'Icono guardado en la tecla 1');
  await page.waitForFunction(() => document.querySelector('.view.active').id !== 'view-oled');
  // the button is still held: the pointer moves on over the page that took the editor's place
  await page.mouse.move(from.x + 300, from.y + 200, { steps: 4 });
  await page.mouse.up();
  assert.equal(await page.evaluate(() => document.querySelector('.view.active').id), 'view-dashboard', 'the page answers');
  await page.waitForFunction((n) => window.__vk.sent().slice(n).includes('SAVE_STATE'), start);
  const icon = await page.evaluate(() => Array.from(window.__vk.model().flash.profiles[0].pages[0].icons[0] ?? []));
  const row = Array.from({ length: 72 }, (_, x) => (icon[72 + x] >> 2) & 1);
  assert.deepEqual(row.slice(10, 21), Array(11).fill(1), 'the stroke is in the flash copy');
  assert.equal(icon.reduce((n, b) => n + [...b.toString(2)].filter((c) => c === '1').length, 0), 11);
  assert.deepEqual(errors, []);
  await context.close();
});
