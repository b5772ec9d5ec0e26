// The icon editor on the built page in Chromium, with the virtual keyboard behind the test bridge: zoom, the
// drawing tools and their undo steps, sending, reading back and removing an icon, leaving with unsaved work, the
// Esc rules, the library and the layer flows. Screenshots are written for a person to look at.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { startRig } from './support/page-rig.js';
import {
  openEditorPage, openTarget, shownPixels, litCount, litBox, pixelPoint, clickPixel, waitToast,
} from './support/editor-page.js';
import { encodePng } from '../../tools/artwork/png.mjs';

const shotsDir = join(process.env.TEKO_BUILD_DIR ?? tmpdir(), 'screenshots');
const KEYBOARD = { port: '/dev/ttyV0', serial: 'KB1', commands: ['ADD_PAGE:0:0', 'ADD_PAGE:0:0', 'SET_NAME:0:Fotos'] };

let rig;
before(async () => {
  rig = await startRig();
  mkdirSync(shotsDir, { recursive: true });
});
after(async () => {
  await rig?.stop();
});

async function editor(target = { profile: 0, key: 0 }, options = {}) {
  const opened = await openEditorPage(rig, { devices: [KEYBOARD], width: 1400, height: 900, ...options });
  await openTarget(opened.page, target);
  await opened.page.waitForSelector('#view-oled.active #oled-canvas');
  // the editor fits its zoom on the next animation frame: pointer positions are taken after it
  await opened.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  return opened;
}

const zoomOf = (page) => page.$eval('#oled-zoom-level', (el) => Number.parseInt(el.textContent, 10));
const sentLines = (page) => page.evaluate(() => window.__vk.sent());
const modelIcon = (page, p, g, slot) => page.evaluate(([a, b, c]) => {
  const icon = window.__vk.model().ram.profiles[a].pages[b].icons[c];
  return icon ? Array.from(icon) : null;
}, [p, g, slot]);
const clickAct = (page, act, extra = '') => page.click(`#view-oled [data-act="${act}"]${extra}`);

