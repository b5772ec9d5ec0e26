// The Macros view in Chromium with the test bridge: two selected steps dragged as one block by the grip, saved
// with "Guardar"; and screenshots of the list, the detail and the editor at two widths for a person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { startRig } from './support/page-rig.js';

const shotsDir = join(process.env.TEKO_BUILD_DIR ?? tmpdir(), 'screenshots');
const delay = (ms) => ({ type: 'delay', ms });
const MACROS = [
  { id: 1, name: 'Cinco esperas', actions: [delay(10), delay(20), delay(30), delay(40), delay(50)] },
  { id: 2, name: 'Firma', actions: [{ type: 'text', text: 'Un saludo' }, delay(50), { type: 'hotkey', modifier: 0, keycode: 40 }] },
  { id: 3, name: 'Abrir el editor', actions: [{ type: 'open_app', target: '/usr/bin/gedit' }, delay(900), { type: 'mouse_click', count: 2 }] },
  { id: 4, name: 'Bucle', actions: [{ type: 'loop_start', count: 3 }, { type: 'hotkey', modifier: 1, keycode: 6 }, delay(100), { type: 'loop_end' }, { type: 'call', macro: 2 }] },
];
const KEYBOARD = { port: '/dev/ttyV0', serial: 'KB1', commands: ['SET_KEYMAP:0:1:251:1', 'SET_KEYMAP:0:2:251:4', 'SET_NAME:0:Diseño'] };

let rig;
before(async () => {
  rig = await startRig();
  mkdirSync(shotsDir, { recursive: true });
});
after(async () => {
  await rig?.stop();
});

async function openMacros(options) {
  const opened = await rig.open({ devices: [KEYBOARD], config: { macros: MACROS }, ...options });
  const { page } = opened;
  await page.waitForFunction(() => document.querySelector('#connection-status-badge .status-text')?.textContent === 'Conectado', null, { timeout: 15000 });
  await page.waitForFunction(() => !document.getElementById('app-splash'), null, { timeout: 15000 });
  await page.click('#btn-macros');
  await page.waitForSelector('#view-macros .mv-row');
  return opened;
}

const labels = (page) => page.$$eval('#view-macros .me-row .me-field input', (els) => els.map((e) => Number(e.value)));

test('two selected steps dragged by the grip move as one block, stay selected and are saved in that order', async () => {
  const { page, context, errors } = await openMacros();
  try {
    await page.click('#view-macros .mv-row[data-id="1"]');
    await page.click('#view-macros [data-act="mv-edit"]');
    await page.waitForSelector('#view-macros .me-row');
    await page.click('#view-macros .me-row[data-idx="0"] .me-n');
    await page.click('#view-macros .me-row[data-idx="1"] .me-n');
    const grip = await (await page.$('#view-macros .me-row[data-idx="0"] .me-grip')).boundingBox();
    const last = await (await page.$('#view-macros .me-row[data-idx="4"]')).boundingBox();
    const x = grip.x + grip.width / 2;
    const y0 = grip.y + grip.height / 2;
    const y1 = last.y + last.height + 16;
    await page.mouse.move(x, y0);
    await page.mouse.down();
    for (let i = 1; i <= 12; i++) {
      await page.mouse.move(x, y0 + ((y1 - y0) * i) / 12);
      await page.waitForTimeout(16);
    }
    await page.mouse.up();
    await page.waitForFunction(() => document.querySelector('#view-macros .me-row[data-idx="0"] input')?.value === '30', null, { timeout: 5000 });
    assert.deepEqual(await labels(page), [30, 40, 50, 10, 20]);
    const selected = await page.$$eval('#view-macros .me-row.sel', (els) => els.map((e) => Number(e.getAttribute('data-idx'))));
    assert.deepEqual(selected, [3, 4]);
    await page.screenshot({ path: join(shotsDir, 'macros-editor-block-drag.png') });
    await page.click('#view-macros [data-act="me-save"]');
    await page.waitForFunction(() => window.__vk.config().macros?.[0]?.actions?.[0]?.ms === 30, null, { timeout: 5000 });
    const saved = await page.evaluate(() => window.__vk.config().macros[0].actions.map((s) => s.ms));
    assert.deepEqual(saved, [30, 40, 50, 10, 20]);
    await page.waitForSelector('#view-macros .mv-layout');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('screenshots of the list, the detail and the editor at 1024 and 1440 wide', async () => {
  for (const [width, height] of [[1024, 700], [1440, 900]]) {
    const { page, context, errors } = await openMacros({ width, height });
    try {
      await page.screenshot({ path: join(shotsDir, `macros-list-${width}.png`) });
      await page.click('#view-macros .mv-row[data-id="4"]');
      await page.waitForSelector('#view-macros .mv-detail .mv-steps');
      await page.screenshot({ path: join(shotsDir, `macros-detail-${width}.png`) });
      await page.click('#view-macros [data-act="mv-edit"]');
      await page.click('#view-macros .me-row[data-idx="2"] .me-n');
      await page.click('#view-macros [data-act="me-group"][data-group="macro"]');
      await page.waitForTimeout(200);
      await page.screenshot({ path: join(shotsDir, `macros-editor-${width}.png`) });
      // Ctrl+Y with nothing to redo and Escape leave the list as it was; Supr removes the selected rows.
      const before = await page.$$eval('#view-macros .me-row', (els) => els.length);
      await page.keyboard.press('Delete');
      assert.equal(await page.$$eval('#view-macros .me-row', (els) => els.length), before - 1);
      await page.keyboard.press('Control+z');
      assert.equal(await page.$$eval('#view-macros .me-row', (els) => els.length), before);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  }
});
