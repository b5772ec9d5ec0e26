// The icon editor's library and layers, on the built page in Chromium with the virtual keyboard behind the test
// bridge: icons from the library, a picture, a selection cut out, text, and files that are no picture. Screenshots
// are written for a person to look at.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { encodePng } from '../../tools/artwork/png.mjs';
import {
  editorFile, shotsDir, modelIcon, shownPixels, litCount, litBox, pixelPoint, clickPixel, dragPixels, waitToast,
} from './support/editor-page.js';

const editor = editorFile();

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
    // the block around the drawing's first three pixels, cut out as a layer
    const cutOut = async () => {
      await dragPixels(page, [8, 8], [14, 13]);
      await page.waitForSelector('.ie-layer');
    };
    await dragPixels(page, [50, 2], [60, 8]); // blank: nothing, no undo step
    assert.equal(await page.$('.ie-layer'), null);
    await cutOut();
    assert.equal(await page.$eval('.ie-layer-head h3', (h) => h.textContent), 'Selección');
    // the readouts give the block that was cut (its lit pixels), not the rectangle dragged
    assert.deepEqual(await page.$$eval('#xf-size-val, #xf-pos-val', (els) => els.map((e) => e.textContent)), ['3 × 2 px', 'x 10   y 10']);
    assert.equal(await page.$('#xf-threshold'), null, 'no threshold for a cut-out');
    assert.deepEqual(await shownPixels(page), drawn);
    await page.keyboard.press('Escape');
    assert.deepEqual(await shownPixels(page), drawn);
    await cutOut();
    await page.keyboard.press('Delete');
    const holed = await shownPixels(page);
    assert.equal(litCount(holed), 1);
    await page.keyboard.press('Control+z');
    assert.deepEqual(await shownPixels(page), drawn);
    // a moved cut-out lands where it was dropped
    await cutOut();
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