describe('canvas', () => {
  test('zoom: buttons and Ctrl keys step 3…8, 10…16, 20, 24, 28 and back; fit fills the stage; Ctrl+wheel keeps the point', async () => {
    const { page, context, errors } = await editor();
    await page.waitForFunction(() => document.getElementById('oled-zoom-level').textContent !== '9×');
    const fitted = await zoomOf(page);
    const expectedFit = await page.evaluate(() => {
      const w = document.getElementById('oled-canvas-wrap');
      const cs = getComputedStyle(w);
      const width = w.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) - 28;
      const height = w.clientHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom) - 28;
      return Math.min(28, Math.max(3, Math.floor(Math.min(width / 72, height / 40))));
    });
    assert.equal(fitted, expectedFit);
    await page.mouse.move(10, 10);
    for (let i = 0; i < 12; i++) await page.keyboard.press('Control+Minus');
    assert.equal(await zoomOf(page), 3);
    assert.equal(await page.$eval('[data-act="zoom-out"]', (b) => b.disabled), true);
    const up = [];
    for (let i = 0; i < 12; i++) {
      await clickAct(page, 'zoom-in').catch(() => {});
      up.push(await zoomOf(page));
    }
    assert.deepEqual(up, [4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 24, 28]);
    assert.equal(await page.$eval('[data-act="zoom-in"]', (b) => b.disabled), true);
    const down = [];
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press('Control+Minus');
      down.push(await zoomOf(page));
    }
    assert.deepEqual(down, [24, 20, 16]);
    assert.equal(await page.$eval('#oled-canvas', (c) => c.width), 16 * 72);
    await page.keyboard.press('Control+0');
    assert.equal(await zoomOf(page), fitted);
    await clickAct(page, 'zoom-out');
    assert.equal(await zoomOf(page), fitted - (fitted - 1 < 8 ? 1 : fitted - 1 < 16 ? 2 : 4));
    // Ctrl+wheel with the canvas larger than its stage: the bitmap point under the pointer stays there
    for (let i = 0; i < 3; i++) await page.keyboard.press('Control+Equal');
    const under = (cx, cy) => page.evaluate(([x, y]) => {
      const r = document.getElementById('oled-canvas').getBoundingClientRect();
      return [((x - r.left) / r.width) * 72, ((y - r.top) / r.height) * 40];
    }, [cx, cy]);
    const wrapBox = await page.$eval('#oled-canvas-wrap', (w) => { const r = w.getBoundingClientRect(); return [r.left + r.width * 0.6, r.top + r.height * 0.6]; });
    const pointBefore = await under(...wrapBox);
    const zoomBefore = await zoomOf(page);
    await page.mouse.move(...wrapBox);
    await page.keyboard.down('Control');
    await page.mouse.wheel(0, -100);
    await page.keyboard.up('Control');
    await page.waitForFunction((z) => document.getElementById('oled-zoom-level').textContent !== `${z}×`, zoomBefore);
    const pointAfter = await under(...wrapBox);
    assert.ok(Math.abs(pointAfter[0] - pointBefore[0]) < 0.1 && Math.abs(pointAfter[1] - pointBefore[1]) < 0.1, JSON.stringify({ pointBefore, pointAfter }));
    assert.equal(await page.evaluate(() => document.getElementById('view-oled').scrollTop), 0, 'the page does not scroll');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('pencil, right button and eraser; a fill that changes nothing still adds an undo step', async () => {
    const { page, context, errors } = await editor();
    await clickPixel(page, 5, 5);
    const from = await pixelPoint(page, 10, 10);
    const to = await pixelPoint(page, 20, 10);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(to.x, to.y, { steps: 3 });
    await page.mouse.up();
    let rows = await shownPixels(page);
    assert.equal(rows[5][5], 1);
    assert.deepEqual(rows[10].slice(10, 21), Array(11).fill(1));
    assert.equal(litCount(rows), 12);
    await clickPixel(page, 5, 5, 'right');
    await page.keyboard.press('e');
    await clickPixel(page, 15, 10);
    rows = await shownPixels(page);
    assert.equal(rows[5][5], 0);
    assert.equal(rows[10][15], 0);
    assert.equal(litCount(rows), 10);
    assert.equal(await page.$eval('[data-tool="eraser"]', (b) => b.classList.contains('on')), true);
    assert.match(await page.$eval('#ie-caption', (c) => c.textContent), /Arrastra para apagar píxeles/);
    // four undo steps so far; a right-button fill on a dark pixel changes nothing but is a fifth
    await page.keyboard.press('g');
    await clickPixel(page, 40, 30, 'right');
    assert.equal(litCount(await shownPixels(page)), 10);
    for (let i = 0; i < 5; i++) await page.keyboard.press('Control+z');
    assert.equal(litCount(await shownPixels(page)), 0);
    assert.equal(await page.$eval('#ie-palette [data-act="undo"]', (b) => b.disabled), true);
    await page.keyboard.press('Control+y');
    assert.equal(litCount(await shownPixels(page)), 1);
    await clickPixel(page, 0, 0);
    assert.equal(litCount(await shownPixels(page)), 2880, 'the fill tool is still chosen');
    assert.equal(await page.$eval('#ie-palette [data-act="redo"]', (b) => b.disabled), true, 'a new snapshot empties redo');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('undo keeps 50 snapshots: the 51st drops the oldest', async () => {
    const { page, context } = await editor();
    for (let i = 0; i < 51; i++) await clickPixel(page, i, 20);
    for (let i = 0; i < 60; i++) await page.keyboard.press('Control+z');
    const rows = await shownPixels(page);
    assert.deepEqual(rows[20].slice(0, 3), [1, 0, 0]);
    assert.equal(litCount(rows), 1);
    await context.close();
  });
});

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
  const from = await pixelPoint(page, 10, 10);
  const to = await pixelPoint(page, 20, 10);
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y, { steps: 3 });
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

describe('library and layers', () => {
  test('216 icons grouped; "flecha arriba" leaves three; the up arrow placed centred, fixed and sent', async () => {
    const { page, context, errors } = await editor();
    assert.equal(await page.$$eval('#oled-lib-grid [data-act="lib-pick"]', (b) => b.length), 216);
    assert.equal(await page.$$eval('#oled-lib-grid .ie-lib-head', (h) => h.length), 7);
    assert.equal(await page.$eval('[data-act="lib-search"]', (i) => i.placeholder), 'Buscar 216 iconos');
    await page.fill('[data-act="lib-search"]', 'flecha arriba');
    assert.deepEqual(await page.$$eval('#oled-lib-grid [data-act="lib-pick"]', (b) => b.map((x) => x.dataset.id)), ['arrow-up', 'arrow-ul', 'arrow-ur']);
    assert.equal(await page.$$eval('#oled-lib-grid .ie-lib-head', (h) => h.length), 0);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-act')), 'lib-search');
    await page.fill('[data-act="lib-search"]', 'qqq');
    assert.match(await page.$eval('#oled-lib-grid', (g) => g.textContent), /Sin resultados/);
    await page.fill('[data-act="lib-search"]', '');
    await page.click('[data-act="lib-cat"][data-cat="media"]');
    assert.equal(await page.$$eval('#oled-lib-grid [data-act="lib-pick"]', (b) => b.length), 26);
    assert.equal(await page.$$eval('#oled-lib-grid .ie-lib-head', (h) => h.length), 0);
    await page.click('[data-act="lib-cat"][data-cat="all"]');
    await page.fill('[data-act="lib-search"]', 'flecha arriba');
    await page.click('[data-act="lib-pick"][data-id="arrow-up"]');
    await page.waitForSelector('.ie-layer');
    assert.equal(await page.$eval('.ie-layer-head h3', (h) => h.textContent), 'Flecha arriba');
    assert.equal(await page.$eval('[data-act="tool"]', (b) => b.disabled), true);
    const box = litBox(await shownPixels(page));
    assert.equal(box.height, 38);
    assert.ok(Math.abs(box.x + box.width / 2 - 36) <= 1 && Math.abs(box.y + box.height / 2 - 20) <= 1, JSON.stringify(box));
    assert.equal(await page.$eval('#xf-size-val', (e) => e.textContent), `${box.width} × ${box.height} px`);
    assert.equal(await page.$eval('#xf-pos-val', (e) => e.textContent), `x ${box.x}   y ${box.y}`);
    await page.screenshot({ path: join(shotsDir, 'icon-editor-layer.png') });
    await page.keyboard.press('Enter');
    assert.equal(await page.$('.ie-layer'), null);
    const fixed = await shownPixels(page);
    assert.deepEqual(litBox(fixed), box);
    await page.keyboard.press('Control+Enter');
    await waitToast(page, 'Icono guardado en la tecla 1');
    const icon = await modelIcon(page, 0, 0, 0);
    const sent = Array.from({ length: 40 }, (_, y) => Array.from({ length: 72 }, (__, x) => (icon[(y >> 3) * 72 + x] >> (y & 7)) & 1));
    assert.deepEqual(sent, fixed);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a picture: blur 1 and replace; arrows move it, the size slider and corner drag resize it, Delete drops it', async () => {
    const { page, context, errors } = await editor();
    await clickPixel(page, 0, 0);
    const rgb = new Uint8Array(40 * 20 * 3).fill(255);
    const png = encodePng(40, 20, rgb);
    await page.setInputFiles('#oled-file', { name: 'cuadro <1>.png', mimeType: 'image/png', buffer: png });
    await page.waitForSelector('.ie-layer');
    assert.equal(await page.$eval('.ie-layer-head h3', (h) => h.innerHTML), 'cuadro &lt;1&gt;.png');
    assert.equal(await page.$eval('[data-act="xf-blur"].on', (b) => b.dataset.v), '1');
    assert.equal(await page.$eval('[data-act="layer-mode"].on', (b) => b.dataset.v), 'replace');
    assert.equal(await page.$eval('#oled-file', (i) => i.value), '');
    await page.click('[data-act="xf-blur"][data-v="0"]');
    const placed = await page.$eval('#xf-pos-val', (e) => e.textContent);
    await page.keyboard.press('Shift+ArrowRight');
    await page.keyboard.press('ArrowDown');
    const [x0, y0] = placed.match(/-?\d+/g).map(Number);
    assert.equal(await page.$eval('#xf-pos-val', (e) => e.textContent), `x ${x0 + 5}   y ${y0 + 1}`);
    await page.$eval('#xf-size', (el) => { el.value = '200'; el.dispatchEvent(new Event('input', { bubbles: true })); });
    assert.equal(await page.$eval('#xf-size', (el) => el.value), '120');
    await page.$eval('#xf-size', (el) => { el.value = '20'; el.dispatchEvent(new Event('input', { bubbles: true })); });
    assert.match(await page.$eval('#xf-size-val', (e) => e.textContent), /^\d+ × 20 px$/);
    await page.click('[data-act="size-step"][data-d="1"]');
    assert.match(await page.$eval('#xf-size-val', (e) => e.textContent), /^\d+ × 21 px$/);
    // corner drag: from the outline's bottom-right corner 10 px further down doubles-ish the size
    const [bx, by] = (await page.$eval('#xf-pos-val', (e) => e.textContent)).match(/-?\d+/g).map(Number);
    const [bw, bh] = (await page.$eval('#xf-size-val', (e) => e.textContent)).match(/\d+/g).map(Number);
    const corner = await pixelPoint(page, bx + bw - 0.5, by + bh - 0.5);
    const further = await pixelPoint(page, bx + bw - 0.5, by + bh + 9.5);
    await page.mouse.move(corner.x, corner.y);
    assert.equal(await page.$eval('#oled-canvas', (c) => c.style.cursor), 'nwse-resize');
    await page.mouse.down();
    await page.mouse.move(further.x, further.y, { steps: 4 });
    await page.mouse.up();
    const [, nh] = (await page.$eval('#xf-size-val', (e) => e.textContent)).match(/\d+/g).map(Number);
    assert.ok(Math.abs(nh - (bh + 10)) <= 1, `${bh} → ${nh}`);
    await page.keyboard.press('Enter');
    const rows = await shownPixels(page);
    assert.equal(rows[0][0], 0, '"replace" drops the drawing under it');
    assert.ok(litCount(rows) > 0);
    await page.setInputFiles('#oled-file', { name: 'b.png', mimeType: 'image/png', buffer: png });
    await page.waitForSelector('.ie-layer');
    await page.keyboard.press('Delete');
    assert.equal(await page.$('.ie-layer'), null);
    assert.deepEqual(await shownPixels(page), rows);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a selection cut out: cancel restores it, Delete leaves a hole that undo brings back', async () => {
    const { page, context, errors } = await editor();
    for (const [x, y] of [[10, 10], [11, 10], [12, 11], [30, 30]]) await clickPixel(page, x, y);
    const drawn = await shownPixels(page);
    await page.keyboard.press('m');
    const drag = async (a, b) => {
      const p = await pixelPoint(page, a[0], a[1]);
      const q = await pixelPoint(page, b[0], b[1]);
      await page.mouse.move(p.x, p.y);
      await page.mouse.down();
      await page.mouse.move(q.x, q.y, { steps: 3 });
      await page.mouse.up();
    };
    await drag([50, 2], [60, 8]); // blank: nothing, no undo step
    assert.equal(await page.$('.ie-layer'), null);
    await drag([8, 8], [14, 13]);
    await page.waitForSelector('.ie-layer');
    assert.equal(await page.$eval('.ie-layer-head h3', (h) => h.textContent), 'Selección');
    // the readouts give the block that was cut (its lit pixels), not the rectangle dragged
    assert.deepEqual(await page.$$eval('#xf-size-val, #xf-pos-val', (els) => els.map((e) => e.textContent)), ['3 × 2 px', 'x 10   y 10']);
    assert.equal(await page.$('#xf-threshold'), null, 'no threshold for a cut-out');
    assert.deepEqual(await shownPixels(page), drawn);
    await page.keyboard.press('Escape');
    assert.deepEqual(await shownPixels(page), drawn);
    await drag([8, 8], [14, 13]);
    await page.waitForSelector('.ie-layer');
    await page.keyboard.press('Delete');
    const holed = await shownPixels(page);
    assert.equal(litCount(holed), 1);
    await page.keyboard.press('Control+z');
    assert.deepEqual(await shownPixels(page), drawn);
    // a moved cut-out lands where it was dropped
    await drag([8, 8], [14, 13]);
    await page.waitForSelector('.ie-layer');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Enter');
    const moved = await shownPixels(page);
    assert.deepEqual([moved[10][10], moved[10][11], moved[10][12], moved[11][13], moved[30][30]], [0, 1, 1, 1, 1]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('text: placed while typing, refitted until moved, a fifth line ignored, emptied removes it', async () => {
    const { page, context, errors } = await editor();
    await page.click('[data-act="tab"][data-tab="text"]');
    await page.focus('[data-act="text-draft"]');
    await page.keyboard.type('Hola');
    await page.waitForSelector('.ie-layer');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-act')), 'text-draft');
    const one = litBox(await shownPixels(page));
    assert.ok(one.width >= 68 || one.height >= 36, JSON.stringify(one));
    await page.keyboard.press('Enter');
    await page.keyboard.type('B\nC\nD');
    const four = litBox(await shownPixels(page));
    assert.ok(four.height >= 36, JSON.stringify(four));
    await page.keyboard.type('\nEEEEEEEEEEEEEEEEEEEE');
    assert.deepEqual(litBox(await shownPixels(page)), four, 'a fifth line changes nothing');
    await page.click('[data-act="text-bold"][data-v="0"]');
    const height = async () => (await page.$eval('#xf-size-val', (e) => e.textContent)).split(' × ')[1];
    const fitted = await height();
    await page.click('[data-act="nudge"][data-dx="1"]');
    await page.focus('[data-act="text-draft"]');
    await page.keyboard.press('Control+Home');
    await page.keyboard.type('WWWWWWWW');
    assert.equal(await height(), fitted, 'moved text keeps its size');
    await page.click('[data-act="fit-layer"]');
    assert.notEqual(await height(), fitted, 'fitted again it shrinks to the longer line');
    await page.keyboard.press('Control+a');
    await page.keyboard.press('Backspace');
    assert.equal(await page.$('.ie-layer'), null);
    assert.equal(await page.$eval('[data-act="text-draft"]', (t) => t.value), '');
    assert.equal(litCount(await shownPixels(page)), 0);
    assert.equal(await page.$eval('[data-act="text-bold"].on', (b) => b.dataset.v), '0', 'the weight stays');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a dropped file that is not an image; a picture that does not decode leaves no layer', async () => {
    const { page, context } = await editor();
    const drop = (name, type, text) => page.evaluate(([n, t, body]) => {
      const dt = new DataTransfer();
      dt.items.add(new File([body], n, { type: t }));
      const target = document.getElementById('ie-stage');
      target.dispatchEvent(new DragEvent('dragenter', { dataTransfer: dt, bubbles: true, cancelable: true }));
      const during = target.classList.contains('is-drop');
      target.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
      return during;
    }, [name, type, text]);
    assert.equal(await drop('notas.txt', 'text/plain', 'hola'), true);
    await waitToast(page, 'Eso no es una imagen');
    assert.equal(await page.$eval('#ie-stage', (s) => s.classList.contains('is-drop')), false);
    await drop('roto.png', 'image/png', 'no es png');
    await waitToast(page, 'No se pudo leer la imagen: el archivo está dañado o no es un formato de imagen que se pueda abrir');
    assert.equal(await page.$('.ie-layer'), null);
    await context.close();
  });
});

test('both themes: the same rocket on key 3 SUPER, the chrome in each theme\'s colours', async () => {
  const seen = {};
  for (const theme of ['dark', 'light']) {
    const { page, context, errors } = await editor({ profile: 0, key: 2, layer: 'super' }, { theme });
    await page.click('[data-act="lib-pick"][data-id="rocket"]');
    await page.waitForSelector('.ie-layer');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.ie-layer', { state: 'detached' });
    await page.screenshot({ path: join(shotsDir, `icon-editor-${theme}.png`) });
    seen[theme] = {
      pixels: await shownPixels(page),
      head: await page.$eval('#ie-head', (h) => [h.querySelector('.ie-title').textContent, h.querySelector('.ie-pill')?.textContent]),
      colours: await page.evaluate(() => {
        const colour = (el, prop) => getComputedStyle(el)[prop];
        return [colour(document.body, 'backgroundColor'), colour(document.querySelector('.ie-title'), 'color')];
      }),
    };
    assert.deepEqual(errors, []);
    await context.close();
  }
  assert.deepEqual(seen.dark.head, ['Tecla 3', 'SUPER']);
  assert.deepEqual(seen.light.head, seen.dark.head);
  assert.ok(litCount(seen.dark.pixels) > 100, 'the rocket is drawn');
  assert.deepEqual(seen.light.pixels, seen.dark.pixels, 'the drawing does not depend on the theme');
  assert.notEqual(seen.light.colours[0], seen.dark.colours[0], 'background');
  assert.notEqual(seen.light.colours[1], seen.dark.colours[1], 'title text');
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
